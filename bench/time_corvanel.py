"""Times the multiscale suction detector through the host path (no pytest):
find_suction_pose_rgb_depth on sample frame 1 with the shipped suction weights
and data/samples/corvanel_params.json, workspace box (40, 40, 600, 440), the
classifier call included; prints the stage timer of the median run and how
many patches one frame scores.

    ZORVEX_CPU_COUNT=2 PYTHONPATH=build/python taskset -c 0,1 \\
        /usr/bin/python3 bench/time_corvanel.py [runs] [stride]
"""
import contextlib
import io
import json
import os
import statistics
import sys
import time

import numpy as np

from zorvex.platform import scenes
from zorvex.processing import corvanel


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 10
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    det = corvanel.SuctionDetector(cfg_path=os.path.join(root, "configs", "belmarch", "suction_net.cfg"))
    with open(os.path.join(root, "data", "samples", "corvanel_params.json")) as f:
        vars(det.args).update(json.load(f))
    if len(sys.argv) > 2:
        det.args.stride = int(sys.argv[2])
    frame = scenes.load_sample(os.path.join(root, "data", "samples"), "frame1")
    rgb = np.ascontiguousarray(frame["color"][:, :, ::-1])
    bbox = (40, 40, 600, 440)
    calls = []
    res = None
    for i in range(runs + 1):  # the first run warms the network up
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            t = time.perf_counter()
            res = det.find_suction_pose_rgb_depth(rgb, frame["depth"], bbox=bbox)
            took = time.perf_counter() - t
        if i:
            calls.append((took, out.getvalue()))
    calls.sort()
    median, lines = calls[len(calls) // 2]
    found = int(lines.split()[1])
    print("find_suction_pose_rgb_depth, stride %d: %d candidates x %d window sizes = %d patches"
          % (det.args.stride, found, len(det.args.pad_sizes), found * len(det.args.pad_sizes)))
    print("median %.1f ms, best %.1f ms over %d runs; %d points kept"
          % (median * 1000, calls[0][0] * 1000, runs, res.len))
    print("median run: " + lines.splitlines()[1])


if __name__ == "__main__":
    main()
