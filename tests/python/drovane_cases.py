"""Frames and settings on which the classifier grip detector's kept grips are
pinned (tests/data/drovane_kept.json, written by tools/make_drovane_kept.py):
generated scenes as shipped and with the depth in other units or with sensor
noise, so that many more depth edges reach the search."""
import hashlib
import os

import numpy as np

from zorvex.platform import ombry, scenes
from zorvex.processing import drovane

ROOT = os.environ.get("ZORVEX_SOURCE_DIR",
                      os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
KEPT = os.path.join(ROOT, "tests", "data", "drovane_kept.json")

# name: (make_scene arguments, depth change, colour given, changed settings)
CASES = {
    "scene": (dict(seed=11, num_objects=5, depth_noise=1.0, holes=12), "plain", True, {}),
    "realistic_wide_table": (dict(seed=4, realistic=True), "plain", False,
                             dict(npose=200, angle_step=15)),
    "tenth_mm": (dict(seed=11, num_objects=5, depth_noise=1.0, holes=12), "x10", True, {}),
    "hundredth_mm_u32": (dict(seed=2, num_objects=6), "x100", False, dict(grip_w_min=0)),
    "noise_60mm": (dict(seed=4, realistic=True), "noise", False, dict(npose=16, angle_step=20)),
    "metres_f32": (dict(seed=7, num_objects=4, depth_noise=0.5), "metres", False,
                   dict(depth_grad_thresh=0.03, grip_deep_max=0.06, angle_step=15)),
    "one_slot": (dict(seed=9, num_objects=5, realistic=True), "plain", False, dict(npose=1)),
}


def frame(name):
    scene_args, change, with_rgb, _ = CASES[name]
    s = scenes.make_scene(**scene_args)
    d = s["depth"]
    if change == "x10":
        d = (d.astype(np.uint32) * 10).astype(np.uint16)
    elif change == "x100":
        d = d.astype(np.uint32) * 100
    elif change == "noise":
        noise = np.random.default_rng(0).uniform(0, 60, d.shape)
        d = np.where(d > 0, d + noise, 0).astype(np.uint16)
    elif change == "metres":
        d = d.astype(np.float32) / 1000
    inputs = {"depth": d}
    if with_rgb:
        inputs["rgb"] = s["color"]
    return inputs


def digest(im):
    if im is None:
        return None
    a = np.ascontiguousarray(im)
    return "%s %s %s" % (a.dtype.str, "x".join(map(str, a.shape)), hashlib.sha1(a.tobytes()).hexdigest())


def kept_grips(name):
    """Every kept grip of the case in slot order: centre, angle, width, prior
    and digests of its depth and colour patches."""
    args = ombry.BasObj(cfg_path=os.path.join(ROOT, "data", "samples", "drovane.cfg")).args
    for key, value in CASES[name][3].items():
        setattr(args, key, value)
    args.top_n = args.npose  # every kept grip, in slot order (equal probabilities keep it)
    det = drovane.GripDetector(args=args)
    seen = []

    def evaluator(rgbds):
        seen.extend(rgbds)
        return np.full((len(rgbds), 2), 0.5)

    det.grip_evaluator = evaluator
    out = det.predict_dict(frame(name)) or []
    return [[g["center"][0], g["center"][1], g["angle"], g["width"], g["prior"],
             digest(f.depth), digest(f.rgb)] for g, f in zip(out, seen)]
