"""Times the patch classifier through the host path (no pytest): the suction
classifier's predict_arrays(ims=..., Dataset=Dataset) on random 32x32x3 uint8
patches, in one call of N patches and in single-patch calls, with the process's
peak resident memory.

    ZORVEX_CPU_COUNT=2 PYTHONPATH=build/python taskset -c 0,1 \\
        /usr/bin/python3 bench/time_classifier.py [N]
"""
import os
import resource
import statistics
import sys
import time

import numpy as np

from zorvex.dataset.dataset import Dataset
from zorvex.platform import daskel


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2048
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    clf = daskel.BasCifarClassfier(cfg_path=os.path.join(root, "configs", "belmarch", "suction_net.cfg"))
    rng = np.random.default_rng(7)
    ims = [rng.integers(0, 256, (32, 32, 3), dtype=np.uint8) for _ in range(n)]
    clf.predict_arrays(ims=ims[:64], Dataset=Dataset)  # warm-up
    batch = []
    for _ in range(5):
        t = time.perf_counter()
        clf.predict_arrays(ims=ims, Dataset=Dataset)
        batch.append(time.perf_counter() - t)
    single = []
    for i in range(200):
        t = time.perf_counter()
        clf.predict_arrays(ims=ims[i:i + 1], Dataset=Dataset)
        single.append(time.perf_counter() - t)
    best = min(batch)
    print("predict_arrays, %d patches: %.0f patches/s (best of 5; median %.0f/s)"
          % (n, n / best, n / statistics.median(batch)))
    print("predict_arrays, 1 patch: median %.3f ms over %d calls" % (statistics.median(single) * 1e3, len(single)))
    print("peak resident memory: %.0f MB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0))


if __name__ == "__main__":
    main()
