"""The instance detector on sample frame 1: instances drawn into instances.png."""
import os
import time


def run(ctx):
    from zorvex.platform import daskel, scenes

    samples = os.path.join(ctx.root, "data", "samples")
    frame = scenes.load_sample(samples, "frame1")
    det = daskel.MaskRCNNDetector({"classes": ["__background__", "object"]})
    det.get_model(config_file=os.path.join(samples, "instance_detector.json"), checkpoint_file=None)
    t = time.time()
    result = det.predict_array({"im": frame["color"], "depth": frame["depth"]})
    took = time.time() - t
    boxes, masks = result["boxes"][1], result["masks"][1]
    print("instance detector: %d instances in %.1f ms (ground truth: %d objects)"
          % (len(boxes), took * 1000, len(frame["objects"])))
    labels = frame["labels"]
    for i, (box, mask) in enumerate(zip(boxes, masks)):
        x1, y1, x2, y2 = (int(v) for v in box[:4])
        ids, counts = _ids_under(labels[y1:y2, x1:x2], mask)
        match = ""
        if ids:
            obj = next(o for o in frame["objects"] if o["id"] == ids[0])
            gt = (labels == obj["id"]).sum()
            inter = counts[0]
            iou = inter / float(gt + (mask > 0).sum() - inter)
            match = "  -> %s %d, IoU %.3f" % (obj["kind"], obj["id"], iou)
        print("  %d: box (%d, %d, %d, %d) score %.2f area %d%s"
              % (i, x1, y1, x2, y2, box[4], int((mask > 0).sum()), match))
    out = os.path.join(ctx.out, "instances.png")
    drawn = daskel.draw_instances(frame["color"], result)
    print("wrote %s" % out if scenes.write_png(out, drawn) else "could not write %s" % out)


def _ids_under(labels, mask):
    """Ground-truth ids under a box-sized mask, most pixels first."""
    import numpy as np

    ids, counts = np.unique(labels[mask > 0], return_counts=True)
    order = [k for k in np.argsort(-counts) if ids[k] != 0]
    return [int(ids[k]) for k in order], [int(counts[k]) for k in order]
