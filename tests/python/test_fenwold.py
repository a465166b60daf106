"""Depth-variance suction detector: flatness map, pickup rules and the per-frame road."""
import io
import math
import os
import contextlib

import numpy as np
import pytest

from conftest import scene_detections
from zorvex.platform import scenes
from zorvex.processing import fenwold


def params(**over):
    p = dict(crop_rect=[0, 0, 480, 640], crop_im=False, depth_matting=False, rpn_theta=0.5,
             depth_matting_eps=0.01, scale_depth=False, scale=1.0, nb_radius=5, max_avg_height=4.0,
             erode_size=5, show_rpn_mask=True, show_bbox=True, show_order=True, max_bg_rate=0.5,
             min_depth=300, max_depth=1500, check_depth=True, show_removed_bbox=True,
             small_obj_size=100, check_size=True, check_prob=True, surf_avg_prob_threshold=0.3,
             surf_prob_threshold=0.5, center_prior=True, suction_d_sigma=40.0,
             show_norm_vector=True, show_score=True, show_depth=True)
    p.update(over)
    return p


def detector(**over):
    d = fenwold.SuctionDetector()
    d.load_params(params(**over))
    return d


def plane(rows, cols, p, q, r):
    y, x = np.mgrid[0:rows, 0:cols].astype(float)
    return p * x + q * y + r


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A working folder with results/ inside and ../results beside it."""
    run = tmp_path / "run"
    (run / "results").mkdir(parents=True)
    (tmp_path / "results").mkdir()
    monkeypatch.chdir(run)
    return run


# ---- parameter set and calling forms -------------------------------------------------

def test_parameter_set_is_the_callers_mapping():
    d = fenwold.SuctionDetector()
    with pytest.raises(AttributeError, match="args"):
        d.calc_depth_var(np.full((8, 8), 700.0))
    first, second = params(), params()
    d.load_params(first)
    d.__int__(second)
    assert d.args is second
    second["max_avg_height"] = 1e-9  # seen by the next call: any roughness gives 0
    rough = np.full((12, 12), 700.0)
    rough[::2, ::2] = 720
    prob, _, _ = d.calc_depth_var(rough)
    assert prob.max() == 0.0


def test_a_detector_without_its_parameter_set_fails_where_it_first_reads_it(workdir):
    d = fenwold.SuctionDetector()
    with pytest.raises(ValueError):  # the input is checked before the parameter set is read
        d.calc_depth_var(np.zeros((4, 4, 3)))
    im = np.zeros((30, 40, 3), np.uint8)
    out = io.StringIO()
    with contextlib.redirect_stdout(out), pytest.raises(AttributeError, match="args"):
        d.find_suction_pose({"im": im, "depth": np.full((30, 40), 800, np.uint16)}, {"boxes": [], "masks": []}, [])
    # The inputs are written and the banner printed before the workspace is read.
    assert out.getvalue() == "---------------------------->>>>>>>>>> Find Suction Pose\n"
    assert os.path.exists("results/in.png") and os.path.exists("results/depth.png")
    assert not hasattr(d, "crop_rect")


def test_calc_depth_var_scale_binding():
    d = detector()
    z = plane(20, 30, 0.5, -0.25, 800)
    pos = d.calc_depth_var_scale(z, 1, 3)
    kw = d.calc_depth_var_scale(nb_radius=3, depth_crop=z, scale=1)
    other = fenwold.SuctionDetector()  # no parameter set: nothing of the object is used
    for a, b, c in zip(pos, kw, other.calc_depth_var_scale(z, 1, 3)):
        np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(a, c)
    assert [a.shape for a in pos] == [(20, 30)] * 3
    with pytest.raises(TypeError, match=r"calc_depth_var_scale\(\) takes exactly 4 positional arguments \(3 given\)"):
        d.calc_depth_var_scale(z, 1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'radius'"):
        d.calc_depth_var_scale(z, 1, 3, radius=3)
    with pytest.raises(ValueError):
        d.calc_depth_var_scale(np.zeros((4, 4, 3)), 1, 3)


# ---- flatness ----------------------------------------------------------------------

@pytest.mark.parametrize("p,q,holes", [(0, 0, 0), (1.5, -0.75, 0), (6.0, 2.5, 0), (1.5, -0.75, 0.3), (0, 0, 0.3)])
def test_flat_surfaces_of_any_tilt_have_probability_one(p, q, holes):
    z = plane(60, 80, p, q, 900)
    rng = np.random.default_rng(4)
    z[rng.random(z.shape) < holes] = 0
    prob, a, b = detector(max_avg_height=2.0).calc_depth_var(z)
    inner = (slice(8, -8), slice(8, -8))
    np.testing.assert_allclose(prob[inner], 1.0, atol=1e-6)
    np.testing.assert_allclose(a[inner], p, atol=1e-6)
    np.testing.assert_allclose(b[inner], q, atol=1e-6)


def test_one_missing_sample_does_not_tilt_a_flat_surface():
    z = np.full((40, 40), 800.0)
    z[20, 20] = 0
    _, a, b = detector().calc_depth_var(z)
    assert np.abs(a).max() < 1e-9 and np.abs(b).max() < 1e-9


def test_probability_falls_linearly_with_the_residual_deviation():
    rng = np.random.default_rng(1)
    z = plane(40, 50, 0.3, 0.2, 700) + rng.normal(0, 2.0, (40, 50))
    var, _, _ = detector().calc_depth_var_scale(z, 1.0, 5)
    std = math.sqrt(var[20, 25])
    assert std > 0.5
    for m, want in [(4 * std, 0.75), (std, 0.0), (std / 2, 0.0), (1e9, 1.0 - std / 1e9)]:
        prob, _, _ = detector(max_avg_height=m).calc_depth_var(z)
        assert prob[20, 25] == pytest.approx(want, abs=1e-9)
        assert prob.min() >= 0 and prob.max() <= 1
    with pytest.raises(ValueError, match="max_avg_height"):
        detector(max_avg_height=0).calc_depth_var(z)


def test_window_without_depth_is_not_flat():
    z = np.zeros((30, 30))
    z[:, :10] = 800
    prob, a, b = detector(nb_radius=3).calc_depth_var(z)
    assert prob[15, 5] == 1.0
    assert prob[15, 25] == 0.0 and a[15, 25] == 0.0 and b[15, 25] == 0.0


def test_huge_window_radius_neither_hangs_nor_eats_memory():
    z = plane(120, 160, 0.5, 0.25, 600)
    prob, a, _ = detector(nb_radius=1e6).calc_depth_var(z)
    assert np.isfinite(a).all() and prob.shape == (120, 160)


def test_debug_images(workdir):
    z = np.full((10, 12), 1000.0)
    z[0, 0] = 1234.7
    z[0, 1] = 70000.0  # beyond 16 bits: saturates, never wraps
    d = detector(scale_depth=True, dp_scl_prm=[500, 1500, 0, 255])
    d.calc_depth_var(z)
    import cv2
    crop = cv2.imread("results/depth_crop.png", cv2.IMREAD_UNCHANGED)
    assert crop.dtype == np.uint16 and crop[0, 0] == 1234 and crop[0, 1] == 65535
    scl = cv2.imread("results/depth_scl.png", cv2.IMREAD_UNCHANGED)
    assert scl[5, 5] == 127 and scl[0, 1] == 255  # 70000 maps far above 255
    assert os.path.exists("results/var_depth.png") and os.path.exists("results/prob_map.png")
    low = detector(scale_depth=True, dp_scl_prm=[500, 1500, 0, 255])
    low.calc_depth_var(np.full((6, 6), 100.0))  # maps below 0
    assert cv2.imread("results/depth_scl.png", cv2.IMREAD_UNCHANGED).max() == 0


def test_scale_depth_does_not_change_results_and_missing_folder_is_harmless(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # no results/ here
    rng = np.random.default_rng(2)
    z = plane(30, 30, 1, 0, 700) + rng.normal(0, 1, (30, 30))
    plain = detector(scale_depth=False).calc_depth_var(z)
    scaled = detector(scale_depth=True, dp_scl_prm=[500, 1500, 0, 255]).calc_depth_var(z)
    for x, y in zip(plain, scaled):
        np.testing.assert_array_equal(x, y)
    assert not os.path.exists("results")


# ---- pickup point and validity --------------------------------------------------------

def loc_of(pixels):
    rows = np.array([p[0] for p in pixels], dtype=np.int64)
    cols = np.array([p[1] for p in pixels], dtype=np.int64)
    return rows, cols


def test_pickup_search_rules():
    prob = np.zeros((20, 20))
    depth = np.full((20, 20), 800, dtype=np.uint16)
    prob[5, 5] = prob[5, 9] = 0.9  # a tie: the first listed wins
    prob[10, 10] = 0.6
    d = detector(center_prior=False, check_depth=True)
    pixels = [(5, 9), (5, 5), (10, 10)]
    assert d.find_suction_loc(prob, depth, loc_of(pixels)) == (5, 9)
    assert d.find_suction_loc(prob, depth, loc_of(pixels[1:])) == (5, 5)
    depth[5, 5] = depth[5, 9] = 200  # out of range: skipped
    assert d.find_suction_loc(prob, depth, loc_of(pixels)) == (10, 10)
    depth[10, 10] = 1500  # the range ends count as inside
    assert d.find_suction_loc(prob, depth, loc_of(pixels)) == (10, 10)
    depth[10, 10] = 1501  # all out of range: the first listed pixel
    assert d.find_suction_loc(prob, depth, loc_of(pixels)) == (5, 9)
    # The centre prior: the centroid is truncated, weight exp(-d / sigma).
    prob2 = np.zeros((30, 30))
    prob2[10, 10], prob2[10, 20] = 0.5, 0.9
    pts = [(10, 10), (10, 11), (11, 10), (10, 20)]  # centroid (10.25, 12.75) -> (10, 12)
    near = detector(center_prior=True, suction_d_sigma=2.0)
    assert near.find_suction_loc(prob2, np.full((30, 30), 800), loc_of(pts)) == (10, 10)
    far = detector(center_prior=True, suction_d_sigma=100.0)
    assert far.find_suction_loc(prob2, np.full((30, 30), 800), loc_of(pts)) == (10, 20)
    with pytest.raises(IndexError):
        d.find_suction_loc(prob, depth, loc_of([(-1, 3)]))  # never wraps


def square(r0, c0, n):
    return [(r, c) for r in range(r0, r0 + n) for c in range(c0, c0 + n)]


@pytest.mark.parametrize("case,over,prob_value,depth_value,region,eroded,want", [
    ("valid", {}, 0.9, 800, square(2, 2, 12), square(4, 4, 8), None),
    ("too small", {"small_obj_size": 145}, 0.9, 800, square(2, 2, 12), square(4, 4, 8),
     "Detected region size: 144 >> removed"),
    ("exactly small_obj_size", {"small_obj_size": 144}, 0.9, 800, square(2, 2, 12), square(4, 4, 8), None),
    ("size check off", {"small_obj_size": 1000, "check_size": False}, 0.9, 800, square(2, 2, 12),
     square(4, 4, 8), None),
    ("empty after erosion", {"check_size": False}, 0.9, 800, square(2, 2, 3), [],
     "0 size after erosion >> removed"),
    ("low average", {"surf_avg_prob_threshold": 0.95}, 0.9, 800, square(2, 2, 12), square(4, 4, 8),
     "Avg probability: 0.90 >> removed"),
    ("average equal to the threshold", {"surf_avg_prob_threshold": 0.5, "surf_prob_threshold": 0.5},
     0.5, 800, square(2, 2, 12), square(4, 4, 8), None),
    ("low at the point", {"surf_avg_prob_threshold": 0.1, "surf_prob_threshold": 0.95}, 0.9, 800,
     square(2, 2, 12), square(4, 4, 8), "Probability at pickup point: 0.90 >> removed"),
    ("probability checks off", {"surf_avg_prob_threshold": 0.99, "surf_prob_threshold": 0.99,
                                "check_prob": False}, 0.9, 800, square(2, 2, 12), square(4, 4, 8), None),
    ("too near", {}, 0.9, 299, square(2, 2, 12), square(4, 4, 8), "depth at pickup point: 299 >> removed"),
    ("no depth: average undefined, passes", {"check_depth": False}, 0.9, 3, square(2, 2, 12),
     square(4, 4, 8), None),
])
def test_region_validity(case, over, prob_value, depth_value, region, eroded, want):
    prob = np.full((20, 20), prob_value)
    depth = np.full((20, 20), depth_value, dtype=np.uint16)
    d = detector(center_prior=False, **over)
    point, msg = d.find_valid_suction(depth, prob, loc_of(region), loc_of(eroded) if eroded else
                                      (np.zeros(0, np.int64), np.zeros(0, np.int64)))
    if want is None:
        assert msg == "" and point == (4, 4)
    else:
        assert point is None and msg == want


def test_surface_normal_and_score_rounding_in_results():
    """Normals of the slopes at the pickup point; scores rounded half to even."""
    z = plane(60, 80, 0.5, -0.25, 800)  # exact plane: probability 1 everywhere
    mask = np.zeros((20, 20), np.uint8)
    mask[:, :] = 255
    boxes = [np.array([[30, 20, 50, 40, 0.9]])]
    im = np.full((60, 80, 3), 128, np.uint8)
    d = detector(crop_rect=[0, 0, 60, 80], erode_size=3)
    with contextlib.redirect_stdout(io.StringIO()):
        res = d.find_suction_pose({"im": im, "depth": z}, {"boxes": boxes, "masks": [[mask]]}, ["obj"])
    scores, points, normals = res["params"]
    assert scores == [1.0]
    n = 1.0 / math.sqrt(0.25 + 0.0625 + 1)
    np.testing.assert_allclose(normals[0], (0.5 * n, -0.25 * n, -n), rtol=1e-9)
    assert 30 <= points[0][0] < 50 and 20 <= points[0][1] < 40


def test_region_is_where_the_mask_holds_255_in_any_element_type():
    z = plane(60, 80, 0.0, 0.0, 800)
    mask = np.full((20, 50), 255, np.uint16)
    mask[:, 15:] = 511  # not 255: outside the region, however a cast to 8 bits would clip it
    boxes = [np.array([[20, 20, 70, 40, 0.9]])]
    im = np.full((60, 80, 3), 128, np.uint8)
    d = detector(crop_rect=[0, 0, 60, 80], erode_size=3, small_obj_size=10)
    with contextlib.redirect_stdout(io.StringIO()):
        res = d.find_suction_pose({"im": im, "depth": z}, {"boxes": boxes, "masks": [[mask]]}, ["obj"])
    (x, y), = res["params"][1]
    assert 20 <= x < 35 and 20 <= y < 40


# ---- the per-frame road on a generated scene -------------------------------------------

BOXES = [dict(kind="box", x=-110, y=30, yaw=20, size=(70, 60, 50)),
         dict(kind="box", x=90, y=-60, yaw=-30, size=(80, 55, 35)),
         dict(kind="box", x=60, y=120, yaw=45, size=(60, 60, 60))]


def detections_of(scene):
    boxes, masks = scene_detections(scene)
    return {"boxes": boxes, "masks": masks}


def true_normal(scene, obj, row, col):
    """The unit normal of the object's top face in (column, row, depth) terms."""
    nx, ny, nz, d = scene["table_plane"]
    cam = scene["camera"]
    A, B = nx / cam["fx"], ny / cam["fy"]
    C = nz - A * cam["cx"] - B * cam["cy"]
    D = d - obj["height"]
    s = A * col + B * row + C
    a, b = -D * A / s ** 2, -D * B / s ** 2
    return np.array([a, b, -1.0]) / math.sqrt(a * a + b * b + 1)


def test_one_suction_point_per_box_top_with_its_normal(workdir):
    scene = scenes.make_scene(seed=2, objects=BOXES, depth_noise=1.0, holes=5)
    d = detector(crop_im=True, crop_rect=[20, 20, 460, 620])
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        res = d.find_suction_pose({"im": scene["color"], "depth": scene["depth"]}, detections_of(scene),
                                  ["__background__", "box"])
    lines = out.getvalue().splitlines()
    assert lines[0] == "---------------------------->>>>>>>>>> Find Suction Pose"
    assert lines[-1].startswith("Runtime: ") and lines[-1].endswith(" s")
    scores, points, normals = res["params"]
    assert len(points) == len(BOXES)
    for obj, (x, y), n, s in zip(scene["objects"], points, normals, scores):
        assert scene["labels"][y, x] == obj["id"]
        t = true_normal(scene, obj, y, x)
        angle = math.degrees(math.acos(min(1.0, float(np.dot(n, t)))))
        assert angle < 5, (obj["id"], angle)
        assert 0.5 <= s <= 1.0
    assert d.crop_rect == [20, 20, 460, 620]
    assert res["prob_map"].shape == (480, 640) and (res["prob_map"][:20] == 0).all()
    assert not np.array_equal(res["im"], scene["color"])
    for f in ["in.png", "depth.png", "suction_out.png", "prob_map_o.png", "prob_map.png"]:
        assert os.path.exists(os.path.join("results", f)), f
    assert os.path.exists("../results/depth_crop.png")


def test_frame_gates_print_their_lines(workdir):
    scene = scenes.make_scene(seed=2, objects=BOXES, depth_noise=1.0)
    dets = detections_of(scene)
    dets["boxes"][1][0, 4] = 0.499  # below rpn_theta 0.5
    dets["masks"][1][1] = np.zeros_like(dets["masks"][1][1])  # no pixel: background share 1
    d = detector(crop_im=False, crop_rect="ignored", surf_prob_threshold=1.01, surf_avg_prob_threshold=0.0)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        res = d.find_suction_pose({"im": scene["color"], "depth": scene["depth"]}, dets,
                                  ["__background__", "box"], "name")
    lines = out.getvalue().splitlines()[1:-1]
    assert lines[0] == "Reg 0: rpn score: 0.50 >> removed"
    assert lines[1] == "Reg 1: Ratio of bg pixels out of range: 1.00>> removed"
    assert lines[2].startswith("Reg 2: Probability at pickup point: ") and lines[2].endswith(" >> removed")
    assert res["params"] == ([], [], [])
    assert d.crop_rect == (0, 0, 480, 640)


def test_a_score_that_is_not_a_number_keeps_its_row_in_place(workdir):
    scene = scenes.make_scene(seed=2, objects=BOXES, depth_noise=1.0)
    dets = detections_of(scene)
    dets["boxes"][1][0, 4] = np.nan  # passes the score gate (no comparison holds)
    dets["boxes"][1][1, 4] = 0.2
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        res = detector().find_suction_pose({"im": scene["color"], "depth": scene["depth"]}, dets,
                                           ["__background__", "box"])
    assert out.getvalue().splitlines()[1:-1] == ["Reg 1: rpn score: 0.20 >> removed"]
    (x0, y0), (x2, y2) = res["params"][1]
    assert scene["labels"][y0, x0] == scene["objects"][0]["id"]
    assert scene["labels"][y2, x2] == scene["objects"][2]["id"]


@pytest.mark.parametrize("hole", [0.0, np.nan, np.inf, -np.inf])
def test_missing_depth_of_any_kind_is_never_the_pickup_point(hole):
    """Holes marked 0, NaN or an infinity are all missing depth: the same point."""
    z = np.full((60, 80), 800.0)
    z[25:35, 35:45] = hole
    mask = np.full((40, 40), 255, np.uint8)
    boxes = [np.array([[20, 10, 60, 50, 0.9]])]
    im = np.full((60, 80, 3), 128, np.uint8)
    d = detector(crop_rect=[0, 0, 60, 80], small_obj_size=10)
    with contextlib.redirect_stdout(io.StringIO()):
        res = d.find_suction_pose({"im": im, "depth": z}, {"boxes": boxes, "masks": [[mask]]}, ["obj"])
    (x, y), = res["params"][1]
    assert (x, y) == (39, 24) and z[y, x] == 800
    # the pickup rules on their own: the flattest pixel lies in the hole and is passed over
    prob = np.zeros((60, 80))
    prob[30, 40], prob[10, 10] = 1.0, 0.5
    assert d.find_suction_loc(prob, z, loc_of([(10, 10), (30, 40)])) == (10, 10)
    assert d.find_valid_suction(z, prob, loc_of(square(25, 35, 10)), loc_of([(30, 40)])) == (
        None, "depth at pickup point: %s >> removed" % ("0" if hole == 0 else repr(hole)))


@pytest.mark.parametrize("hole", [0.0, np.nan, np.inf, -np.inf])
def test_missing_depth_of_any_kind_stays_out_of_the_region_shares(hole):
    """A region 60% lost to holes: the holes are no background samples and
    add nothing to the average flatness, whatever marks them."""
    z = np.full((60, 80), 800.0)
    z[10:50, 20:44] = hole
    mask = np.full((40, 40), 255, np.uint8)
    boxes = [np.array([[20, 10, 60, 50, 0.9]])]
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        res = detector(crop_rect=[0, 0, 60, 80], small_obj_size=10).find_suction_pose(
            {"im": np.full((60, 80, 3), 128, np.uint8), "depth": z}, {"boxes": boxes, "masks": [[mask]]}, ["obj"])
    assert "removed" not in out.getvalue()
    (x, y), = res["params"][1]
    assert x >= 44 and z[y, x] == 800


@pytest.mark.parametrize("call", ["find_suction_pose", "calc_depth_var"])
@pytest.mark.parametrize("shape", [(0, 0), (0, 640), (480, 0)])
def test_frames_without_a_pixel_are_refused_by_name(call, shape):
    d = detector()
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        if call == "calc_depth_var":
            d.calc_depth_var(np.zeros(shape, np.uint16))
        else:
            d.find_suction_pose({"im": np.zeros(shape + (3,), np.uint8), "depth": np.zeros(shape, np.uint16)},
                                {"boxes": [], "masks": []}, [])
    name = "depth" if call == "calc_depth_var" else "im"
    assert str(e.value) == "%s holds no pixel (%d x %d)" % ((name,) + shape)


@pytest.mark.parametrize("mask", [np.full((60, 40), 255, np.uint8),  # transposed
                                  np.full((2000, 2000), 255, np.uint8),
                                  np.full((40, 59), 255, np.uint8)])
def test_a_mask_of_another_size_than_its_box_is_refused(mask):
    z = np.full((60, 80), 800.0)
    boxes = [np.zeros((0, 5)), np.array([[20, 10, 80, 50, 0.9]])]  # 40 rows x 60 columns
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        detector(crop_rect=[0, 0, 60, 80]).find_suction_pose(
            {"im": np.full((60, 80, 3), 128, np.uint8), "depth": z}, {"boxes": boxes, "masks": [[], [mask]]},
            ["__background__", "obj"])
    assert str(e.value) == ("mask 0 of class 'obj' is %d x %d (rows x columns) where its box is 40 x 60: "
                            "a detection mask must have its box's size" % mask.shape)


def test_a_region_without_a_mask_pixel_is_passed_over():
    # an empty mask is no region to search, not an error; the next region still counts
    z = np.full((60, 80), 800.0)
    boxes = [np.zeros((0, 5)), np.array([[20, 10, 80, 50, 0.9], [20, 10, 80, 50, 0.9]])]
    masks = [[], [np.zeros((0, 0), np.uint8), np.full((40, 60), 255, np.uint8)]]
    with contextlib.redirect_stdout(io.StringIO()):
        res = detector(crop_rect=[0, 0, 60, 80]).find_suction_pose(
            {"im": np.full((60, 80, 3), 128, np.uint8), "depth": z}, {"boxes": boxes, "masks": masks},
            ["__background__", "obj"])
    assert len(res["params"][1]) == 1


def test_workspace_outside_the_frame_is_clamped_and_an_empty_one_refused(workdir):
    scene = scenes.make_scene(seed=2, objects=BOXES)
    dets = detections_of(scene)
    with contextlib.redirect_stdout(io.StringIO()):
        res = detector(crop_im=True, crop_rect=[-50, -50, 900, 900]).find_suction_pose(
            {"im": scene["color"], "depth": scene["depth"]}, dets, ["__background__", "box"])
        assert len(res["params"][1]) == len(BOXES)
        rect = np.array([20, 20, 460, 620])  # an array serves as well as a list
        d = detector(crop_im=True, crop_rect=rect, scale_depth=True, dp_scl_prm=np.array([500, 1500, 0, 255]))
        res = d.find_suction_pose({"im": scene["color"], "depth": scene["depth"]}, dets, ["__background__", "box"])
        assert d.crop_rect is rect and len(res["params"][1]) == len(BOXES)
        assert (res["prob_map"][:20] == 0).all() and res["prob_map"][20:460, 20:620].max() > 0.5
        with pytest.raises(ValueError, match="crop_rect"):
            detector(crop_im=True, crop_rect=[500, 0, 600, 640]).find_suction_pose(
                {"im": scene["color"], "depth": scene["depth"]}, dets, ["__background__", "box"])


def test_huge_erosion_kernel_is_quick_and_empties_the_region(workdir):
    scene = scenes.make_scene(seed=2, objects=BOXES)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        res = detector(erode_size=10 ** 6).find_suction_pose(
            {"im": scene["color"], "depth": scene["depth"]}, detections_of(scene), ["__background__", "box"])
    assert res["params"] == ([], [], [])
    assert out.getvalue().count("0 size after erosion >> removed") == len(BOXES)
    with pytest.raises(ValueError, match="erode_size"):
        with contextlib.redirect_stdout(io.StringIO()):
            detector(erode_size=0).find_suction_pose(
                {"im": scene["color"], "depth": scene["depth"]}, detections_of(scene), ["__background__", "box"])


def test_matting_and_three_channel_depth(workdir):
    import cv2
    scene = scenes.make_scene(seed=2, objects=BOXES, depth_noise=1.0, holes=20)
    depth3 = np.dstack([scene["depth"], np.zeros_like(scene["depth"]), np.zeros_like(scene["depth"])])
    with contextlib.redirect_stdout(io.StringIO()):
        plain = detector().find_suction_pose({"im": scene["color"], "depth": depth3}, detections_of(scene),
                                             ["__background__", "box"])
        flat2d = detector().find_suction_pose({"im": scene["color"], "depth": scene["depth"]},
                                              detections_of(scene), ["__background__", "box"])
        matted = detector(depth_matting=True, depth_matting_eps=0.01).find_suction_pose(
            {"im": scene["color"], "depth": scene["depth"]}, detections_of(scene), ["__background__", "box"])
    assert cv2.imread("results/depth.png", cv2.IMREAD_UNCHANGED).ndim == 2  # the last call's input
    assert plain["params"] == flat2d["params"]  # channel 0 is the depth
    assert len(matted["params"][1]) == len(BOXES)
    # Matting fills the holes inside the regions: the refined crop differs from the plain one.
    refined = cv2.imread("../results/depth_crop.png", cv2.IMREAD_UNCHANGED)
    inside = scene["labels"] > 0
    assert (refined[inside] > 0).all() and (scene["depth"][inside] == 0).any()


# ---- a host's replacement of a method the others call ----------------------------------

FORCED = (45, 55)  # (row, column) every replacement below steers the pickup point to


def var_with_one_flat_pixel(depth_crop):
    var = np.full(depth_crop.shape, 100.0)
    var[FORCED] = 0.0
    return var, np.zeros(depth_crop.shape), np.zeros(depth_crop.shape)


REPLACEMENTS = {
    "calc_depth_var_scale": lambda self, depth_crop, scale, nb_radius: var_with_one_flat_pixel(depth_crop),
    "calc_depth_var": lambda self, depth: ((var_with_one_flat_pixel(depth)[0] == 0).astype(float),
                                           np.zeros(depth.shape), np.zeros(depth.shape)),
    "find_suction_loc": lambda self, prob_map, depth, loc: FORCED,
    "find_valid_suction": lambda self, depth, prob_map, loc1, loc1_erode: (FORCED, ""),
}


@pytest.mark.parametrize("where", ["subclass", "object"])
@pytest.mark.parametrize("method", list(REPLACEMENTS))
def test_a_replaced_method_is_called_and_its_result_used(method, where):
    calls = []

    def replacement(self, *args):
        calls.append(args)
        return REPLACEMENTS[method](self, *args)

    if where == "subclass":
        d = type("Host", (fenwold.SuctionDetector,), {method: replacement})()
    else:
        d = fenwold.SuctionDetector()
        setattr(d, method, replacement.__get__(d))
    d.load_params(params(crop_rect=[0, 0, 60, 80], small_obj_size=10, check_prob=False, erode_size=3))
    z = np.full((60, 80), 800, np.uint16)
    im = np.full((60, 80, 3), 128, np.uint8)
    dets = {"boxes": [np.array([[30, 20, 70, 55, 0.9]])], "masks": [[np.full((35, 40), 255, np.uint8)]]}
    with contextlib.redirect_stdout(io.StringIO()):
        res = d.find_suction_pose({"im": im, "depth": z}, dets, ["obj"])
    assert res["params"][1] == [FORCED[::-1]]
    (args,) = calls
    if method == "calc_depth_var_scale":  # the crop as doubles, then the two numbers as the set holds them
        assert args[0].dtype == np.float64 and args[0].shape == (60, 80) and args[1:] == (1.0, 5)
        assert type(args[2]) is int
    elif method == "calc_depth_var":
        assert args[0].shape == (60, 80) and (args[0] == 800).all()
    else:  # the pixel lists as (rows, columns) on the frame grid, the eroded region for the pickup search
        rows, cols = args[-1]
        assert (rows.min(), rows.max(), cols.min(), cols.max(), len(rows)) == (20, 54, 30, 69, 35 * 40)
    if method in ("calc_depth_var_scale", "find_suction_loc"):
        # the method that calls it directly hears the replacement as well
        prob = np.zeros((60, 80))
        prob[FORCED] = 1.0
        if method == "calc_depth_var_scale":
            np.testing.assert_array_equal(d.calc_depth_var(z)[0], prob)
        else:
            loc = loc_of(square(20, 30, 35))
            assert d.find_valid_suction(z, prob, loc, loc) == (FORCED, "")
        assert len(calls) == 2
