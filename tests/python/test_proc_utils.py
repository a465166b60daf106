import math

import numpy as np
import pytest

from zorvex.platform import proc_utils as pu
from zorvex.platform import toolkit


def test_star_import_gives_the_detectors_their_names():
    ns = {}
    exec("from zorvex.platform.proc_utils import *", ns)
    for name in ("np", "math", "calc_depth_mask", "mask_guided_matting", "box_out_of_workspace",
                 "truncate_box", "get_color", "show_box", "show_order", "box_mask_filter",
                 "rotate2D"):
        assert name in ns, name
    assert ns["np"] is np and ns["math"] is math


# (bbox, crop_rect, margin or None for the two-argument form, truncated, out)
BOX_CASES = [
    ((50, 30, 80, 60), (10, 20, 110, 220), None, (50, 30, 80, 60), False),
    ((22, 12, 80, 60), (10, 20, 110, 220), 5, (25, 15, 80, 60), False),
    ((-40, -30, 40, 30), (10, 20, 110, 220), 2, (22, 12, 40, 30), False),
    ((0, 30, 15, 60), (10, 20, 110, 220), None, (15, 30, 15, 60), True),
    ((21, 30, 24, 60), (10, 20, 110, 220), 5, (24, 30, 24, 60), True),
    ((40, 40, 40, 60), (10, 20, 110, 220), 0, (40, 40, 40, 60), True),
    # numpy rows with a score column and fractions: first four items, truncated
    (np.array([-0.5, 12.9, 30.7, 40.2, 0.95]), (0, 0, 100, 100), None, (0, 12, 30, 40), False),
    # a crop rectangle with more than four values uses the first four
    ((5, 5, 95, 95), [10, 10, 90, 90, 7, 7], 3, (13, 13, 87, 87), False),
    (np.array([5, 5, 95, 95], np.int32), np.array([10, 10, 90, 90]), 0, (10, 10, 90, 90), False),
]


@pytest.mark.parametrize("bbox, crop, margin, truncated, out", BOX_CASES)
def test_truncate_box_and_gate(bbox, crop, margin, truncated, out):
    extra = () if margin is None else (margin,)
    got = pu.truncate_box(bbox, crop, *extra)
    assert got == truncated
    assert all(type(v) is int for v in got)
    assert pu.box_out_of_workspace(bbox, crop, *extra) is out


def test_gate_and_clip_agree_on_random_boxes():
    rng = np.random.RandomState(0)
    for _ in range(3000):
        x1, y1 = rng.randint(-50, 250, 2)
        box = (x1, y1, x1 + rng.randint(-5, 120), y1 + rng.randint(-5, 120))
        top, left = rng.randint(-20, 150, 2)
        crop = (top, left, top + rng.randint(0, 150), left + rng.randint(0, 150))
        m = int(rng.randint(0, 20))
        t = pu.truncate_box(box, crop, m)
        empty = t[2] <= t[0] or t[3] <= t[1]
        assert pu.box_out_of_workspace(box, crop, m) == empty
        if not empty:
            assert box[0] <= t[0] and box[1] <= t[1] and t[2] <= box[2] and t[3] <= box[3]
            assert t[1] - m >= crop[0] and t[0] - m >= crop[1]
            assert t[3] + m <= crop[2] and t[2] + m <= crop[3]


def test_box_arguments_are_checked():
    with pytest.raises(ValueError):
        pu.truncate_box((1, 2, 3), (0, 0, 10, 10))
    with pytest.raises(ValueError):
        pu.box_out_of_workspace((0, 0, 2 ** 40, 5), (0, 0, 10, 10))
    with pytest.raises(TypeError):
        pu.truncate_box(5, (0, 0, 10, 10))


def test_get_color_is_a_fixed_palette_without_black():
    colors = [pu.get_color(i) for i in range(20)]
    assert len(set(colors)) == 20
    for c in colors:
        assert isinstance(c, tuple) and len(c) == 3
        assert all(isinstance(v, int) and 0 <= v <= 255 for v in c)
        assert max(c) >= 128
    assert pu.get_color(20) == colors[0]
    assert pu.get_color(-1) == colors[19]
    assert pu.get_color(np.int64(3)) == colors[3]
    # usable as a blend colour
    blended = (0.7 * np.zeros(3) + 0.3 * np.array(pu.get_color(0))).astype(np.uint8)
    assert blended.tolist() == [int(0.3 * v) for v in colors[0]]


def test_drawing_helpers_draw_in_place():
    im = np.zeros((60, 80, 3), np.uint8)
    assert pu.show_box(im, (10, 15, 50, 40), (10, 200, 30), 1) is None
    assert im[15, 30].tolist() == [10, 200, 30]
    assert im[25, 30].tolist() == [0, 0, 0]
    before = im.copy()
    pu.show_box(im, np.array([5, 5, 20, 20, 0.9]))  # default colour, score column ignored
    assert (im != before).any()

    im2 = np.zeros((40, 60, 3), np.uint8)
    pu.show_order(im2, (5, 30), 7, (0, 0, 255))
    assert im2[10:31, 0:30, 2].any() and not im2[..., :2].any()
    pu.show_order(im2, np.array([30, 30]), 12)  # default colour
    assert im2[10:31, 30:, 0].any()

    frozen = np.zeros((10, 10, 3), np.uint8)
    frozen.setflags(write=False)
    with pytest.raises(ValueError):
        pu.show_box(frozen, (1, 1, 5, 5))


def test_box_mask_filter_is_the_mean_over_valid_samples():
    rng = np.random.RandomState(1)
    valid = (rng.rand(15, 21) > 0.4).astype(np.float64)
    values = rng.uniform(100, 900, valid.shape) * valid
    ss = 5
    # the box mean of the validity map (reflect-101 border, like OpenCV's blur)
    pad_v = np.pad(valid, ss // 2, mode="reflect")
    pad_x = np.pad(values, ss // 2, mode="reflect")
    win_n = np.zeros_like(values)
    win_s = np.zeros_like(values)
    for dr in range(ss):
        for dc in range(ss):
            win_n += pad_v[dr:dr + 15, dc:dc + 21]
            win_s += pad_x[dr:dr + 15, dc:dc + 21]
    mean_mk = win_n / ss ** 2
    expected = np.where(win_n > 0, win_s / np.maximum(win_n, 1), 0.0)
    keep = (values.copy(), mean_mk.copy())
    for ksize in ((ss, ss), [ss, ss], ss):
        out = pu.box_mask_filter(values, mean_mk, ksize)
        assert out.dtype == np.float64 and out.shape == values.shape
        np.testing.assert_allclose(out, expected, rtol=1e-9, atol=1e-9)
    np.testing.assert_array_equal(values, keep[0])
    np.testing.assert_array_equal(mean_mk, keep[1])
    with pytest.raises(ValueError):
        pu.box_mask_filter(values, mean_mk, (0, 3))
    with pytest.raises(ValueError):
        pu.box_mask_filter(values, mean_mk[:, :-1], (3, 3))


def test_calc_depth_mask_keeps_the_near_object():
    depth = np.full((30, 40), 900, np.uint16)
    depth[:, :24] = 700
    depth[5, 5] = 0  # missing on the object
    region = np.zeros((30, 40), bool)
    region[2:28, 2:38] = True
    depth_before = depth.copy()
    mask, (std, std_rat, num_lb) = pu.calc_depth_mask(depth, region, True)
    assert mask.dtype == np.uint8 and mask.shape == region.shape
    assert set(np.unique(mask)) <= {0, 255}
    assert (mask[2:28, 2:24] == 255).all()
    assert (mask[2:28, 24:38] == 0).all()
    assert (mask[~region] == 0).all()
    assert num_lb == 2 and isinstance(num_lb, int)
    assert std > 50 and std_rat == pytest.approx(std / depth[region & (depth > 0)].mean(), rel=1e-6)
    np.testing.assert_array_equal(depth, depth_before)

    # no valid depth: the region comes back whole
    mask, stats = pu.calc_depth_mask(np.zeros((30, 40), np.float32), region, False)
    assert (mask == region * 255).all() and stats == (0.0, 0.0, 0)


def _scene():
    gray = np.full((60, 80), 40, np.uint8)
    gray[:, 40:] = 200
    depth = np.full((60, 80), 500, np.uint16)
    depth[:, 40:] = 600
    return gray, depth


def test_mask_guided_matting_fills_holes_in_the_per_class_form():
    gray, depth = _scene()
    depth[20:30, 30:50] = 0
    before = depth.copy()
    # classes: "__background__" (no rows), then one object class
    boxes_list = [np.zeros((0, 5)), np.array([[110.0, 210.0, 170.0, 250.0, 0.9]])]
    masks_list = [[], [np.full((40, 60), 255, np.uint8)]]
    out = pu.mask_guided_matting(gray, depth, boxes_list, masks_list, (200, 100), 0.5, 1e-3)
    assert out.dtype == depth.dtype and out.shape == depth.shape
    assert not np.shares_memory(out, depth)
    np.testing.assert_array_equal(depth, before)
    hole = out[20:30, 30:50].astype(int)
    assert np.abs(hole[:, :10] - 500).max() <= 2 and np.abs(hole[:, 10:] - 600).max() <= 2
    outside = np.ones(depth.shape, bool)
    outside[10:50, 10:70] = False
    np.testing.assert_array_equal(out[outside], before[outside])


@pytest.mark.parametrize("boxes_list, masks_list, offset", [
    ([np.zeros((0, 5))], [[]], (0, 0)),                                  # no detections
    ([[]], [[]], (0, 0)),                                                # an empty list
    ([np.array([[10, 10, 50, 40, 0.3]])], [[]], (0, 0)),                 # below rpn_theta: mask not needed
    ([np.array([[500, 500, 540, 530, 0.9]])],
     [[np.full((30, 40), 255, np.uint8)]], (0, 0)),                      # box outside the crop
    ([np.array([[-50, 10, -10, 40, 0.9]])],
     [[np.full((30, 40), 255, np.uint8)]], (0, 0)),                      # left of the crop: no wrap
    ([np.array([[10, 10, 50, 40, 0.9]])],
     [[np.full((30, 40), 1, np.uint8) * 0]], (0, 0)),                    # empty mask
    ([np.array([[60, 40, 68, 48, 0.9]])],
     [[np.full((8, 8), 255, np.uint8)]], (0, 0)),                        # mask with no valid depth
])
def test_mask_guided_matting_edge_cases_change_nothing(boxes_list, masks_list, offset):
    gray, depth = _scene()
    depth[40:48, 60:68] = 0
    depth[20, 75] = 0
    out = pu.mask_guided_matting(gray, depth, boxes_list, masks_list, offset, 0.5, 1e-3)
    np.testing.assert_array_equal(out, depth)


def test_mask_guided_matting_takes_views_and_one_pixel_regions():
    gray, depth = _scene()
    depth3 = np.dstack([depth, depth, depth])
    depth3[30, 20, 0] = 530
    view = depth3[:, :, 0]  # channel 0 of a 3-channel depth: not contiguous
    boxes = [np.array([[20, 30, 21, 31, 0.9], [5, 5, 6, 6, 0.9]])]
    masks = [[np.full((1, 1), 255, np.uint8), np.full((1, 1), 255, np.uint8)]]
    out = pu.mask_guided_matting(gray, view, boxes, masks, (0, 0), 0.5, 0.0)
    assert out[30, 20] == 530 and out[5, 5] == 500
    assert out.shape == (60, 80) and out.dtype == np.uint16


def test_mask_guided_matting_argument_errors():
    gray, depth = _scene()
    with pytest.raises(ValueError):
        pu.mask_guided_matting(gray, depth, [np.array([[1, 2, 3, 4]])], [[]], (0, 0), 0.0, 1e-3)
    with pytest.raises(ValueError):  # a used row without its mask
        pu.mask_guided_matting(gray, depth, [np.array([[1, 2, 3, 4, 0.9]])], [[]], (0, 0), 0.5, 1e-3)
    with pytest.raises(ValueError):
        pu.mask_guided_matting(gray[:, :10], depth, [], [], (0, 0), 0.5, 1e-3)
    with pytest.raises(ValueError):
        pu.mask_guided_matting(gray, depth, [], [], (0, 0), 0.5, -1.0)


def test_rotate2D_is_the_shared_rotation():
    for pt, angle, center in [((3, 7), 30, (10, 10)), ((20, 3.5), -45, (12, 12)),
                              ((0, 0), 90, (5, 5))]:
        got = pu.rotate2D(pt, angle, center)
        assert got == tuple(toolkit.rotate2D(pt, angle, center))
        assert all(type(v) is int for v in got)
