"""Times the whole find_grip_pose of the region detectors through the host (no
pytest): median of N calls on sample frame 1 with one detection per object
label, run from a scratch folder (no result images are written), for the plain
classes and for host subclasses that replace find_grip_loc by a method that
hands straight on to the detector's own.

    ZORVEX_CPU_COUNT=1 PYTHONPATH=build/python taskset -c 0 /usr/bin/python3 bench/time_region_detectors.py [N]
"""
import contextlib
import io
import json
import os
import statistics
import sys
import tempfile
import time

import numpy as np

from zorvex.platform import scenes
from zorvex.processing import ladrune, morvik, quensa, tavrel


def detections(labels):
    boxes, masks = [], []
    for ident in range(1, int(labels.max()) + 1):
        rows, cols = np.nonzero(labels == ident)
        if rows.size == 0:
            continue
        y1, x1, y2, x2 = rows.min(), cols.min(), rows.max() + 1, cols.max() + 1
        boxes.append([x1, y1, x2, y2, 0.9])
        masks.append(np.where(labels[y1:y2, x1:x2] == ident, 255, 0).astype(np.uint8))
    return {"boxes": [np.zeros((0, 5)), np.array(boxes, float)], "masks": [[], masks]}


def make(cls, args, dets, host_search):
    """A detector of `cls` given its detections; with `host_search`, a host
    subclass whose find_grip_loc hands on to the detector's own."""
    body = {}
    if hasattr(cls, "predict_array"):
        body["predict_array"] = lambda self, inputs: dets
    if host_search:
        body["find_grip_loc"] = lambda self, *a: cls.find_grip_loc(self, *a)
    sub = type("Timed", (cls,), body)
    if hasattr(cls, "predict_array"):
        return sub(args=dict(args))
    d = sub()
    d.load_params(dict(args))
    return d


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    samples = os.path.join(root, "data", "samples")
    frame = scenes.load_sample(samples, "frame1")
    dets = detections(frame["labels"])
    with open(os.path.join(samples, "tavrel_params.json")) as f:
        region = json.load(f)
    with open(os.path.join(samples, "multipose_grip_params.json")) as f:
        multi = json.load(f)
    inputs = {"im": frame["color"], "depth": frame["depth"]}
    roads = [("morvik", morvik.GripDetector, region, lambda d: d.find_grip_pose(inputs)),
             ("tavrel", tavrel.GripDetector, region, lambda d: d.find_grip_pose(inputs, dets)),
             ("ladrune", ladrune.GripDetector, multi, lambda d: d.find_grip_pose(inputs, dets)),
             ("quensa", quensa.GripDetector, multi, lambda d: d.find_grip_pose(inputs))]
    with tempfile.TemporaryDirectory() as scratch:
        os.mkdir(os.path.join(scratch, "run"))
        os.chdir(os.path.join(scratch, "run"))
        for name, cls, args, road in roads:
            for host_search in (False, True):
                d = make(cls, args, dets, host_search)
                with contextlib.redirect_stdout(io.StringIO()):
                    road(d)  # warm-up
                    times = []
                    for _ in range(n):
                        t = time.perf_counter()
                        road(d)
                        times.append(time.perf_counter() - t)
                print("%-8s %-22s median %6.2f ms, min %6.2f ms over %d calls"
                      % (name, "host find_grip_loc" if host_search else "plain",
                         statistics.median(times) * 1000, min(times) * 1000, n))


if __name__ == "__main__":
    main()
