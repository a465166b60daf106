"""Runs one large request once through the host path (no pytest), for
measuring its peak memory and elapsed time from outside:

    corvanel PAD STRIDE   find_suction_pose_rgb_depth of the suction detector
                          (shipped weights, data/samples/corvanel_params.json)
                          on sample frame 1 (640 x 480), workspace box
                          (40, 40, 600, 440), pad_sizes [[PAD, PAD]] (PAD 0:
                          the file's own), the given stride
    nimbrel H W [KEY=VALUE ...]
                          predict_point of a small grip scorer on an H x W
                          frame, at its middle pixel, with the keys given
                          (JSON values) set
    scorer [KEY=VALUE ...]
                          predict_point of the grip scorer with the shipped
                          classifier (configs/belmarch/grip_net.cfg) and grip
                          parameters (data/samples/brannock_params.json) on
                          sample frame 1 at (320, 240), with the keys given set

    ZORVEX_CPU_COUNT=1 PYTHONPATH=build/python taskset -c 0 /usr/bin/time -v \\
        /usr/bin/python3 bench/peak_memory.py corvanel 2 16
    ... bench/peak_memory.py scorer grip_h=300

A request the library refuses prints its error instead of a result.
"""
import contextlib
import io
import json
import os
import sys
import time
import types

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def corvanel_case(pad, stride):
    from zorvex.platform import scenes
    from zorvex.processing import corvanel

    det = corvanel.SuctionDetector(cfg_path=os.path.join(ROOT, "configs", "belmarch", "suction_net.cfg"))
    with open(os.path.join(ROOT, "data", "samples", "corvanel_params.json")) as f:
        vars(det.args).update(json.load(f))
    if pad:
        det.args.pad_sizes = [[pad, pad]]
    det.args.stride = stride
    frame = scenes.load_sample(os.path.join(ROOT, "data", "samples"), "frame1")
    rgb = np.ascontiguousarray(frame["color"][:, :, ::-1])
    with contextlib.redirect_stdout(io.StringIO()):
        res = det.find_suction_pose_rgb_depth(rgb, frame["depth"], bbox=(40, 40, 600, 440))
    return "%s points kept" % (res.len if hasattr(res, "len") else 0)


def settings(pairs):
    """KEY=VALUE items as a mapping, the values read as JSON."""
    return {k: json.loads(v) for k, v in (p.split("=", 1) for p in pairs)}


def point_scores(scorer, f, pt):
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            probs, grips = scorer.predict_point(f, pt)
    except ValueError as e:
        return "refused (%s)" % e
    return "%d grips scored" % len(grips)


def nimbrel_case(h, w, over):
    from zorvex.platform import velcor
    from zorvex.processing import nimbrel

    args = types.SimpleNamespace(
        classes=["background", "grip"], input_shape=(8, 8, 1), net_channels=(4, 8), net_hidden=8,
        db_mean=0.4, db_std=0.2, dataset="GripCifar10", get_rgb=False, get_depth=True, depth2norm=False,
        seed=1, angle_step=15, grip_w_min=10, grip_w_max=40, grip_w_step=4, grip_h=7, show_steps=False)
    vars(args).update(over)
    scorer = nimbrel.GripScorer(args=args)
    depth = np.full((h, w), 700, np.uint16)
    rgb = np.zeros((h, w, 3), np.uint8)
    f = velcor.RGBD(rgb=rgb, depth=depth, depth_min=300, depth_max=1200)
    return point_scores(scorer, f, (w // 2, h // 2))


def scorer_case(over):
    from zorvex.platform import _daskel_classifier, scenes, velcor
    from zorvex.processing import nimbrel

    args = _daskel_classifier.read_config(os.path.join(ROOT, "configs", "belmarch", "grip_net.cfg"))
    with open(os.path.join(ROOT, "data", "samples", "brannock_params.json")) as f:
        vars(args).update(json.load(f))
    vars(args).update(over)
    scorer = nimbrel.GripScorer(args=args)
    frame = scenes.load_sample(os.path.join(ROOT, "data", "samples"), "frame1")
    rgb = np.ascontiguousarray(frame["color"][:, :, ::-1])
    f = velcor.RGBD(rgb=rgb, depth=frame["depth"], depth_min=args.depth_min, depth_max=args.depth_max)
    return point_scores(scorer, f, (320, 240))


def main():
    case, rest = sys.argv[1], sys.argv[2:]
    t = time.perf_counter()
    if case == "corvanel":
        what = corvanel_case(int(rest[0]), int(rest[1]))
    elif case == "nimbrel":
        what = nimbrel_case(int(rest[0]), int(rest[1]), settings(rest[2:]))
    else:
        what = scorer_case(settings(rest))
    print("%s %s: %s in %.1f s" % (case, " ".join(rest), what, time.perf_counter() - t))


if __name__ == "__main__":
    main()
