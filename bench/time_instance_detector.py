"""Times the instance detector through the host (no pytest): median of N calls
of MaskRCNNDetector.predict_array on sample frame 1, depth and colour-only.

    PYTHONPATH=build/python /usr/bin/python3 bench/time_instance_detector.py [N]
"""
import os
import statistics
import sys
import time

from zorvex.platform import daskel, scenes


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    frame = scenes.load_sample(os.path.join(root, "data", "samples"), "frame1")
    det = daskel.MaskRCNNDetector({"classes": ["__background__", "object"]})
    for name, inputs in (("depth", {"im": frame["color"], "depth": frame["depth"]}),
                         ("colour only", {"im": frame["color"]})):
        det.predict_array(inputs)  # warm-up
        times = []
        for _ in range(n):
            t = time.perf_counter()
            det.predict_array(inputs)
            times.append(time.perf_counter() - t)
        print("predict_array (%s), 640x480: median %.2f ms, min %.2f ms over %d calls"
              % (name, statistics.median(times) * 1000, min(times) * 1000, n))


if __name__ == "__main__":
    main()
