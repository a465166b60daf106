"""The shared mask rotation every region search uses."""
import numpy as np


def run(ctx):
    from zorvex.platform import toolkit

    mask = np.zeros((41, 61), np.uint8)
    mask[10:30, 15:45] = 255
    turned = toolkit.rotate_mask(mask, 30)
    print("mask rotation: %d of %d object pixels kept at 30 degrees"
          % (int((turned > 0).sum()), int((mask > 0).sum())))
