"""A realistic sample frame (real1): the instances the instance detector finds
and the region grip detector's grips with the shipped parameters, side by side
with the depth image (black: no depth) in realistic.png."""
import contextlib
import io
import json
import os


def run(ctx):
    import numpy as np

    from zorvex.platform import daskel, scenes
    from zorvex.processing import morvik

    samples = os.path.join(ctx.root, "data", "samples")
    frame = scenes.load_sample(samples, "real1")
    with open(os.path.join(samples, "region_grip_params.json")) as f:
        params = json.load(f)
    det = morvik.GripDetector(args=params)
    det.get_model(config_file=os.path.join(samples, params["config_file"]),
                  checkpoint_file=params["checkpoint_file"] or None)
    inputs = {"im": frame["color"], "depth": frame["depth"]}
    instances = det.predict_array(inputs)

    # The detector writes its result images to "../results/": run it from out/realistic/run.
    base = os.path.join(ctx.out, "realistic")
    os.makedirs(os.path.join(base, "run"), exist_ok=True)
    os.makedirs(os.path.join(base, "results"), exist_ok=True)
    cwd = os.getcwd()
    os.chdir(os.path.join(base, "run"))
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            out = det.find_grip_pose(inputs)
    finally:
        os.chdir(cwd)
    scores, centers, thetas, widths = out["params"]

    depth = frame["depth"].astype(np.float64)
    valid = depth > 0
    lo, hi = np.percentile(depth[valid], [1, 99])
    grey = np.clip((depth - lo) / max(hi - lo, 1.0) * 255.0, 0, 255).astype(np.uint8)
    grey[~valid] = 0
    panel = np.hstack([daskel.draw_instances(frame["color"], instances), out["im"],
                       np.dstack([grey, grey, grey])])
    path = os.path.join(ctx.out, "realistic.png")
    scenes.write_png(path, panel)

    objects = frame["objects"]
    free = [o for o in objects if o["free_standing"]]
    print("realistic frame real1: %d objects (%d free-standing), depth missing on %.0f%% of the frame"
          % (len(objects), len(free), 100.0 * frame["truth"]["depth_missing"]))
    print("  %d instances, %d grips (grip_h %s, angle_step %s) -> %s"
          % (len(instances["boxes"][1]), len(widths), params["grip_h"], params["angle_step"], path))
    labels = frame["labels"]
    for (x, y), t, w in zip(centers, thetas, widths):
        ident = int(labels[y, x])
        kind = next((o["kind"] for o in objects if o["id"] == ident), "table")
        print("  grip at (%d, %d) angle %s opening %d px on %s" % (x, y, t, w, kind))
