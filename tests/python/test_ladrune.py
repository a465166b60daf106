"""The selecting multi-pose grip detector through its host module: the class,
argument binding, the region search, the candidate collection, the choice of
one grip and the per-frame road."""
import os

import numpy as np
import pytest

from region_helpers import Recording, host_steps, replaced
from zorvex.platform import proc_utils, scenes, toolkit
from zorvex.processing import ladrune, quensa

PARAMS = dict(
    show_steps=False, min_size=100, max_size=100000, check_size=True, close_size=1, angle_step=100,
    npose=2, grip_h=15, dy=100, grip_w_min=5, grip_w_max=30, marker_size=5, marker_thick=1,
    center_prior=False, grip_d_sigma=50.0, grip_w_margin=3, crop_rect=(0, 0, 120, 160), crop_im=True,
    rpn_theta=0.5, line_thick=1, classes=["__background__", "object"], show_mask=False, text_scale=0.5,
    text_thick=1, nb_radius=1, top_n=5)

RED, GREEN, MAGENTA = (0, 0, 255), (0, 255, 0), (255, 0, 255)


def params(**changes):
    p = dict(PARAMS)
    p.update(changes)
    return p


def detector(**changes):
    d = ladrune.GripDetector()
    d.load_params(params(**changes))
    return d


def upright_box():
    """Rows 10..49, columns 10..25 of a 60 x 40 mask: at angle 0 gaps of 16
    on rows 16..43; no other angle of a 100-degree step keeps a grip row."""
    m = np.zeros((60, 40), np.uint8)
    m[10:50, 10:26] = 255
    return m


def test_class_and_module():
    assert ladrune.GripDetector.__bases__ == (object,)
    own = [k for k in vars(ladrune.GripDetector) if not k.startswith("__") or k == "__int__"]
    assert own == ["__int__", "load_params", "find_grip_loc", "find_grip_pose_candidates", "select_pose",
                   "find_grip_pose"]
    for name in ("box_out_of_workspace", "truncate_box", "get_color", "rotate2D"):
        assert getattr(ladrune, name) is getattr(proc_utils, name)
    assert ladrune.rotate is toolkit.rotate_mask
    d = ladrune.GripDetector()
    assert not hasattr(d, "args")
    for name in ("load_params", "__int__"):
        cfg = params()
        assert getattr(d, name)(cfg) is None and d.args is cfg
        assert getattr(d, name)(args=cfg) is None and d.args is cfg


ARGUMENT_ERRORS = [
    (lambda d, m: d.load_params(), "load_params() takes exactly 2 positional arguments (1 given)"),
    (lambda d, m: d.__int__(1, 2), "__int__() takes exactly 2 positional arguments (3 given)"),
    (lambda d, m: d.find_grip_loc(m, 0), "find_grip_loc() takes exactly 4 positional arguments (3 given)"),
    (lambda d, m: d.find_grip_loc(m, ind=0), "find_grip_loc() takes exactly 4 positional arguments (3 given)"),
    (lambda d, m: d.find_grip_loc(m, box_org=(0, 0)),
     "find_grip_loc() takes exactly 4 positional arguments (2 given)"),
    (lambda d, m: d.find_grip_loc(m, 0, (0, 0), in_mask=m),
     "find_grip_loc() got multiple values for keyword argument 'in_mask'"),
    (lambda d, m: d.find_grip_pose_candidates(m, {}, x=1),
     "find_grip_pose_candidates() got an unexpected keyword argument 'x'"),
    (lambda d, m: d.load_params(m, **{"args\0": 1}), "load_params() got an unexpected keyword argument 'args\0'"),
    (lambda d, m: d.load_params(m, **{"\udc80": 1}), "load_params() got an unexpected keyword argument '\udc80'"),
    (lambda d, m: d.select_pose([]), "select_pose() takes at least 4 positional arguments (2 given)"),
    (lambda d, m: d.select_pose(1, 2, 3, 4, 5), "select_pose() takes at most 5 positional arguments (6 given)"),
    (lambda d, m: d.find_grip_pose({}), "find_grip_pose() takes at least 3 positional arguments (2 given)"),
    (lambda d, m: d.find_grip_pose({}, {}, "a", "b"),
     "find_grip_pose() takes at most 4 positional arguments (5 given)"),
]


@pytest.mark.parametrize("call, text", ARGUMENT_ERRORS)
def test_argument_errors(call, text, capsys):
    with pytest.raises(TypeError) as e:
        call(detector(), upright_box())
    assert str(e.value) == text
    assert capsys.readouterr().out == ""


def test_find_grip_loc_results():
    d = detector()
    m = upright_box()
    before = m.copy()
    calls = [d.find_grip_loc(m, 0, (50, 110)), d.find_grip_loc(box_org=(50, 110), ind=0, in_mask=m),
             ladrune.GripDetector.find_grip_loc(d, m, 0, (50, 110))]
    for poses, rects, plats, mask in calls:
        assert mask is m
        # slot 0 ends on row 43, slot 1 on row 17; the box origin is added to every point
        assert poses == [(128, 93, 20, 15, 0), (128, 67, 20, 15, 0)]
        assert all(type(v) is int for p in poses for v in p)
        assert rects[0] == [(86, 118), (100, 118), (100, 138), (86, 138)]
        assert plats == [[(93, 118), (93, 138)], [(67, 118), (67, 138)]]
    assert np.array_equal(m, before)
    # a box origin given as reals keeps its fraction: the coordinates it moves are reals
    poses, rects, plats, _ = d.find_grip_loc(m, 0, (50.5, np.int32(110)))
    assert poses[0] == (128, 93.5, 20, 15, 0) and type(poses[0][0]) is int
    assert rects[0][0] == (86.5, 118) and plats[1] == [(67.5, 118), (67.5, 138)]
    # grip_h as the set holds it, real angles from a real step
    d.args.update(grip_h=15.0, angle_step=100.0)
    pose = d.find_grip_loc(m, 0, (0, 0))[0][0]
    assert type(pose[3]) is float and type(pose[4]) is float
    # any text of the host may name the region (it only names step images)
    assert d.find_grip_loc(m, "\udc80", (0, 0))[:3] == d.find_grip_loc(m, 0, (0, 0))[:3]
    d.args.update(grip_w_max=10)
    failed = d.find_grip_loc(m, 0, (0, 0))
    assert failed[:3] == (None, None, None) and failed[3] is m


def test_step_images_and_messages(tmp_path, capsys):
    steps = tmp_path / "steps"
    steps.mkdir()
    d = detector(show_steps=True, out_steps=str(steps))
    d.find_grip_loc(upright_box(), 3, (0, 0))
    assert capsys.readouterr().out == ""
    names = set(os.listdir(steps))
    assert {"3_in_mask.png", "3_org_mask.png", "3_optimal_mask_color.png", "3_0.00_mask_color.png"} <= names
    for a in ("0.00", "100.00", "200.00"):
        assert {"3_%s_bound.png" % a, "3_%s_bound_erode.png" % a} <= names
    # angles without a grip row write no colour image
    assert "3_100.00_mask_color.png" not in names
    d.args["min_size"] = 641
    assert d.find_grip_loc(upright_box(), 4, (0, 0))[0] is None
    assert capsys.readouterr().out == "Detected region size: 640 >> removed\n"
    assert sorted(n for n in os.listdir(steps) if n.startswith("4_")) == ["4_in_mask.png"]
    d.args.update(min_size=100, grip_w_max=10)
    d.find_grip_loc(upright_box(), 5, (0, 0))
    assert capsys.readouterr().out == "Cannot find grip pose\n"
    # without show_steps neither out_steps nor the folder is needed
    d = detector()
    assert "out_steps" not in d.args
    assert d.find_grip_loc(upright_box(), 0, (0, 0))[0] is not None
    d = detector(show_steps=True)
    with pytest.raises(KeyError, match="out_steps"):
        d.find_grip_loc(upright_box(), 0, (0, 0))


@pytest.mark.parametrize("key, value", [("npose", 0), ("dy", 0), ("grip_h", 0), ("close_size", 0),
                                        ("angle_step", 0), ("top_n", -1), ("nb_radius", -2),
                                        # beyond 64 bits
                                        ("npose", 10**20), ("dy", -10**30), ("top_n", -10**30)])
def test_settings_that_would_break_name_their_key(key, value):
    h, w, dets = frame_and_detections()
    d = detector(classes=CLASSES, **{key: value})
    with pytest.raises(ValueError, match=key):
        d.find_grip_pose({"im": np.zeros((h, w, 3), np.uint8)}, dets)


# ---- the candidate collection ------------------------------------------------------------------

H, W = 120, 160


# Only a pixel of exactly 255 marks the region, whatever the mask's element
# type: a value that would saturate or round to 255 is background.
MASK_VALUES = [(np.uint16, 255, True), (np.uint16, 1000, False), (np.float64, 255.0, True),
               (np.float64, 255.4, False), (np.float32, 254.6, False), (np.int64, 255, True),
               (np.int64, 256, False)]


def both_detectors(**changes):
    sel = detector(**changes)
    crop = quensa.GripDetector(args=params(**changes))
    sel.crop_rect = crop.crop_rect = (0, 0, 120, 160)
    return sel, crop


@pytest.mark.parametrize("dtype, value, region_found", MASK_VALUES)
def test_only_pixels_of_255_count_in_masks_of_any_type(dtype, value, region_found):
    mask = np.where(upright_box() == 255, value, 0).astype(dtype)
    for d in both_detectors():
        poses = d.find_grip_loc(mask, 0, (0, 0))[0]
        assert (poses is not None) == region_found, type(d)
    dets = {"boxes": [np.zeros((0, 5)), np.array([[20, 30, 60, 90, 0.9]])], "masks": [[], [mask]]}
    im = np.full((120, 160, 3), 90, np.uint8)
    sel, crop = both_detectors()
    for rets in (sel.find_grip_pose_candidates(im, dets), crop.find_grip_pose_candidates(im, dets)):
        assert (rets["fg_mask"].max() == 255) == region_found
        assert bool(rets["grip_poses"]) == region_found
    assert (sel.find_grip_pose({"im": im}, dets)["pose"] is not None) == region_found


def region(h, w, r0=0, r1=None, c0=0, c1=None):
    m = np.zeros((h, w), np.uint8)
    m[r0:r1, c0:c1] = 255
    return m


def frame_and_detections():
    """Per class: background (with a row of no score, skipped), an empty class, then five
    object rows: A below the score, B outside the workspace, C an upright box
    (searched), D too small (searched, no grip), E a second upright box."""
    boxes = np.array([[10, 20, 50, 80, 0.3],        # A
                      [165, 5, 185, 30, 0.9],       # B: beyond the frame's right side
                      [20, 30, 60, 90, 0.8765],     # C
                      [100, 100, 106, 106, 0.9],    # D
                      [90, 20, 130, 80, 0.9]])      # E
    masks = [region(60, 40, 10, 50, 10, 26), region(25, 20), upright_box(), region(6, 6),
             upright_box()]
    dets = {"boxes": [np.array([[0, 0, 10, 10]]), np.zeros((0, 5)), boxes],
            "masks": [[region(10, 10)], [], masks]}
    return H, W, dets


CLASSES = ["__background__", "nothing", "object"]


def collect(**changes):
    d = detector(classes=CLASSES, **changes)
    d.crop_rect = d.args["crop_rect"]
    h, w, dets = frame_and_detections()
    im = np.full((h, w, 3), 90, np.uint8)
    return d, im, d.find_grip_pose_candidates(im, dets)


def test_collection_gates_labels_and_lists(tmp_path, capsys):
    d, im, rets = collect(crop_rect=(0, 0, 110, 140), show_steps=True, out_steps=str(tmp_path / "s"),
                          show_mask=True)
    assert list(rets) == ["im", "grip_poses", "rects", "grip_plats", "fg_mask"]
    # C (index 0) and E (index 1) found; D shares index 1 with E
    assert [p[:2] for p in rets["grip_poses"]] == [(38, 73), (38, 47), (108, 63), (108, 37)]
    assert len(rets["rects"]) == len(rets["grip_plats"]) == 4
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["Reg 0: rpn score: 0.30 >> removed", "Reg 0: ", "Reg 1: ",
                     "Detected region size: 36 >> removed", "Reg 1: "]
    fg = rets["fg_mask"]
    expected = np.zeros((H, W), np.uint8)
    expected[40:80, 30:46] = 255        # C
    expected[100:106, 100:106] = 255    # D, searched without a grip
    expected[30:70, 100:116] = 255      # E
    assert np.array_equal(fg, expected)
    assert rets["im"].shape == im.shape and not np.array_equal(rets["im"], im)
    assert tuple(rets["im"][0, 60]) == RED  # the workspace's top side
    assert (im == 90).all()
    for name in ("in.png", "grip_out.png", "fg_mask.png", "0_in_mask.png", "1_in_mask.png"):
        assert (tmp_path / "s" / name).is_file()


def test_collection_cuts_regions_to_the_workspace():
    # The workspace ends at column 40: C (columns 20..59) is cut at 40 - margin
    # 3 = 37, its mask with it; E lies beyond and is removed.
    d, im, rets = collect(crop_rect=(0, 0, 120, 40), grip_w_min=1)
    fg = rets["fg_mask"]
    assert fg[:, 37:].max() == 0 and fg[40:80, 30:37].min() == 255
    assert all(p[0] < 37 + 3 for p in rets["grip_poses"])


def test_collection_paints_regions():
    d, im, rets = collect(show_mask=True)
    color = proc_utils.get_color(0)
    painted = rets["im"][60, 40]
    assert tuple(painted) == tuple(int(0.7 * 90 + 0.3 * c) for c in color)
    assert tuple(rets["im"][5, 5]) == (90, 90, 90)


# ---- the per-frame road ------------------------------------------------------------------------

def test_road_settings_and_result(capsys):
    d = detector(classes=CLASSES, crop_im=False, crop_rect=(10, 20, 111, 221))
    h, w, dets = frame_and_detections()
    im = np.full((h, w, 3), 90, np.uint8)
    out = d.find_grip_pose({"im": im, "depth": None}, dets)
    assert list(out) == ["im", "pose"]
    assert d.crop_rect == (0, 0, H, W)
    assert d.args["wcenter"] == (60, 120) and d.args["have_depth"] is True
    # the pose nearest the workspace centre (row 60, column 120): E's lower slot
    assert out["pose"] == (108, 63, 20, 15, 0)
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "---------------------------->>>>>>>>>> Find Grip Pose"
    assert lines[-1].startswith("Runtime: ") and lines[-1].endswith(" s") and len(lines) == 2
    d.find_grip_pose({"im": im}, dets)
    assert d.args["have_depth"] is False
    d.args.update(crop_im=True)
    d.find_grip_pose({"im": im}, dets)
    assert d.crop_rect is d.args["crop_rect"]


def test_road_without_candidates(capsys):
    d = detector(classes=CLASSES, rpn_theta=0.99)
    h, w, dets = frame_and_detections()
    out = d.find_grip_pose({"im": np.zeros((h, w, 3), np.uint8)}, dets)
    assert out["pose"] is None and out["im"].shape == (h, w, 3)
    assert capsys.readouterr().out == "---------------------------->>>>>>>>>> Find Grip Pose\n"


@pytest.mark.parametrize("inputs, have_depth", [({}, False), ({"depth": None}, True)])
def test_road_reads_the_image_after_its_banner_and_have_depth(inputs, have_depth, capsys):
    d = detector(classes=CLASSES)
    with pytest.raises(KeyError, match="im"):
        d.find_grip_pose(inputs, frame_and_detections()[2])
    assert capsys.readouterr().out == "---------------------------->>>>>>>>>> Find Grip Pose\n"
    assert d.args["have_depth"] is have_depth and not hasattr(d, "crop_rect")


@pytest.mark.parametrize("radius, others", [(1, GREEN), (2, MAGENTA)])
def test_road_outline_colours(radius, others):
    # The plates stand 2 pixels outside their region: a probe square of half
    # side 2 reaches the gripped object itself, which counts as contact.
    d = detector(classes=CLASSES, nb_radius=radius)
    h, w, dets = frame_and_detections()
    out = d.find_grip_pose({"im": np.full((h, w, 3), 90, np.uint8)}, dets)
    rets = d.find_grip_pose_candidates(np.full((h, w, 3), 90, np.uint8), dets)
    sel = d.select_pose(rets["grip_poses"], rets["fg_mask"], rets["grip_plats"])
    assert out["pose"] == rets["grip_poses"][sel["best"]]
    assert sel["removes"] == ([] if radius == 1 else [0, 1, 2, 3])
    # the rectangles do not cross: the middle of each left side shows its own colour
    for i, rect in enumerate(rets["rects"]):
        (r1, c), (r2, _) = rect[0], rect[1]
        expected = RED if i == sel["best"] else others
        assert tuple(out["im"][(r1 + r2) // 2, c]) == expected, i


def test_select_pose_forms():
    d = detector(nb_radius=0, top_n=2)
    d.args["wcenter"] = (50, 50)
    poses = [(70, 50, 20, 15, 0), (55.0, 50, 20, 15, 0), (50, 60, 20, 15, 0)]
    plats = [[(0, 0), (1, 1)]] * 3
    fg = np.zeros((100, 100), np.uint8)
    sel = d.select_pose(poses, fg, plats)
    assert list(sel) == ["best", "top_n", "loc", "removes"]
    assert sel["best"] == 1 and type(sel["best"]) is int
    assert sel["top_n"].shape == (2, 1) and sel["top_n"].ravel().tolist() == [1, 2]
    assert sel["loc"] == (55.0, 50) and type(sel["loc"][0]) is float
    assert sel["removes"] == []
    assert d.select_pose(poses, fg, plats, depth=np.ones((100, 100)))["best"] == 1
    # an empty foreground touches nothing
    for empty in (np.zeros((0, 0), np.uint8), np.zeros((0, 7))):
        assert d.select_pose(poses, empty, plats)["removes"] == []
    # plate entries past the last pose are not read; too few is an IndexError
    assert d.select_pose(poses[:2], fg, plats + [None])["best"] == 1
    with pytest.raises(IndexError):
        d.select_pose(poses, fg, plats[:2])
    d.args["top_n"] = 10**30
    assert d.select_pose(poses, fg, plats)["top_n"].ravel().tolist() == [1, 2, 0]
    fg[1, 1] = 1
    assert d.select_pose(poses, fg, plats)["removes"] == [0, 1, 2]


# ---- a generated scene ----------------------------------------------------------------------

def truth_detections(scene):
    boxes, masks = [], []
    for o in scene["objects"]:
        if not o["standing"]:
            continue
        x1, y1, x2, y2 = o["box"]
        boxes.append([x1, y1, x2, y2, 0.9])
        masks.append(np.where(scene["labels"][y1:y2, x1:x2] == o["id"], 255, 0).astype(np.uint8))
    return {"boxes": [np.zeros((0, 5)), np.array(boxes, float).reshape(-1, 5)], "masks": [[], masks]}


SCENE_PARAMS = dict(close_size=3, angle_step=10, npose=4, grip_h=7, dy=6, grip_w_min=5, grip_w_max=120,
                    crop_rect=(40, 60, 440, 580), center_prior=True, grip_d_sigma=40.0, min_size=200,
                    nb_radius=2, grip_w_margin=5, classes=["__background__", "object"])


@pytest.mark.parametrize("seed", [1, 3, 5])
def test_generated_scene_grip_on_a_free_object_near_the_centre(seed, capsys):
    scene = scenes.make_scene(seed=seed, num_objects=5)
    dets = truth_detections(scene)
    d = detector(**SCENE_PARAMS)
    out = d.find_grip_pose({"im": scene["color"], "depth": scene["depth"]}, dets)
    x, y, width, grip_h, angle = out["pose"]
    ident = scene["labels"][int(y), int(x)]
    assert ident != 0 and any(o["id"] == ident and o["standing"] for o in scene["objects"])
    rets = d.find_grip_pose_candidates(scene["color"], dets)
    sel = d.select_pose(rets["grip_poses"], rets["fg_mask"], rets["grip_plats"])
    free = [i for i in range(len(rets["grip_poses"])) if i not in sel["removes"]]
    assert free and sel["best"] in free
    wr, wc = d.args["wcenter"]
    dist = [np.hypot(p[1] - wr, p[0] - wc) for p in rets["grip_poses"]]
    assert dist[sel["best"]] == min(dist[i] for i in free)
    # the plates stand clear of every object
    fg = rets["fg_mask"]
    for r, c in rets["grip_plats"][sel["best"]]:
        assert fg[max(r - 2, 0):r + 3, max(c - 2, 0):c + 3].max() == 0


def test_step_folder_default(tmp_path, monkeypatch, capsys):
    run = tmp_path / "run"
    run.mkdir()
    monkeypatch.chdir(run)
    d = detector(classes=CLASSES, show_steps=True)
    h, w, dets = frame_and_detections()
    d.find_grip_pose({"im": np.zeros((h, w, 3), np.uint8)}, dets)
    assert d.args["out_steps"] == "../steps"
    names = set(os.listdir(tmp_path / "steps"))
    assert {"in.png", "grip_out.png", "fg_mask.png", "0_optimal_mask_color.png"} <= names


@pytest.mark.parametrize("folder, error", [
    ("file", None),                # a file stands there: nothing made, its step images not written
    ("", OSError),                 # an empty path names no folder
    ("file/sub", OSError),         # a path through a file
])
def test_step_folder_that_cannot_be_made(folder, error, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file").write_text("")
    d = detector(classes=CLASSES, show_steps=True, out_steps=folder)
    d.crop_rect = d.args["crop_rect"]
    h, w, dets = frame_and_detections()
    call = lambda: d.find_grip_pose_candidates(np.zeros((h, w, 3), np.uint8), dets)
    if error:
        with pytest.raises(error):
            call()
    else:
        assert len(call()["grip_poses"]) == 4
    assert sorted(os.listdir(tmp_path)) == ["file"]


SEARCH_KEYS = ["show_steps", "min_size", "max_size", "close_size", "angle_step", "npose", "grip_h", "dy",
               "grip_w_min", "grip_w_max", "center_prior", "grip_w_margin"]


@pytest.mark.parametrize("changes, order", [
    ({}, SEARCH_KEYS),
    # check_size only for a region out of range; the prior's scale only with the prior
    (dict(min_size=641, check_size=False), SEARCH_KEYS[:2] + ["check_size"] + SEARCH_KEYS[3:]),
    (dict(min_size=641), ["show_steps", "min_size", "check_size"]),
    (dict(center_prior=True), SEARCH_KEYS[:-1] + ["grip_d_sigma", "grip_w_margin"]),
    # no gap fits: nothing after the width gate
    (dict(grip_w_max=10), SEARCH_KEYS[:-2]),
])
def test_find_grip_loc_reads_keys_where_they_are_used(changes, order):
    d = ladrune.GripDetector()
    d.load_params(Recording(params(**changes)))
    d.find_grip_loc(upright_box(), 0, (0, 0))
    assert list(dict.fromkeys(d.args.log)) == order
    # a key the search does not reach may be missing
    for key in set(PARAMS) - set(order):
        p = params(**changes)
        del p[key]
        d.load_params(p)
        d.find_grip_loc(upright_box(), 0, (0, 0))


def test_absurd_sizes_through_the_host():
    h, w, dets = frame_and_detections()
    im = np.zeros((h, w, 3), np.uint8)
    base = detector(classes=CLASSES, npose=256).find_grip_pose({"im": im}, dets)["pose"]
    for changes in (dict(npose=10**9), dict(npose=1e18), dict(nb_radius=10**12), dict(top_n=10**18),
                    dict(dy=10**18), dict(close_size=10**9, grip_w_max=10**6)):
        detector(classes=CLASSES, **changes).find_grip_pose({"im": im}, dets)
    assert detector(classes=CLASSES, grip_h=10**6).find_grip_pose({"im": im}, dets)["pose"] is None
    assert detector(classes=CLASSES, npose=10**9).find_grip_pose({"im": im}, dets)["pose"] == base
    # a box far larger than its mask is cut at the mask's end
    huge = {"boxes": [np.zeros((0, 5)), np.zeros((0, 5)), np.array([[20, 30, 1e12, 1e12, 0.9]])],
            "masks": [[], [], [upright_box()]]}
    d = detector(classes=CLASSES, crop_rect=(0, 0, 1e9, 1e9))
    assert d.find_grip_pose({"im": im}, huge)["pose"] == (38, 73, 20, 15, 0)


def test_many_slots_keep_what_a_full_table_keeps():
    # Gaps of 10000 cost exactly the empty slots' ceiling, so each replaces the
    # first of them; past 256 slots the search must still keep what the table
    # of slots keeps (37 grips here, not one per gap).
    m = np.zeros((44, 10004), np.uint8)
    m[2:22, 2:10002] = 255
    m[22:42, 2:52] = 255
    found = []
    for npose in (200, 300):
        d = detector(npose=npose, angle_step=180, grip_h=5, dy=1000, grip_w_max=20000, grip_w_margin=1,
                     check_size=False)
        found.append(d.find_grip_loc(m, 0, (0, 0))[0])
    assert found[0] == found[1] and sorted({p[2] for p in found[0]}) == [50, 10000]


# ---- a host's replacement of the detector's own steps --------------------------------------------

shifted_search, first_region_only, first_pose = host_steps(ladrune.GripDetector)


def check_search(d, out, depth):
    # C, then D (no grip) and E sharing the next number; the truncated box origins as ints
    assert d.host_calls == [(0, (30, 20)), (1, (100, 100)), (1, (20, 90))]
    # the own choice, E's lower slot, as the host's very entry
    assert out["pose"] == (108.5, 63, 20, 15, 0) and any(out["pose"] is p for p in d.made)


def check_collection(d, out, depth):
    (im, dets), = d.host_calls
    assert dets is DETS and im.shape == (H, W, 3)
    # chosen among C's two candidates, the very entry; the drawing is the collection's own image
    assert any(out["pose"] is p for p in d.made["grip_poses"]) and out["pose"][:2] in [(38, 73), (38, 47)]
    assert out["im"] is d.made["im"]


def check_selection(d, out, depth):
    (poses, shape, plats, given_depth), = d.host_calls
    assert len(poses) == len(plats) == 4 and shape == (H, W)
    assert given_depth is depth
    assert out["pose"] is poses[0] and out["pose"] == (38, 73, 20, 15, 0)


HOST_STEPS = [("find_grip_loc", shifted_search, check_search),
              ("find_grip_pose_candidates", first_region_only, check_collection),
              ("select_pose", first_pose, check_selection)]
DETS = frame_and_detections()[2]


@pytest.mark.parametrize("how", ["subclass", "assigned"])
@pytest.mark.parametrize("name, fn, check", HOST_STEPS)
@pytest.mark.parametrize("depth", [None, np.zeros((H, W), np.uint16)])
def test_road_calls_a_host_replacement(name, fn, check, how, depth):
    d = replaced(ladrune.GripDetector, name, fn, how)
    d.load_params(params(classes=CLASSES, crop_im=False, crop_rect=(10, 20, 111, 221)))
    d.host_calls, d.made = [], []
    inputs = {"im": np.full((H, W, 3), 90, np.uint8)}
    if depth is not None:
        inputs["depth"] = depth
    check(d, d.find_grip_pose(inputs, DETS), depth)


def test_collection_entry_calls_a_host_search():
    d = replaced(ladrune.GripDetector, "find_grip_loc", shifted_search, "subclass")
    d.load_params(params(classes=CLASSES, crop_rect=(0, 0, H, W)))
    d.crop_rect = d.args["crop_rect"]
    d.host_calls, d.made = [], []
    rets = d.find_grip_pose_candidates(np.full((H, W, 3), 90, np.uint8), DETS)
    assert len(d.made) == len(rets["grip_poses"]) == 4
    assert all(a is b for a, b in zip(rets["grip_poses"], d.made))
    assert [p[:2] for p in rets["grip_poses"]] == [(38.5, 73), (38.5, 47), (108.5, 63), (108.5, 37)]


def test_road_without_a_parameter_set_prints_its_banner_first(capsys):
    with pytest.raises(AttributeError, match="args"):
        ladrune.GripDetector().find_grip_pose({"im": np.zeros((H, W, 3), np.uint8)}, DETS)
    assert capsys.readouterr().out == "---------------------------->>>>>>>>>> Find Grip Pose\n"
