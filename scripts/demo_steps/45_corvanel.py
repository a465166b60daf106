"""Multiscale suction detector: suction points of sample frame 1, without and
with the instance detector's masks, drawn into corvanel_suctions.png."""
import json
import os
import time

import numpy as np


def run(ctx):
    from zorvex.platform import daskel, scenes
    from zorvex.processing import corvanel

    samples = os.path.join(ctx.root, "data", "samples")
    frame = scenes.load_sample(samples, "frame1")
    rgb = np.ascontiguousarray(frame["color"][:, :, ::-1])
    depth = frame["depth"]
    bbox = (40, 40, 600, 440)

    det = corvanel.SuctionDetector(cfg_path=os.path.join(ctx.root, "configs", "belmarch", "suction_net.cfg"))
    with open(os.path.join(samples, "corvanel_params.json")) as f:
        vars(det.args).update(json.load(f))

    t = time.time()
    plain = det.find_suction_pose_rgb_depth(rgb, depth, bbox=bbox)
    took = time.time() - t
    print("corvanel: %d suction points in %.0f ms (no detections)" % (plain.len, took * 1000))

    # The instance detector's box-sized masks laid onto the frame: the stacked form.
    inst = daskel.MaskRCNNDetector({"classes": ["__background__", "object"]})
    inst.get_model(config_file=os.path.join(samples, "instance_detector.json"), checkpoint_file=None)
    found = inst.predict_array({"im": frame["color"], "depth": depth})
    boxes = np.asarray(found["boxes"][1], float).reshape(-1, 5)
    masks = np.zeros((len(boxes),) + depth.shape, np.uint8)
    for i, (box, m) in enumerate(zip(boxes, found["masks"][1])):
        x1, y1 = int(box[0]), int(box[1])
        masks[i, y1:y1 + m.shape[0], x1:x1 + m.shape[1]] = m[:depth.shape[0] - y1, :depth.shape[1] - x1] > 0
    t = time.time()
    masked = det.find_suction_pose_rgb_depth(rgb, depth, bbox=bbox, mask_det={"masks": masks, "boxes": boxes})
    took = time.time() - t
    print("corvanel: %d suction points in %.0f ms (%d instances)" % (masked.len, took * 1000, len(boxes)))
    labels = frame["labels"]
    for s, sc, e in zip(masked.suctions, masked.scores, masked.exp_scores):
        x, y = s.im_center
        on = labels[y, x]
        what = next((o["kind"] + " %d" % on for o in frame["objects"] if o["id"] == on), "table")
        print("  (%3d, %3d) on %-10s suction %.3f  hand-made %.3f  depth %s" % (x, y, what, sc, e, s.suction_depth))

    left = det.show_suctions_rgb_depth(rgb, depth, plain, bbox=bbox)
    right = det.show_suctions_rgb_depth(rgb, depth, masked, bbox=bbox)
    out = os.path.join(ctx.out, "corvanel_suctions.png")
    both = np.ascontiguousarray(np.concatenate([left, right], axis=1)[:, :, ::-1])
    print("wrote %s" % out if scenes.write_png(out, both) else "could not write %s" % out)
