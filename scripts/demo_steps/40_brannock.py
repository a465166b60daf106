"""Edge-pair grip detector: proposal, one classifier call and the best grips of every image cell."""
import json
import os
import time


def run(ctx):
    from zorvex.platform import _daskel_classifier, scenes
    from zorvex.processing import brannock

    samples = os.path.join(ctx.root, "data", "samples")
    frame = scenes.load_sample(samples, "frame1")
    args = _daskel_classifier.read_config(os.path.join(ctx.root, "configs", "belmarch", "grip_net.cfg"))
    with open(os.path.join(samples, "brannock_params.json")) as f:
        vars(args).update(json.load(f))

    det = brannock.GripDetector(args=args)
    t = time.time()
    grips = det.find_grip_pose_rgb_depth(frame["color"], frame["depth"])
    took = time.time() - t
    path = os.path.join(ctx.out, "brannock_grips.png")
    scenes.write_png(path, det.show_grips_rgb_depth(frame["color"], frame["depth"], grips))
    if grips is None:
        print("brannock: no grips (%.2f s) -> %s" % (took, path))
        return
    labels = frame["labels"]
    kinds = {o["id"]: o["kind"] for o in frame["objects"]}
    print("brannock: %d grips kept in %s cells (%.2f s) -> %s" % (grips.len, tuple(args.partitions), took, path))
    for g, s in zip(grips.grips, grips.scores):
        x, y = g.im_center
        on = kinds.get(int(labels[y, x]), "table")
        print("  score %.2f  centre (%3d, %3d)  angle %3s  opening %3d px  on %s" % (s, x, y, g.angle, g.grip_w, on))
