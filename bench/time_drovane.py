"""Times the classifier grip detector's search through the host path (no
pytest): predict_dict of zorvex.processing.drovane on sample frame 1 with
data/samples/drovane.cfg (the shipped grip classifier ranks the kept grips),
on the depth image as shipped and on three harder versions of it:

    plain   the 16-bit depth in millimetres
    x10     the depth in 0.1 mm units (16-bit)
    x100    the depth in 0.01 mm units, as 32-bit unsigned
    noise   the plain depth plus uniform noise of 0 to 60 mm (seed 0)
    thresh0 the plain depth with depth_grad_thresh 0

Prints the median wall time of the call and the peak resident memory of the
process. One frame kind per run, so the peak belongs to that frame:

    ZORVEX_CPU_COUNT=1 PYTHONPATH=build/python taskset -c 0 \\
        /usr/bin/time -v /usr/bin/python3 bench/time_drovane.py noise [runs]
"""
import contextlib
import io
import os
import resource
import statistics
import sys
import time

import numpy as np

from zorvex.platform import scenes
from zorvex.processing import drovane


def depth_of(kind, plain):
    if kind in ("plain", "thresh0"):
        return plain
    if kind == "x10":
        return (plain.astype(np.uint32) * 10).astype(np.uint16)
    if kind == "x100":
        return plain.astype(np.uint32) * 100
    if kind == "noise":
        noise = np.random.default_rng(0).uniform(0, 60, plain.shape)
        return np.where(plain > 0, plain + noise, 0).astype(np.uint16)
    raise SystemExit("unknown frame kind: " + kind)


def main():
    kind = sys.argv[1] if len(sys.argv) > 1 else "plain"
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    det = drovane.GripDetector(cfg_path=os.path.join(root, "data", "samples", "drovane.cfg"))
    if kind == "thresh0":
        det.args.depth_grad_thresh = 0
    frame = scenes.load_sample(os.path.join(root, "data", "samples"), "frame1")
    depth = depth_of(kind, frame["depth"])
    took, found = [], None
    for _ in range(runs):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            t = time.perf_counter()
            res = det.predict_dict({"depth": depth})
            took.append(time.perf_counter() - t)
        found = 0 if res is None else len(res)
    peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("%s: %s depth %s, median %.3f s, best %.3f s over %d runs; %d grips; peak %.0f MB"
          % (kind, depth.dtype, depth.shape, statistics.median(took), min(took), runs, found, peak_mb))


if __name__ == "__main__":
    main()
