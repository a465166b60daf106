"""Depth refinement under instance masks, and the worker pool."""
import time

import numpy as np


def run(ctx):
    from zorvex.platform import pool
    from zorvex.platform import proc_utils as pu

    # A 480 x 640 workspace: table at 900 mm, a box at 700 mm whose top face
    # shows two grey shades (and two depths), noise and missing samples.
    rng = np.random.RandomState(0)
    gray = np.full((480, 640), 90, np.uint8)
    truth = np.full((480, 640), 900.0)
    gray[150:330, 200:320], truth[150:330, 200:320] = 150, 700
    gray[150:330, 320:440], truth[150:330, 320:440] = 210, 740
    depth = np.round(truth + rng.normal(0, 3, truth.shape)).astype(np.uint16)
    depth[rng.rand(*depth.shape) < 0.08] = 0
    depth[220:260, 290:350] = 0  # a hole across the shade edge
    boxes = [np.zeros((0, 5)), np.array([[200, 150, 440, 330, 0.97]])]
    masks = [[], [np.full((180, 240), 255, np.uint8)]]

    t = time.time()
    refined = pu.mask_guided_matting(gray, depth, boxes, masks, (0, 0), 0.5, 1e-3)
    ms = (time.time() - t) * 1e3
    obj = np.zeros(depth.shape, bool)
    obj[150:330, 200:440] = True
    print("matting: %d missing samples under the mask before, %d after (%.1f ms)"
          % (int((depth[obj] == 0).sum()), int((refined[obj] == 0).sum()), ms))
    print("matting: mean error under the mask %.2f mm raw (valid samples), %.2f mm refined"
          % (np.abs(depth[obj & (depth > 0)] - truth[obj & (depth > 0)]).mean(),
             np.abs(refined[obj].astype(float) - truth[obj]).mean()))

    pool.init(num_cpus=pool.capped_cpu_count(12), ignore_reinit_error=True)
    ref = pool.put(refined)
    bounds = np.linspace(0, refined.shape[0], pool.num_workers() + 1).astype(int)
    parts = pool.get([pool.sum_rows.remote(ref, int(a), int(b))
                      for a, b in zip(bounds[:-1], bounds[1:])])
    print("pool: %d workers, %d row parts, sum %s the serial sum"
          % (pool.num_workers(), len(parts),
             "equals" if sum(parts) == float(refined.astype(np.float64).sum()) else "differs from"))
