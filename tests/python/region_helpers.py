"""Helpers of the region detector tests: where a grip's line crosses an object."""
import types

import numpy as np


def run_through(labels, ident, x, y, angle):
    """Pixels of object `ident` on the line through (x, y) at `angle` degrees
    (counter-clockwise on screen from the column axis), counted in half-pixel steps."""
    d = np.array([np.cos(np.radians(angle)), -np.sin(np.radians(angle))])
    t = np.arange(-200, 200.5, 0.5)
    cols = np.rint(x + t * d[0]).astype(int)
    rows = np.rint(y + t * d[1]).astype(int)
    inside = (rows >= 0) & (rows < labels.shape[0]) & (cols >= 0) & (cols < labels.shape[1])
    on = np.zeros(t.shape, bool)
    on[inside] = labels[rows[inside], cols[inside]] == ident
    return on.sum() * 0.5


H, W = 120, 160


def road_frame(channels=0):
    """A table at 600 with a box (500) at rows 30..89, columns 20..43 and a patch without depth."""
    im = np.full((H, W, 3), 90, np.uint8)
    depth = np.full((H, W), 600, np.uint16)
    depth[30:90, 20:44] = 500
    depth[30:60, 110:130] = 0
    if channels:
        depth = np.dstack([depth] + [depth // (k + 2) for k in range(channels - 1)])
    return im, depth


def road_detections(background=None):
    """Class "object" after "__background__" (whose entry is `background`, no
    rows by default): a box under the score threshold, the patch without
    depth, the box."""
    mask_a = np.zeros((66, 30), np.uint8)
    mask_a[3:63, 3:27] = 255
    mask_b = np.full((30, 20), 255, np.uint8)
    return {"boxes": [np.zeros((0, 5)) if background is None else background,
                      np.array([[70, 70, 90, 90, 0.3], [110, 30, 130, 60, 0.8], [17, 27, 47, 93, 0.8765]])],
            "masks": [[], [mask_b, mask_b, mask_a]]}


class Recording(dict):
    """A parameter mapping that logs every key read."""

    def __init__(self, *a, **k):
        super().__init__(*a, **k)
        self.log = []

    def __getitem__(self, key):
        self.log.append(key)
        return super().__getitem__(key)


def first_reads(log):
    return list(dict.fromkeys(log))


def replaced(cls, name, fn, how, *args, **kwargs):
    """A detector of `cls` (made with `args`) whose method `name` is `fn`:
    defined in a host subclass, or assigned on the object itself."""
    if how == "subclass":
        return type("Host", (cls,), {name: fn})(*args, **kwargs)
    d = cls(*args, **kwargs)
    setattr(d, name, types.MethodType(fn, d))
    return d


def host_steps(cls):
    """Host replacements of the selecting detectors' own steps, each calling
    `cls`'s own method and noting its call in self.host_calls: the search with
    every centre moved half a pixel right (the moved poses kept in self.made),
    the candidates of the first region only (the mapping kept in self.made),
    and the selection that always takes the first pose."""

    def shifted_search(self, in_mask, ind, box_org):
        self.host_calls.append((ind, box_org))
        poses, rects, plats, mask = cls.find_grip_loc(self, in_mask, ind, box_org)
        if poses is None:
            return poses, rects, plats, mask
        self.made += [(x + 0.5, y, w, h, a) for x, y, w, h, a in poses]
        return self.made[-len(poses):], rects, plats, mask

    def first_region_only(self, org_im, detect_rets):
        self.host_calls.append((org_im, detect_rets))
        rets = cls.find_grip_pose_candidates(self, org_im, detect_rets)
        for key in ("grip_poses", "rects", "grip_plats"):
            rets[key] = rets[key][:2]
        self.made = rets
        return rets

    def first_pose(self, grip_poses, fg_mask, grip_plats, depth=None):
        self.host_calls.append((grip_poses, fg_mask.shape, grip_plats, depth))
        sel = cls.select_pose(self, grip_poses, fg_mask, grip_plats, depth)
        sel["best"] = 0
        return sel

    return shifted_search, first_region_only, first_pose
