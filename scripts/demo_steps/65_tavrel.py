"""Multi-pose grip detector: npose two-plate grips on every detected object of the sample frame."""
import json
import os


def run(ctx):
    from zorvex.platform import daskel, scenes
    from zorvex.processing import tavrel

    samples = os.path.join(ctx.root, "data", "samples")
    frame = scenes.load_sample(samples, "frame1")
    with open(os.path.join(samples, "tavrel_params.json")) as f:
        params = json.load(f)
    with open(os.path.join(samples, "region_grip_params.json")) as f:
        instance = json.load(f)

    # The detections come from the instance detector, as a host would hand them in.
    finder = daskel.MaskRCNNDetector(args=instance)
    finder.get_model(config_file=os.path.join(samples, instance["config_file"]),
                     checkpoint_file=instance["checkpoint_file"] or None)
    inputs = {"im": frame["color"], "depth": frame["depth"]}
    detect_rets = finder.predict_array(inputs)

    det = tavrel.GripDetector()
    det.load_params(params)

    # The detector writes its result images to "../results/" of the working
    # folder: run it from out/tavrel/run so they land in out/tavrel/results.
    base = os.path.join(ctx.out, "tavrel")
    os.makedirs(os.path.join(base, "run"), exist_ok=True)
    os.makedirs(os.path.join(base, "results"), exist_ok=True)
    cwd = os.getcwd()
    os.chdir(os.path.join(base, "run"))
    try:
        out = det.find_grip_pose(inputs, detect_rets)
    finally:
        os.chdir(cwd)

    scores, centers, thetas, widths = out["params"]
    path = os.path.join(ctx.out, "tavrel_grips.png")
    scenes.write_png(path, out["im"])
    standing = sum(1 for o in frame["objects"] if o["standing"])
    print("tavrel: %d grips (npose %d) for %d standing objects -> %s"
          % (len(widths), params["npose"], standing, path))
    for s, (x, y), t, w in zip(scores, centers, thetas, widths):
        print("  score %.2f  centre (%d, %d)  angle %s  opening %d px" % (s, x, y, t, w))
