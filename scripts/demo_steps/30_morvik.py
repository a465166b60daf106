"""Region grip detector: one two-plate grip per detected object of the sample frame."""
import json
import os


def run(ctx):
    from zorvex.platform import scenes
    from zorvex.processing import morvik

    samples = os.path.join(ctx.root, "data", "samples")
    frame = scenes.load_sample(samples, "frame1")
    with open(os.path.join(samples, "region_grip_params.json")) as f:
        params = json.load(f)

    det = morvik.GripDetector(args=params)
    det.get_model(config_file=os.path.join(samples, params["config_file"]),
                  checkpoint_file=params["checkpoint_file"] or None)

    # The detector writes its result images to "../results/" of the working
    # folder: run it from out/morvik/run so they land in out/morvik/results.
    base = os.path.join(ctx.out, "morvik")
    os.makedirs(os.path.join(base, "run"), exist_ok=True)
    os.makedirs(os.path.join(base, "results"), exist_ok=True)
    cwd = os.getcwd()
    os.chdir(os.path.join(base, "run"))
    try:
        out = det.find_grip_pose({"im": frame["color"], "depth": frame["depth"]})
    finally:
        os.chdir(cwd)

    scores, centers, thetas, widths = out["params"]
    path = os.path.join(ctx.out, "morvik_grips.png")
    scenes.write_png(path, out["im"])
    standing = sum(1 for o in frame["objects"] if o["standing"])
    print("morvik: %d grips for %d standing objects -> %s" % (len(widths), standing, path))
    for s, (x, y), t, w in zip(scores, centers, thetas, widths):
        print("  score %.2f  centre (%d, %d)  angle %s  opening %d px" % (s, x, y, t, w))
