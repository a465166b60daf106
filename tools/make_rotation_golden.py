"""Writes tests/data/rotation_golden.npz: reference mask rotations made with
SciPy's ndimage.rotate (reshape off, order 0, zero fill). Run once by hand;
SciPy is a tool for making this file, never a dependency of the library."""
import os

import numpy as np
from scipy import ndimage

ANGLES = [0, 22.5, 45, 90, 135, 180, 270, 10, 33.3, -60]
SHAPES = [(21, 21), (20, 20), (15, 22), (16, 9)]


def main():
    rng = np.random.default_rng(7)
    out = {}
    for h, w in SHAPES:
        base = rng.integers(1, 255, (h, w)).astype(np.uint8)
        out["in_u8_%dx%d" % (h, w)] = base
        out["in_u16_%dx%d" % (h, w)] = base.astype(np.uint16) * 257
        out["in_f32_%dx%d" % (h, w)] = base.astype(np.float32) / 7
        out["in_rgb_%dx%d" % (h, w)] = np.dstack([base, 255 - base, base // 2])
        for a in ANGLES:
            for kind in ("u8", "u16", "f32", "rgb"):
                src = out["in_%s_%dx%d" % (kind, h, w)]
                out["out_%s_%dx%d_%s" % (kind, h, w, a)] = ndimage.rotate(
                    src, a, reshape=False, order=0, mode="constant", cval=0)
    here = os.path.dirname(os.path.abspath(__file__))
    np.savez_compressed(os.path.join(here, "..", "tests", "data", "rotation_golden.npz"), **out)


if __name__ == "__main__":
    main()
