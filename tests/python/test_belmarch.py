"""Combined grasp detector: argument binding, the INI settings and the combined road."""
import configparser
import contextlib
import io
import os
import shutil

import numpy as np
import pytest

from conftest import scene_detections as detections
from zorvex.platform import scenes
from zorvex.processing import belmarch

BOXES = [dict(kind="box", x=-110, y=30, yaw=20, size=(70, 60, 50)),
         dict(kind="box", x=90, y=-60, yaw=-30, size=(80, 55, 35)),
         dict(kind="box", x=60, y=120, yaw=45, size=(60, 60, 60))]
CLASSES = ["__background__", "box"]


@pytest.fixture(scope="module")
def scene():
    return scenes.make_scene(seed=2, objects=BOXES, depth_noise=1.0, holes=5)


@pytest.fixture
def layout(tmp_path, monkeypatch, source_dir):
    """run/ (the working folder, with results/), processing/test.cfg and results/ beside it."""
    (tmp_path / "run" / "results").mkdir(parents=True)
    (tmp_path / "results").mkdir()
    (tmp_path / "processing").mkdir()
    cfg = tmp_path / "processing" / "test.cfg"
    shutil.copy(os.path.join(source_dir, "data", "samples", "processing", "test.cfg"), cfg)
    monkeypatch.chdir(tmp_path / "run")
    return cfg


def edit(cfg, section, option, value):
    """Sets (or with value None removes) one option of the settings file."""
    p = configparser.ConfigParser(interpolation=None)
    p.read(cfg)
    if value is None:
        p.remove_option(section, option)
    else:
        p.set(section, option, value)
    with open(cfg, "w") as f:
        p.write(f)


def run(scene, **kw):
    boxes, masks = detections(scene)
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        res = belmarch.find_grasp_pose(scene["color"], scene["depth"], boxes, masks, CLASSES, **kw)
    return res, out.getvalue().splitlines()


# ---- argument binding ------------------------------------------------------------------

def test_argument_binding(layout, scene):
    boxes, masks = detections(scene)
    a = (scene["color"], scene["depth"], boxes, masks, CLASSES)
    names = ["org_im", "depth", "boxes_list", "masks_list", "classes"]
    f = belmarch.find_grasp_pose
    with contextlib.redirect_stdout(io.StringIO()):
        ok = [f(*a), f(*a[:4], classes=CLASSES), f(**dict(reversed(list(zip(names, a)))))]
    for im, prob in ok:
        np.testing.assert_array_equal(im, ok[0][0])
        np.testing.assert_array_equal(prob, ok[0][1])
    msg = "find_grasp_pose() takes exactly 5 positional arguments (%d given)"
    cases = [
        ((), {}, msg % 0),
        (a + (1,), {}, msg % 6),
        (a + (1,), {"classes": CLASSES}, msg % 6),
        (a[:2], {"boxes_list": boxes, "classes": CLASSES}, msg % 3),
        ((), {"depth": 1, "boxes_list": 1, "masks_list": 1, "classes": 1}, msg % 0),
        (a[:4], {"mode": 1}, msg % 4),
        (a, {"depth": 1}, "find_grasp_pose() got multiple values for keyword argument 'depth'"),
        ((), dict(zip(names, a), mode=1), "find_grasp_pose() got an unexpected keyword argument 'mode'"),
    ]
    out = io.StringIO()
    for args, kwargs, text in cases:
        with contextlib.redirect_stdout(out), pytest.raises(TypeError) as e:
            f(*args, **kwargs)
        assert str(e.value) == text
    assert out.getvalue() == ""  # refused before any work


# ---- settings --------------------------------------------------------------------------

def test_combined_road_on_a_generated_scene(layout, scene):
    color = scene["color"].copy()
    (im, prob), lines = run(scene)
    assert lines[0] == "---------------------------->>>>>>>>>> Find Grap Pose"
    assert lines[-1].startswith("Runtime: ")
    np.testing.assert_array_equal(scene["color"], color)  # the caller's image is not drawn on
    assert im.shape == color.shape and prob.shape == (480, 640) and prob.dtype == np.float64
    assert (prob[:40] == 0).all() and prob[40:460, 60:600].max() > 0.5  # crop_rect 40, 60, 460, 600
    # Every box gets its red grip line and the suction cross: red pixels on each object.
    red = (im[:, :, 2] == 255) & (im[:, :, 1] == 0) & (im[:, :, 0] == 0)
    for o in scene["objects"]:
        x1, y1, x2, y2 = o["box"]
        assert red[y1:y2, x1:x2].sum() > 20, o["id"]
    for f in ["results/in.png", "results/depth.png", "results/grasp_out.png", "../results/depth_crop.png",
              "results/prob_map.png"]:
        assert os.path.exists(f), f


@pytest.mark.parametrize("option,value", [
    ("bool_crop_im", "off"), ("bool_crop_im", "No"), ("bool_crop_im", "0"), ("bool_crop_im", "FALSE")])
def test_truth_words_and_the_whole_image(layout, scene, option, value):
    edit(layout, "preprocess", option, value)
    edit(layout, "preprocess", "crop_rect", "1, 2, 3, 4.5x")  # still parsed: an error
    with pytest.raises(ValueError):
        run(scene)
    edit(layout, "preprocess", "crop_rect", "  7 ,8,  9 ,10  ")
    (im, prob), _ = run(scene)
    assert prob[5, 5] > 0  # the whole image, whatever crop_rect holds
    assert (im[0, :, 2] == 255).all()  # the red frame on the border


@pytest.mark.parametrize("text", ["10, 20, 300, 400.5", "10, 20, 300, 400,", "10, 20, , 400", "a, b, c, d"])
def test_crop_rect_needs_decimal_integers(layout, scene, text):
    edit(layout, "preprocess", "crop_rect", text)
    with pytest.raises(ValueError):
        run(scene)


def test_crop_rect_with_blanks_and_outside_the_frame(layout, scene):
    edit(layout, "preprocess", "crop_rect", "  -30 ,  -40 , 900 , 1000 ")
    (_, prob), _ = run(scene)  # clamped to the frame
    assert prob[0, 0] > 0 and prob.shape == (480, 640)
    edit(layout, "preprocess", "crop_rect", "10, 20, 300")
    with pytest.raises(IndexError):
        run(scene)
    edit(layout, "preprocess", "crop_rect", "600, 0, 700, 640")
    with pytest.raises(ValueError, match="crop_rect"):
        run(scene)


def test_missing_file_section_and_option(layout, scene):
    edit(layout, "disp", "bool_show_depth", None)
    with pytest.raises(configparser.NoOptionError) as e:
        run(scene)
    assert (e.value.option, e.value.section) == ("bool_show_depth", "disp")
    # A settings file that is gone, or a folder in its place, is skipped as
    # configparser skips a file it cannot read; the first section is then missing.
    os.remove(layout)
    for unreadable in (None, "folder"):
        if unreadable == "folder":
            os.mkdir(layout)
        for written in ("results/in.png", "results/depth.png"):
            if os.path.exists(written):
                os.remove(written)
        out = io.StringIO()
        with contextlib.redirect_stdout(out), pytest.raises(configparser.NoSectionError) as e:
            boxes, masks = detections(scene)
            belmarch.find_grasp_pose(scene["color"], scene["depth"], boxes, masks, CLASSES)
        assert e.value.section == "preprocess" and str(e.value) == "No section: 'preprocess'", unreadable
        assert out.getvalue() == "---------------------------->>>>>>>>>> Find Grap Pose\n"
        assert os.path.exists("results/in.png") and os.path.exists("results/depth.png")


def test_typed_reads_follow_configparser(layout, scene):
    edit(layout, "constrain", "max_depth", "1_500")  # int() takes underscores
    edit(layout, "maskrcnn", "rpn_theta", " 5e-1 ")
    run(scene)
    edit(layout, "constrain", "max_depth", "1500.0")
    with pytest.raises(ValueError, match="invalid literal for int"):
        run(scene)
    edit(layout, "constrain", "max_depth", "1500")
    edit(layout, "disp", "bool_show_bbox", "maybe")
    with pytest.raises(ValueError, match="Not a boolean: maybe"):
        run(scene)


def test_optional_settings_and_reading_on_every_call(layout, scene):
    (_, prob1), _ = run(scene)
    edit(layout, "suction", "max_avg_height", "1e-6")  # any roughness now gives 0
    (_, prob2), _ = run(scene)
    assert prob2.max() < prob1.max()
    # The file without any optional option still works, with the defaults.
    p = configparser.ConfigParser(interpolation=None)
    p.read(layout)
    required = {"preprocess": ["bool_crop_im", "crop_rect", "bool_depth_matting", "depth_matting_eps"],
                "maskrcnn": ["rpn_theta", "mask_theta"],
                "constrain": ["bool_check_depth", "max_depth", "min_depth", "max_bg_rate"],
                "grip": ["grip_w_margin"], "suction": ["erode_size"], "disp": list(p["disp"].keys())}
    for section in p.sections():
        for option in list(p[section].keys()):
            if option not in required[section]:
                p.remove_option(section, option)
    with open(layout, "w") as f:
        p.write(f)
    (im, prob3), _ = run(scene)
    np.testing.assert_allclose(prob3, prob1)  # the shipped values are the defaults


def test_boxes_that_clip_empty_and_depth_windows_at_the_crop_edge(layout, scene):
    # A box inside the workspace but within the margin of its edge: it passes
    # the workspace gate and clips to nothing with the margin; it is skipped.
    edit(layout, "preprocess", "crop_rect", "0, 0, 480, 640")
    edit(layout, "grip", "grip_w_margin", "30")
    boxes, masks = detections(scene)
    edge = np.array([[2, 2, 20, 20, 0.9]])
    boxes = [boxes[0], np.vstack([boxes[1], edge])]
    masks = [[], masks[1] + [np.full((18, 18), 255, np.uint8)]]
    with contextlib.redirect_stdout(io.StringIO()):
        im, prob = belmarch.find_grasp_pose(scene["color"], scene["depth"], boxes, masks, CLASSES)
    assert im.shape == (480, 640, 3)
    # A huge margin clips every box away: nothing found, nothing fails.
    edit(layout, "grip", "grip_w_margin", "100000")
    with contextlib.redirect_stdout(io.StringIO()):
        belmarch.find_grasp_pose(scene["color"], scene["depth"], boxes, masks, CLASSES)


@pytest.mark.parametrize("scores,empty,want", [
    ({0: 0.2}, 1, ["Reg 0: rpn score: 0.20 >> removed", "Reg 1: Ratio of bg pixels out of range: 1.00>> removed"]),
    # a score that is not a number passes the gate: its row keeps its place and the next keep their numbers
    ({0: float("nan"), 1: 0.2}, 2,
     ["Reg 1: rpn score: 0.20 >> removed", "Reg 2: Ratio of bg pixels out of range: 1.00>> removed"]),
])
def test_score_and_background_messages(layout, scene, scores, empty, want):
    boxes, masks = detections(scene)
    for row, score in scores.items():
        boxes[1][row, 4] = score
    masks[1][empty] = np.zeros_like(masks[1][empty])
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        belmarch.find_grasp_pose(scene["color"], scene["depth"], boxes, masks, CLASSES)
    lines = out.getvalue().splitlines()
    assert lines[1:-1] == want


@pytest.mark.parametrize("option", ["grip_h", "close_size"])
def test_huge_grip_windows_neither_hang_nor_exhaust_memory(layout, scene, option):
    """Plate windows and closing kernels far beyond the region are cut to it."""
    import resource
    edit(layout, "grip", option, "100000000")
    with open("/proc/self/status") as f:
        size_kb = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (size_kb * 1024 + (2 << 30), hard))  # 2 GiB of headroom
    try:
        (im, prob), _ = run(scene)
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    assert im.shape == (480, 640, 3) and prob.max() > 0.5


def test_each_call_sets_up_its_own_detectors_from_the_module_classes(layout, scene, monkeypatch):
    from zorvex.processing import fenwold, morvik
    (im0, prob0), _ = run(scene)
    made, searched = [], []

    class Suction(fenwold.SuctionDetector):
        def __int__(self, args):
            made.append(("suction", args))
            super().__int__(args)

        def find_valid_suction(self, depth, prob_map, loc1, loc1_erode):
            searched.append(len(loc1[0]))
            return super().find_valid_suction(depth, prob_map, loc1, loc1_erode)

    class Grip(morvik.GripDetector):
        def __int__(self, args):
            made.append(("grip", args))
            super().__int__(args)

        def find_grip_loc(self, in_mask, depth_margin, ind):
            return None, None, in_mask  # no grip anywhere

    monkeypatch.setattr(belmarch, "SuctionDetector", Suction)
    monkeypatch.setattr(belmarch, "GripDetector", Grip)
    for _ in range(2):
        (im, prob), _ = run(scene)
    # Two new detectors per call, the grip detector first, sharing one parameter set.
    assert [k for k, _ in made] == ["grip", "suction"] * 2
    assert made[0][1] is made[1][1] and made[0][1] is not made[2][1]
    args = made[0][1]
    assert args["crop_rect"] == (40, 60, 460, 600) and args["rpn_theta"] == 0.5 and args["show_bbox"] is True
    assert len(searched) == 2 * len(BOXES) and min(searched) > 0
    np.testing.assert_array_equal(prob, prob0)
    # Without grips the red lines are gone: fewer pure red pixels than before.
    red = lambda a: ((a[:, :, 2] == 255) & (a[:, :, 1] == 0) & (a[:, :, 0] == 0)).sum()
    assert red(im) < red(im0)

    class Broken(morvik.GripDetector):
        def __init__(self):
            raise RuntimeError("no detector today")

    monkeypatch.setattr(belmarch, "GripDetector", Broken)
    with pytest.raises(RuntimeError, match="no detector today"):
        run(scene)


@pytest.mark.parametrize("shape", [(0, 0), (0, 640), (480, 0)])
def test_frames_without_a_pixel_are_refused_by_name(layout, shape):
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        belmarch.find_grasp_pose(np.zeros(shape + (3,), np.uint8), np.zeros(shape, np.uint16), [], [], [])
    assert str(e.value) == "org_im holds no pixel (%d x %d)" % shape


@pytest.mark.parametrize("other", [lambda m: m.T, lambda m: np.full((2000, 2000), 255, np.uint8)],
                         ids=["transposed", "another frame's"])
def test_a_mask_of_another_size_than_its_box_is_refused(layout, scene, other):
    boxes, masks = detections(scene)
    box = masks[1][0].shape
    masks[1][0] = other(masks[1][0])
    assert masks[1][0].shape != box
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        belmarch.find_grasp_pose(scene["color"], scene["depth"], boxes, masks, CLASSES)
    assert str(e.value) == ("mask 0 of class 'box' is %d x %d (rows x columns) where its box is %d x %d: "
                            "a detection mask must have its box's size" % (masks[1][0].shape + box))


def first_pixel(loc):
    return int(loc[0][0]), int(loc[1][0])


# method replaced on the call's suction detector -> (replacement, what it leaves in the result)
SUCTION_REPLACEMENTS = {
    "calc_depth_var_scale": (lambda self, depth_crop, scale, nb_radius:
                             (np.ones(depth_crop.shape), np.zeros(depth_crop.shape), np.zeros(depth_crop.shape)),
                             "prob 0.75"),  # 1 - sqrt(1) / max_avg_height 4
    "calc_depth_var": (lambda self, depth: (np.full(depth.shape, 0.25), np.zeros(depth.shape), np.zeros(depth.shape)),
                       "prob 0.25"),
    # the last listed pixel of the flattest ones (the library's own takes the first, weighted to the centre)
    "find_suction_loc": (lambda self, prob_map, depth, loc:
                         first_pixel([i[prob_map[loc] >= prob_map[loc].max() - 0.1][::-1] for i in loc]), "cross"),
    "find_valid_suction": (lambda self, depth, prob_map, loc1, loc1_erode: (first_pixel(loc1_erode), ""), "cross"),
}


@pytest.mark.parametrize("method", list(SUCTION_REPLACEMENTS))
def test_the_suction_detectors_replaced_methods_are_called_and_used(layout, scene, monkeypatch, method):
    from zorvex.processing import fenwold
    for option in ("bool_show_norm_vector", "bool_show_score", "bool_show_depth"):
        edit(layout, "disp", option, "false")  # the pickup cross alone marks the point
    (im0, prob0), _ = run(scene)
    replacement, left = SUCTION_REPLACEMENTS[method]
    calls = []

    def recorded(self, *args):
        calls.append(replacement(self, *args))
        return calls[-1]

    monkeypatch.setattr(belmarch, "SuctionDetector", type("Host", (fenwold.SuctionDetector,), {method: recorded}))
    (im, prob), _ = run(scene)
    top, left_col, bottom, right = 40, 60, 460, 600  # the workspace of the settings file
    if left.startswith("prob"):
        assert len(calls) == 1
        assert (prob[top:bottom, left_col:right] == float(left.split()[1])).all() and prob.sum() != prob0.sum()
    else:
        assert len(calls) == len(BOXES)
        red = lambda a, p: tuple(a[p]) == (0, 0, 255)
        for given in calls:
            point = given if method == "find_suction_loc" else given[0]
            assert red(im, point) and not red(im0, point), point
