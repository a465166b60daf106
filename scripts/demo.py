"""Runs what the library has on the bundled sample frame and writes drawings to --out."""
import argparse
import os
import sys

import numpy as np


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--out", default="out")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    from zorvex.platform import toolkit

    # The shared mask rotation, as every region search uses it.
    mask = np.zeros((41, 61), np.uint8)
    mask[10:30, 15:45] = 255
    turned = toolkit.rotate_mask(mask, 30)
    print("mask rotation: %d of %d object pixels kept at 30 degrees"
          % (int((turned > 0).sum()), int((mask > 0).sum())))
    print("no detector is built yet; the demo grows with each detector")
    return 0


if __name__ == "__main__":
    sys.exit(main())
