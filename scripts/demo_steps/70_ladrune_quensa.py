"""Multi-pose grip detectors: up to npose grips per object of the sample frame,
one chosen near the workspace centre with its plates clear of every object.
ladrune is handed the detections; quensa runs its own instance detector on the
frame cut to the workspace."""
import json
import os


def run(ctx):
    from zorvex.platform import daskel, scenes
    from zorvex.processing import ladrune, quensa

    samples = os.path.join(ctx.root, "data", "samples")
    frame = scenes.load_sample(samples, "frame1")
    with open(os.path.join(samples, "multipose_grip_params.json")) as f:
        params = json.load(f)
    inputs = {"im": frame["color"], "depth": frame["depth"]}
    config = os.path.join(samples, params["config_file"])

    segmenter = daskel.MaskRCNNDetector(args=dict(params))
    segmenter.get_model(config_file=config)
    detections = segmenter.predict_array(inputs)

    sel = ladrune.GripDetector()
    sel.load_params(dict(params))
    out = sel.find_grip_pose(inputs, detections)
    path = os.path.join(ctx.out, "ladrune_grip.png")
    scenes.write_png(path, out["im"])
    print("ladrune: chosen grip %s -> %s" % (out["pose"], path))

    crop = quensa.GripDetector(args=dict(params))
    crop.get_model(config_file=config)
    out = crop.find_grip_pose(inputs)
    path = os.path.join(ctx.out, "quensa_grip.png")
    scenes.write_png(path, out["im"])
    print("quensa: chosen grip %s in workspace %s -> %s" % (out["pose"], crop.crop_rect, path))
