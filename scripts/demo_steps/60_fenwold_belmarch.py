"""Depth-variance suction detector and the combined grasp detector on sample frame 1."""
import json
import os
import shutil


def run(ctx):
    from zorvex.platform import daskel, scenes
    from zorvex.processing import belmarch, fenwold

    samples = os.path.join(ctx.root, "data", "samples")
    frame = scenes.load_sample(samples, "frame1")
    with open(os.path.join(samples, "fenwold_params.json")) as f:
        params = json.load(f)
    inst = daskel.MaskRCNNDetector({"classes": params["classes"]})
    inst.get_model(config_file=os.path.join(samples, params["config_file"]), checkpoint_file=None)
    dets = inst.predict_array({"im": frame["color"], "depth": frame["depth"]})

    # Both detectors write "results/..." and "../results/..." of the working
    # folder, and the combined one reads "../processing/test.cfg": run them
    # from out/fenwold/run with a copy of the shipped settings beside it.
    base = os.path.join(ctx.out, "fenwold")
    for sub in ("run/results", "results", "processing"):
        os.makedirs(os.path.join(base, sub), exist_ok=True)
    shutil.copy(os.path.join(samples, "processing", "test.cfg"), os.path.join(base, "processing"))
    cwd = os.getcwd()
    os.chdir(os.path.join(base, "run"))
    try:
        det = fenwold.SuctionDetector()
        det.load_params(params)
        res = det.find_suction_pose({"im": frame["color"], "depth": frame["depth"]}, dets, params["classes"])
        grasp_im, prob_map = belmarch.find_grasp_pose(frame["color"], frame["depth"], dets["boxes"],
                                                      dets["masks"], params["classes"])
    finally:
        os.chdir(cwd)

    scores, points, normals = res["params"]
    path = os.path.join(ctx.out, "fenwold_suction.png")
    scenes.write_png(path, res["im"])
    print("fenwold: %d suction points for %d objects -> %s" % (len(points), len(frame["objects"]), path))
    for s, (x, y), n in zip(scores, points, normals):
        print("  score %.2f  point (%d, %d)  normal (%.2f, %.2f, %.2f)" % (s, x, y, n[0], n[1], n[2]))
    path = os.path.join(ctx.out, "belmarch_grasps.png")
    scenes.write_png(path, grasp_im)
    print("belmarch: grips and suction points drawn -> %s (flat share of the workspace %.0f%%)"
          % (path, 100.0 * (prob_map > 0.5).mean()))
