"""Runs one large request once through the host path (no pytest), for
measuring its peak memory and elapsed time from outside:

    corvanel PAD STRIDE   find_suction_pose_rgb_depth of the suction detector
                          (shipped weights, data/samples/corvanel_params.json)
                          on sample frame 1 (640 x 480), workspace box
                          (40, 40, 600, 440), pad_sizes [[PAD, PAD]] (PAD 0:
                          the file's own), the given stride
    nimbrel H W           predict_point of a small grip scorer on an H x W
                          frame, at its middle pixel

    ZORVEX_CPU_COUNT=1 PYTHONPATH=build/python taskset -c 0 /usr/bin/time -v \\
        /usr/bin/python3 bench/peak_memory.py corvanel 2 16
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


def nimbrel_case(h, w):
    from zorvex.platform import velcor
    from zorvex.processing import nimbrel

    args = types.SimpleNamespace(
        classes=["background", "grip"], input_shape=(8, 8, 1), net_channels=(4, 8), net_hidden=8,
        db_mean=0.4, db_std=0.2, dataset="GripCifar10", get_rgb=False, get_depth=True, depth2norm=False,
        seed=1, angle_step=15, grip_w_min=10, grip_w_max=40, grip_w_step=4, grip_h=7, show_steps=False)
    scorer = nimbrel.GripScorer(args=args)
    depth = np.full((h, w), 700, np.uint16)
    rgb = np.zeros((h, w, 3), np.uint8)
    f = velcor.RGBD(rgb=rgb, depth=depth, depth_min=300, depth_max=1200)
    with contextlib.redirect_stdout(io.StringIO()):
        probs, grips = scorer.predict_point(f, (w // 2, h // 2))
    return "%d grips scored" % len(grips)


def main():
    case = sys.argv[1]
    a, b = int(sys.argv[2]), int(sys.argv[3])
    t = time.perf_counter()
    what = corvanel_case(a, b) if case == "corvanel" else nimbrel_case(a, b)
    print("%s %d %d: %s in %.1f s" % (case, a, b, what, time.perf_counter() - t))


if __name__ == "__main__":
    main()
