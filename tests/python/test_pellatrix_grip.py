"""GRIP: construction and derived geometry, plate trimming, insertion depth,
score, workspace tests, output forms and surface measures, as the host sees
them."""
import math
import types

import numpy as np
import pytest

from zorvex.platform import velcor
from zorvex.utils.pellatrix import GRIP


def patch_with_minima(minima, rows=3, dtype=np.uint16):
    """A depth patch whose column minima are `minima` (row 0), the other rows
    farther away."""
    top = np.asarray(minima, dtype=np.int64)
    rest = [top + 100 * (r + 1) for r in range(rows - 1)]
    return np.vstack([top] + rest).astype(dtype)


def is_negative_zero(x):
    return x == 0 and math.copysign(1.0, x) < 0


# ---- construction ------------------------------------------------------------------

CONSTRUCTION = [
    # (kwargs, expected fields; floats compared approximately)
    (dict(pts=[(0, 0), (3, 4)]),
     dict(im_center=(1, 2), grip_w=5.0, angle=53.13010235415598, pts=((0, 0), (3, 4)),
          grip_depth=None, z=None)),
    (dict(pts=[(10, 20), (30, 20)]), dict(im_center=(20, 20), grip_w=20.0, angle=0.0)),
    (dict(pts=[(30, 20), (10, 20)]), dict(im_center=(20, 20), grip_w=20.0, angle=0.0)),
    (dict(pts=[(10, 10), (10, 30)]), dict(im_center=(10, 20), grip_w=20.0, angle=-89.9999997)),
    (dict(pts=[(10, 30), (10, 10)]), dict(im_center=(10, 20), grip_w=20.0, angle=89.9999997)),
    (dict(im_center=(50, 40), angle=30, grip_w=20),
     dict(im_center=(50, 40), angle=30, grip_w=20,
          pts=[(41.33974596215561, 35.0), (58.66025403784439, 45.0)], z=None)),
]


@pytest.mark.parametrize("kwargs,expected", CONSTRUCTION)
def test_construction_derives_missing_geometry(kwargs, expected):
    g = GRIP(**kwargs)
    for name, want in expected.items():
        got = getattr(g, name)
        if isinstance(want, float):
            assert got == pytest.approx(want, abs=1e-6), name
        elif name == "pts" and isinstance(want, list):
            assert isinstance(got, list) and len(got) == 2
            for p, q in zip(got, want):
                assert isinstance(p, tuple) and p == pytest.approx(q)
        else:
            assert got == want and type(got) is type(want), name


def test_grip_without_arguments_has_every_field_none_and_no_score():
    g = GRIP()
    for name in ("im_center", "angle", "grip_w", "grip_h", "pts", "grip_depth", "rgb",
                 "depth", "margin", "grip_w_max", "grip_deep_max", "arrays", "z"):
        assert getattr(g, name) is None, name
    g.refine()
    assert g.depth is None and g.margin is None
    assert not hasattr(g, "score")
    g.set_score(0.7)
    assert g.score == 0.7


def test_angle_from_points_keeps_the_sign_of_zero():
    assert is_negative_zero(GRIP(pts=[(10, 20), (30, 20)]).angle)
    assert not is_negative_zero(GRIP(pts=[(30, 20), (10, 20)]).angle)


def test_plate_points_give_back_the_pose_they_came_from():
    g = GRIP(im_center=(50, 40), angle=30, grip_w=20)
    back = GRIP(pts=g.pts)
    assert back.im_center == (50, 40)
    assert back.grip_w == pytest.approx(20, abs=1e-6)
    assert back.angle == pytest.approx(30, abs=1e-6)


def test_depth_patch_sets_size_centre_depth_and_plates():
    d = np.arange(60, dtype=np.uint16).reshape(5, 12)
    g = GRIP(im_center=(100, 80), angle=0, depth=d, grip_w=40)
    assert (g.grip_h, g.grip_w) == (5, 12)
    assert g.grip_depth == d[2, 6] and type(g.grip_depth) is int
    assert g.z == g.grip_depth
    assert g.pts == [(94.0, 80.0), (106.0, 80.0)]
    assert g.depth is d


def test_patch_with_centre_and_points_but_no_angle_derives_from_the_points():
    d = np.arange(15, dtype=np.uint16).reshape(3, 5)
    g = GRIP(im_center=(0, 0), pts=[(10, 20), (14, 23)], depth=d)
    assert g.im_center == (12, 21)
    assert g.grip_w == pytest.approx(5.0)
    assert g.angle == pytest.approx(math.degrees(math.atan(3 / 4)), abs=1e-5)
    assert (g.grip_h, g.grip_depth) == (3, d[1, 2])


def test_empty_patch_fails_construction():
    with pytest.raises(IndexError):
        GRIP(im_center=(5, 5), angle=0, depth=np.zeros((0, 4), np.uint16))


# ---- plate trimming ---------------------------------------------------------------

TRIMMING = [
    # (column minima, margin, kept columns [first, end), margin after)
    ([40, 55, 55, 30, 20, 20, 30, 50, 60, 45], 3, (1, 9), 3),   # L 1, R0 1
    ([40, 55, 55, 30, 20, 20, 30, 50, 45, 60], 3, (1, 10), 3),  # last column emptiest: R 0
    ([7] * 12, 5, (0, 12), 5),                                   # ties: L 0, R0 4 (outermost)
    ([7] * 20, 9, (0, 20), 9),
    ([9, 9, 3, 3, 3, 3, 3, 3, 9, 9], 2, (0, 10), 3),              # mirrored ties keep both ends
    ([1, 2, 3, 4, 5, 9, 1, 1] + [0] * 4 + [1, 9, 1, 1, 1, 1, 1, 1], 8, (5, 14), 3),  # L 5, R0 1
    ([1, 9, 1, 1, 1, 1, 1, 1] + [0] * 4 + [1, 1, 1, 1, 1, 1, 9, 1], 8, (1, 19), 7),  # L 1, R0 6
]


@pytest.mark.parametrize("minima,margin,kept,margin_after", TRIMMING)
def test_refine_keeps_the_freest_plate_columns(minima, margin, kept, margin_after):
    d = patch_with_minima(minima)
    g = GRIP(im_center=(100, 80), angle=0, depth=d, margin=margin)
    first, end = kept
    np.testing.assert_array_equal(g.depth, d[:, first:end])
    assert np.shares_memory(g.depth, d)  # a view of the caller's patch
    assert g.margin == margin_after
    assert (g.grip_h, g.grip_w) == (3, end - first)
    assert g.grip_depth == d[1, first + (end - first) // 2]


def test_proposal_form_whole_road():
    d = patch_with_minima([40, 55, 55, 30, 20, 20, 30, 50, 60, 45], rows=5)
    g = GRIP(im_center=(100, 80), angle=0, depth=d, margin=3, rgb=np.zeros((5, 10, 3), np.uint8))
    assert (g.grip_h, g.grip_w, g.margin) == (5, 8, 3)
    assert g.grip_depth == d[2, 5] and g.z == d[2, 5]
    assert g.pts == [(95.0, 80.0), (105.0, 80.0)]  # still the untrimmed span
    assert g.rgb.shape == (5, 10, 3)                  # colour is never trimmed
    g.shift(dx=0, dy=0)
    assert g.pts == [(96.0, 80.0), (104.0, 80.0)]


@pytest.mark.parametrize("width,margin", [(10, 0), (4, 3)])
def test_refine_refuses_a_margin_that_leaves_no_patch(width, margin):
    with pytest.raises(ValueError, match="margin"):
        GRIP(im_center=(0, 0), angle=0, depth=np.ones((3, width), np.uint16), margin=margin)


SHIFTS = [((20, 20), (5, -3), (25, 17)), ((20, 20), (0.5, 0), (20.5, 20)), ((1.5, 2), (1, 1), (2.5, 3))]


@pytest.mark.parametrize("centre,delta,moved", SHIFTS)
def test_shift_moves_centre_and_plates(centre, delta, moved):
    d = np.ones((3, 7), np.uint16)
    g = GRIP(im_center=centre, angle=90, depth=d)
    g.shift(*delta)
    assert g.im_center == moved and [type(v) for v in g.im_center] == [type(v) for v in moved]
    assert g.pts[0] == pytest.approx((moved[0], moved[1] - 3.5))
    assert g.pts[1] == pytest.approx((moved[0], moved[1] + 3.5))
    assert g.depth is d


# ---- insertion depth and score --------------------------------------------------------

def measured_grip(row, margin, grip_depth, grip_deep_max):
    g = GRIP(depth=np.array([row], np.uint16))
    g.margin, g.grip_depth, g.grip_deep_max = margin, grip_depth, grip_deep_max
    return g


ROW10 = [500, 900, 950, 980, 700, 700, 990, 960, 910, 400]
DEPTHS = [
    # (row, margin, grip_depth, grip_deep_max, possible depth, insertion depth)
    (ROW10, 4, 700, 150, 850, 150),
    (ROW10, 4, 700, 300, 900, 200),
    ([800, 820, 810, 500, 500, 500, 880, 850, 900], 3, 500, 1000, 800, 300),  # m 3: outer 3 each
    ([100, 900, 900, 900, 600, 900, 900, 900, 100], 5, 600, 1000, 900, 300),  # inner placement
    ([900, 900, 900, 600, 600, 600, 850, 850, 850], 3, 600, 1000, 850, 250),  # shallower side
    ([550, 550, 550, 600, 600, 600, 900, 900, 900], 3, 600, 100, 600, 0),     # nearer than centre
    ([990, 990, 990, 600, 600, 600, 990, 990, 990], 3, 600, 100, 700, 100),   # both beyond the limit
]


@pytest.mark.parametrize("row,margin,grip_depth,deep_max,possible,deep", DEPTHS)
def test_possible_and_insertion_depth(row, margin, grip_depth, deep_max, possible, deep):
    g = measured_grip(row, margin, grip_depth, deep_max)
    assert g.get_possible_depth() == possible and type(g.get_possible_depth()) is int
    assert g.get_grip_deep() == deep


class CentreBias:
    """A duck-typed workspace with a fixed centre bias that records its calls."""

    def __init__(self, bias=0.0, inside=(True, True), border=()):
        self.bias, self.inside, self.border, self.calls = bias, list(inside), list(border), []

    def center_bias(self, pt=None, pts=None):
        self.calls.append(("center_bias", pt, pts))
        return self.bias if pts is None else [self.bias] * len(pts)

    def contain_points(self, pts):
        self.calls.append(("contain_points", pts))
        return [self.inside.pop(0)]

    def get_bound_mask_pts(self):
        self.calls.append(("get_bound_mask_pts",))
        return self.border


def scored_grip():
    # insertion depth 10 = grip_deep_max / 32, centre depth 500 = depth_max / 2
    g = measured_grip([510, 510, 510, 500, 500, 500, 510, 510, 510], 3, None, 320)
    g.grip_depth = g.get_grip_depth()
    g.im_center = (4, 0)
    return g


EVALS = [
    # (score, workspace bias, depth_max, expected)
    (1, None, 1000, 0.25),
    (-0.7, None, 1000, 0.7 * 0.25),
    (1, 0.96875, 1000, 0.125),
    (1, 1.0, 1000, 0.0),
    (1, None, 500, 0.0),
    (1, None, 250, -0.5),
]


@pytest.mark.parametrize("score,bias,depth_max,expected", EVALS)
def test_eval(score, bias, depth_max, expected):
    g = scored_grip()
    ws = None if bias is None else CentreBias(bias)
    args = types.SimpleNamespace(depth_max=depth_max)
    assert g.eval(args, workspace=ws, score=score) == pytest.approx(expected, abs=1e-12)
    if ws is not None:
        assert ws.calls == [("center_bias", (4, 0), None)]


def test_eval_errors_name_what_is_missing():
    g = scored_grip()
    with pytest.raises(AttributeError):
        g.eval(types.SimpleNamespace())
    with pytest.raises(ValueError, match="depth_max"):
        g.eval(types.SimpleNamespace(depth_max=0))
    with pytest.raises(TypeError):
        GRIP(depth=np.ones((2, 9), np.uint16)).get_possible_depth()  # no margin


def test_eval_with_the_frame_workspace_uses_its_centre_bias():
    g = scored_grip()
    g.im_center = (10, 5)
    ws = velcor.WorkSpace(bbox=(0, 0, 40, 20))
    args = types.SimpleNamespace(depth_max=1000)
    want = 0.25 * (1 - ws.center_bias(pt=(10, 5))) ** 0.2
    assert g.eval(args, workspace=ws) == pytest.approx(want)


# ---- workspace tests, output forms and report -----------------------------------------

def test_in_workspace_asks_both_plates_in_order():
    g = GRIP(pts=[(10, 50), (30, 20)])
    ws = CentreBias(inside=(False, True))
    assert g.in_workspace(ws) is False
    assert [c[0] for c in ws.calls] == ["contain_points", "contain_points"]
    assert ws.calls[0][1] == [(10, 50)] and ws.calls[1][1] == [(30, 20)]
    assert GRIP(pts=[(1, 1), (2, 2)]).in_workspace(CentreBias(inside=(True, True))) is True


IN_WORKSPACE = [
    # (the two answers of contain_points, result): a logical and that hands
    # back one of the workspace's own truth values
    ((0, 1), 0),
    ((1, 2), 2),
    ((np.True_, np.False_), np.False_),
    ((np.False_, np.True_), np.False_),
]


@pytest.mark.parametrize("answers,expected", IN_WORKSPACE)
def test_in_workspace_returns_the_workspace_answer(answers, expected):
    ws = CentreBias(inside=answers)
    got = GRIP(pts=[(10, 50), (30, 20)]).in_workspace(ws)
    assert got == expected and type(got) is type(expected)
    assert len(ws.calls) == 2  # the second plate is asked even after a false first answer


PLATES = [(10, 50), (30, 20)]
BOUND = [
    # (plate points as the pose holds them, border points, result)
    (PLATES, [], False),
    (PLATES, [(30, 20)], True),
    (PLATES, [(10, 50), (0, 0)], True),
    (PLATES, [(10.5, 50)], False),
    ([[10, 50], [30, 20]], [(10, 50)], False),  # a list point equals no tuple point
    ([[10, 50], [30, 20]], [[30, 20]], True),
]


@pytest.mark.parametrize("pts,border,expected", BOUND)
def test_on_workspace_bound(pts, border, expected):
    ws = CentreBias(border=border)
    g = GRIP(pts=PLATES)
    g.pts = pts
    assert g.on_workspace_bound(ws) is expected
    assert ws.calls == [("get_bound_mask_pts",)]


def test_workspace_tests_with_the_frame_workspace():
    ws = velcor.WorkSpace(bbox=(0, 0, 20, 10))
    inside = GRIP(pts=[(2, 2), (5, 5)])
    half_out = GRIP(pts=[(2, 2), (25, 5)])
    on_border = GRIP(pts=[(0, 3), (5, 5)])
    assert inside.in_workspace(ws) is True and half_out.in_workspace(ws) is False
    assert on_border.on_workspace_bound(ws) is True and inside.on_workspace_bound(ws) is False


def test_output_forms():
    assert GRIP(pts=[(10, 50), (30, 20)]).get_topleft() == (20, 10)
    g = GRIP(im_center=(100, 50), angle=0, grip_w=20, grip_h=6)
    assert g.get_rect() == [(90.0, 47.0), (110.0, 47.0), (110.0, 53.0), (90.0, 53.0)]
    d = patch_with_minima([510, 510, 510, 500, 500, 500, 510, 510, 510])
    g = GRIP(im_center=(7, 8), angle=15, depth=d, margin=3, grip_deep_max=50)
    pose = g.getpose()
    assert pose[2] is g.depth
    assert pose[:2] == (7, 8) and pose[3:] == (g.get_grip_deep(), g.grip_w, g.grip_h, 15)


REPORTS = [
    # (workspace, plate points as the pose holds them, report line)
    (None, [(3, 4), (5, 6)], "120.45\t700\t15\tunknown\tunknown"),
    (CentreBias(0.25, border=[]), [(3, 4), (5, 6)], "120.45\t700\t15\tinside\t0.25"),
    (CentreBias(np.float64(0.5), border=[(5, 6)]), [(3, 4), (5, 6)], "120.45\t700\t15\ton_bound\t0.5"),
    (CentreBias(0.5, border=[(5, 6)]), [[3, 4], [5, 6]], "120.45\t700\t15\tinside\t0.5"),
]


@pytest.mark.parametrize("ws,pts,line", REPORTS)
def test_print_info(capsys, ws, pts, line):
    g = measured_grip([715, 715, 715, 700, 700, 700, 715, 715, 715], 3, 700, 100)
    g.im_center, g.pts = (120.9, 45), pts
    g.print_info(ws)
    assert capsys.readouterr().out == "center\tDepth\tDeep\tLocal\tcenter_bias\n" + line + "\n"
    if ws is not None:  # the centre bias is asked at the pose's own centre
        assert ws.calls[-1][:2] == ("center_bias", g.im_center) and ws.calls[-1][1] is g.im_center


def test_print_info_reports_a_plate_on_the_border(capsys):
    g = measured_grip([715, 715, 715, 700, 700, 700, 715, 715, 715], 3, 700, 100)
    g.im_center, g.pts = (120, 45), [(3, 4), (5, 6)]
    g.print_info(CentreBias(0.5, border=[(5, 6)]))
    assert capsys.readouterr().out.splitlines()[1].split("\t")[3:] == ["on_bound", "0.5"]


def test_print_info_leaves_the_header_alone_when_the_line_fails(capsys):
    g = GRIP(im_center=(1, 2))
    with pytest.raises(TypeError):
        g.print_info()
    assert capsys.readouterr().out == "center\tDepth\tDeep\tLocal\tcenter_bias\n"


# ---- surface and direction measures ----------------------------------------------------

def test_surface_line_of_a_patch_with_constant_rows_runs_along_the_rows():
    g = GRIP(depth=np.full((6, 9), 300, np.uint16))
    assert g.get_surface_norm() == pytest.approx([0, 1, 0], abs=1e-9)
    assert g.get_xy_anlge() == pytest.approx(89.9999943, abs=1e-6)
    assert g.get_xy_grip_angle() == pytest.approx(0, abs=1e-9)
    assert g.get_approach_angle() == pytest.approx(0, abs=1e-9)


def test_surface_line_follows_the_nearest_point_of_each_row():
    d = np.full((7, 7), 900, np.uint16)
    for r in range(7):
        d[r, r] = 400  # the nearest point walks the diagonal
    g = GRIP(depth=d)
    assert g.get_surface_norm(s=1) == pytest.approx(np.array([1, 1, 0]) / math.sqrt(2))
    # the angles read the line of the default 5 x 5 filtered patch
    x, y, z = g.get_surface_norm()
    assert g.get_xy_grip_angle() == pytest.approx(math.degrees(math.atan(-x / (y + 1e-7))))
    assert g.get_xy_anlge() == pytest.approx(math.degrees(math.atan(y / (x + 1e-7))))
    assert g.get_approach_angle() == pytest.approx(math.degrees(math.atan(z / (math.hypot(x, y) + 1e-7))))
    first, second = g.get_grip_direct(), g.get_grip_direct()
    assert first is not second
    assert first[0] == pytest.approx(-x) and first[1:] == pytest.approx([y, z])


def test_approach_angle_of_a_surface_leaving_the_image_plane():
    rows = np.arange(8)[:, None] * 2 + 500  # depth grows by 2 per row, flat along columns
    g = GRIP(depth=np.repeat(rows, 6, axis=1).astype(np.uint16))
    assert g.get_approach_angle() == pytest.approx(math.degrees(math.atan(2)), abs=1e-4)


def test_force_is_the_weaker_plate():
    cols = np.concatenate([np.arange(5) * 2, [50, 50], np.arange(5)[::-1] * 1]) + 500.0
    g = GRIP(depth=np.tile(cols, (4, 1)))
    g.margin = 5
    assert abs(g.get_left_norm()[0]) == pytest.approx(2 / math.sqrt(5))
    assert abs(g.get_right_norm()[0]) == pytest.approx(1 / math.sqrt(2))
    assert g.force() == pytest.approx(1 / math.sqrt(2))


EFFECT = [
    # (patch rows, expected) with margin 3, grip_depth 600, grip_deep_max 100
    ([[590, 590, 590, 600, 600, 600, 590, 590, 590]], 0.0),  # nothing reachable
    ([[700, 700, 700, 590, 600, 600, 700, 700, 700]] * 3, 100 / (100 + 1e-6)),
    ([[700, 700, 700, 590, 600, 600, 700, 700, 700],
      [700, 700, 700, 650, 650, 650, 700, 700, 700]], (100 + 50) / 2 / (100 + 1e-6)),
]


@pytest.mark.parametrize("rows,expected", EFFECT)
def test_effect_surface_rat(rows, expected):
    g = GRIP(depth=np.array(rows, np.uint16))
    g.margin, g.grip_depth, g.grip_deep_max = 3, 600, 100
    assert g.get_effect_surface_rat() == pytest.approx(expected)


def test_depth_grad_prints_both_fits(capsys):
    GRIP(depth=np.full((5, 9), 300, np.uint16)).get_depth_grad()
    assert capsys.readouterr().out == "[]\n[]\n"  # flat everywhere: no ring, empty fits


def test_depth_grad_prints_the_fits_as_the_array_utilities_give_them(capsys):
    d = np.full((15, 30), 900, np.uint16)
    d[3:12, 4:26] = 500  # a plateau: a ring on both sides of the middle column
    GRIP(depth=d).get_depth_grad()
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2
    fit = velcor.ArrayUtils().piecewise_linear_regress(X=np.arange(5.0), Y=np.arange(5.0))[0]
    for line in lines:
        values = np.array(line.strip("[]").split(), float)
        assert values.size == 5 and str(values.astype(fit.dtype)) == line


# ---- host view and copies ---------------------------------------------------------------

def test_fields_are_plain_attributes_the_host_may_overwrite():
    g = GRIP(im_center=[3, 4], angle=0, grip_w=2)
    centre = g.im_center
    assert centre == [3, 4] and g.im_center is centre  # kept as handed in
    g.im_center = (10, 10)
    g.get_pts()
    assert g.pts == [(9.0, 10.0), (11.0, 10.0)]
    g.set_score(np.float32(0.5))
    assert type(g.score) is np.float32
    image, patches = np.zeros((4, 4, 3), np.uint8), [np.ones((32, 32, 3), np.uint8)]
    g = GRIP(rgb=image, arrays=patches)
    assert g.rgb is image and g.arrays is patches
    g.arrays = None
    assert g.arrays is None


def nested_types(v):
    if isinstance(v, (list, tuple)):
        return type(v), [nested_types(x) for x in v]
    return type(v)


REPLACED = [
    # (constructor arguments, operation, field, value the host then sees): the
    # pose hands out a new object, never the one it held before
    (dict(im_center=[12, 21], pts=[(10, 20), (14, 23)]), None, "im_center", (12, 21)),
    (dict(pts=([0, 0], [3, 4])), None, "pts", ((0, 0), (3, 4))),
    (dict(im_center=[3, 4], angle=0, grip_w=2), lambda g: g.shift(dx=0, dy=0), "im_center", (3, 4)),
    (dict(im_center=(3, 4), angle=0, grip_w=2), lambda g: g.get_pts(), "pts", [(2.0, 4.0), (4.0, 4.0)]),
    (dict(im_center=(3, 4), angle=0, grip_w=2), lambda g: g.infer(), "pts", [(2.0, 4.0), (4.0, 4.0)]),
    # trimming that keeps every column still gives a new view of the patch
    (dict(im_center=(0, 0), angle=0, margin=3,
          depth=np.array([[9, 1, 1, 1, 1, 1, 1, 1, 9]], np.uint16)), None, "depth",
     np.array([[9, 1, 1, 1, 1, 1, 1, 1, 9]], np.uint16)),
]


@pytest.mark.parametrize("kwargs,operation,field,want", REPLACED)
def test_replaced_fields_are_new_host_objects(kwargs, operation, field, want):
    g = GRIP(**kwargs)
    before = getattr(g, field)
    if operation is not None:
        operation(g)
    got = getattr(g, field)
    assert got is not kwargs.get(field)
    if operation is not None:
        assert got is not before
    if isinstance(want, np.ndarray):
        np.testing.assert_array_equal(got, want)
        assert np.shares_memory(got, kwargs[field])
    else:
        assert got == want and nested_types(got) == nested_types(want)


def test_pickled_grip_keeps_its_fields():
    import pickle
    d = patch_with_minima([40, 55, 55, 30, 20, 20, 30, 50, 60, 45])
    g = GRIP(im_center=(100, 80), angle=0, depth=d, margin=3, grip_deep_max=30)
    g.set_score(0.4)
    back = pickle.loads(pickle.dumps(g))
    for name in ("im_center", "angle", "grip_w", "grip_h", "pts", "grip_depth", "margin", "z", "score"):
        assert getattr(back, name) == getattr(g, name)
    np.testing.assert_array_equal(back.depth, g.depth)
    assert back.get_grip_deep() == g.get_grip_deep()
