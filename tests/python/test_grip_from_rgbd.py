"""get_grip_from_rgbd: the depth patch between two plate points of a frame,
cut from the padded frame turned so the plates lie on one row, or from the
frame itself."""
import math

import numpy as np
import pytest

from zorvex.platform import velcor
from zorvex.utils.pellatrix import GRIP, get_grip_from_rgbd

ROWS, COLS = 100, 200


@pytest.fixture(scope="module")
def frame():
    r, c = np.mgrid[0:ROWS, 0:COLS]
    depth = (r * 1000 + c).astype(np.float64)  # every pixel tells where it came from
    rgb = np.zeros((ROWS, COLS, 3), np.uint8)
    rgb[..., 0] = c % 256
    return velcor.RGBD(rgb=rgb, depth=depth, depth_min=0, depth_max=1e6)


CUTS = [
    # (pts, grip_h, rotate, angle, centre, patch rows, first row, first column, columns)
    ([(100, 50), (140, 50)], 15, True, None, (120, 50), 14, 43, 100, 40),
    ([(100, 50), (140, 50)], 15, False, None, (120, 50), 14, 43, 100, 40),
    ([(100, 50), (140, 50)], 16, True, None, (120, 50), 16, 42, 100, 40),
    ([(100, 50), (140, 90)], 15, False, None, (120, 70), 14, 43, 100, 40),
    ([(100, 50, 7), np.array([140, 50, 9])], 15, True, None, (120, 50), 14, 43, 100, 40),  # by index
]


@pytest.mark.parametrize("pts,grip_h,rotate,angle,centre,rows,top,left,cols", CUTS)
def test_axis_aligned_cuts(frame, pts, grip_h, rotate, angle, centre, rows, top, left, cols):
    g = get_grip_from_rgbd(frame, pts, grip_h, angle=angle, rotate=rotate)
    assert isinstance(g, GRIP)
    assert g.im_center == centre and all(type(v) is int for v in g.im_center)
    np.testing.assert_array_equal(g.depth, frame.depth[top:top + rows, left:left + cols])
    assert (g.grip_h, g.grip_w) == (rows, cols)
    assert g.rgb.shape == (ROWS, COLS, 3) and np.shares_memory(g.rgb, frame.rgb)


ANGLES = [
    # (pts, angle given, angle carried, patch columns)
    ([(100, 50), (140, 50)], None, -0.0, 40),
    ([(100, 50), (140, 90)], None, 45.00000071619725, 56),            # turned span about 56.57
    ([(100, 50), (100, 90)], None, -89.99999856760552, 40),           # one column
    ([(100, 90), (100, 50)], None, 89.99999856760552, 40),
    ([(140, 50), (100, 90)], None, -44.999999283802765, 56),          # right plate first
    ([(100, 50), (140, 50)], 30, 30, 34),                             # given angle: frame turned by it
]


@pytest.mark.parametrize("pts,angle,carried,cols", ANGLES)
def test_turned_cuts_span_the_turned_plates(frame, pts, angle, carried, cols):
    g = get_grip_from_rgbd(frame, pts, 15, angle=angle)
    assert g.angle == carried and math.copysign(1, g.angle) == math.copysign(1, carried)
    assert g.grip_h == 14
    assert abs(g.grip_w - cols) <= 1
    assert g.depth.shape == (14, g.grip_w)
    if angle is None:
        # the patch comes from the turned frame, its middle row along the plate
        # line: its centre sample is the frame pixel midway between the plates
        row, col = divmod(int(g.grip_depth), 1000)
        assert math.hypot(col - g.im_center[0], row - g.im_center[1]) <= 1.5


def test_turned_row_cut_is_the_plain_frame_patch(frame):
    a = get_grip_from_rgbd(frame, [(60, 30), (90, 30)], 9)
    b = get_grip_from_rgbd(frame, [(60, 30), (90, 30)], 9, rotate=False)
    np.testing.assert_array_equal(a.depth, b.depth)
    assert a.grip_depth == b.grip_depth == 30 * 1000 + 75


def test_wrong_number_of_points_fails_before_the_frame_is_touched():
    with pytest.raises(ValueError):
        get_grip_from_rgbd(None, [(1, 2), (3, 4), (5, 6)], 15)
    with pytest.raises(TypeError):
        get_grip_from_rgbd("not a frame", [(1, 2), (3, 4)], 15)
