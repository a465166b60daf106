"""The region grip detector through its host module: argument binding, result
forms, the per-frame road on a generated scene, messages and files."""
import os
import pathlib

import cv2
import numpy as np
import pytest
from region_helpers import H, W, Recording, first_reads, road_detections, road_frame, run_through

from zorvex.platform import daskel, proc_utils, scenes
from zorvex.processing import morvik

MARGIN = 5
PARAMS = dict(
    show_steps=False, min_size=100, max_size=100000, check_size=True, depth_mask=False,
    grip_w_margin=MARGIN, auto_cluster_depth=False, close_size=3, angle_step=15, grip_h=7,
    grip_w_min=5, grip_w_max=150, marker_size=5, marker_thick=1, center_prior=False,
    grip_d_sigma=50.0, check_collision=False, grip_deep=0,
    crop_rect=(0, 0, 480, 640), crop_im=False, depth_matting=False, rpn_theta=0.5,
    depth_matting_eps=1e-3, line_thick=2, classes=["__background__", "object"], show_mask=True,
    text_scale=0.6, text_thick=2, min_depth=300, max_depth=1500, max_bg_rate=0.5, check_depth=True)


def params(**changes):
    p = dict(PARAMS)
    p.update(changes)
    return p


def box_region(rows=60, cols=40, r0=10, c0=10, height=40, width=20, margin=3, table=600, top=500):
    """A box standing on a table: its mask and the depth patch grown by `margin`."""
    mask = np.zeros((rows, cols), np.uint8)
    mask[r0:r0 + height, c0:c0 + width] = 255
    depth = np.full((rows + 2 * margin, cols + 2 * margin), table, np.uint16)
    depth[margin:margin + rows, margin:margin + cols][mask == 255] = top
    return mask, depth


@pytest.fixture
def det():
    return morvik.GripDetector(args=params(grip_w_margin=3, angle_step=90, grip_w_max=30))


def test_module_takes_over_the_processing_utilities():
    assert issubclass(morvik.GripDetector, daskel.MaskRCNNDetector)
    assert morvik.GripDetector.__module__ == "zorvex.processing.morvik"
    assert morvik.MaskRCNNDetector is daskel.MaskRCNNDetector
    for name in ("calc_depth_mask", "mask_guided_matting", "box_out_of_workspace", "truncate_box",
                 "get_color", "rotate2D"):
        assert getattr(morvik, name) is getattr(proc_utils, name)


ARGUMENT_ERRORS = [
    (lambda d, m, z: d.find_grip_loc(), "find_grip_loc() takes exactly 4 positional arguments (1 given)"),
    (lambda d, m, z: d.find_grip_loc(m, z), "find_grip_loc() takes exactly 4 positional arguments (3 given)"),
    (lambda d, m, z: d.find_grip_loc(m, z, 0, 1), "find_grip_loc() takes exactly 4 positional arguments (5 given)"),
    # with names, the place of the first parameter left unset is the count
    (lambda d, m, z: d.find_grip_loc(m, ind=0), "find_grip_loc() takes exactly 4 positional arguments (2 given)"),
    (lambda d, m, z: d.find_grip_loc(m, z, foo=1), "find_grip_loc() takes exactly 4 positional arguments (3 given)"),
    (lambda d, m, z: morvik.GripDetector.find_grip_loc(in_mask=m, depth_margin=z, ind=0),
     "find_grip_loc() takes exactly 4 positional arguments (0 given)"),
    (lambda d, m, z: d.find_grip_loc(m, z, ind=0, foo=1), "find_grip_loc() got an unexpected keyword argument 'foo'"),
    (lambda d, m, z: d.find_grip_loc(m, z, 0, in_mask=m),
     "find_grip_loc() got multiple values for keyword argument 'in_mask'"),
    # (a bound call with non-text keywords is refused by the interpreter itself)
    (lambda d, m, z: morvik.GripDetector.find_grip_loc(d, m, z, 0, **{1: 2}),
     "find_grip_loc() keywords must be strings"),
    (lambda d, m, z: d.find_grip_pose(), "find_grip_pose() takes exactly 2 positional arguments (1 given)"),
    (lambda d, m, z: d.find_grip_pose({}, {}), "find_grip_pose() takes exactly 2 positional arguments (3 given)"),
    (lambda d, m, z: d.find_grip_pose(inputs={}, im=1), "find_grip_pose() got an unexpected keyword argument 'im'"),
]


@pytest.mark.parametrize("call, text", ARGUMENT_ERRORS)
def test_argument_errors_do_nothing(tmp_path, call, text, capsys):
    steps = tmp_path / "steps"
    d = morvik.GripDetector(args=params(show_steps=True, out_steps=str(steps)))
    m, z = box_region()
    with pytest.raises(TypeError) as e:
        call(d, m, z)
    assert str(e.value) == text
    assert not steps.exists()
    assert capsys.readouterr().out == ""


def test_find_grip_loc_results(det):
    m, z = box_region()
    expected = ((19, 12, 24, 7, 180), [(15, 31), (9, 31), (9, 7), (15, 7)])
    calls = [det.find_grip_loc(m, z, 0), det.find_grip_loc(m, ind=0, depth_margin=z),
             morvik.GripDetector.find_grip_loc(self=det, in_mask=m, depth_margin=z, ind=0)]
    for pose, rect, mask in calls:
        assert (pose, rect) == expected
        assert all(type(v) is int for v in pose)
        assert mask is m  # no refinement: the very array passed in
    # a real step gives real angles; grip_h comes back as the set holds it
    det.args["angle_step"] = 22.5
    det.args["grip_h"] = 7.0
    pose, _, _ = det.find_grip_loc(m, z, 0)
    assert type(pose[4]) is float and pose[4] == 180.0
    assert type(pose[3]) is float and pose[3] == 7.0
    det.args["grip_h"] = 7
    # no gap fits: the no-grip form
    det.args["grip_w_max"] = 10
    assert det.find_grip_loc(m, z, 0) == (None, None, m)
    assert det.find_grip_loc(m, z, 0)[2] is m


def test_depth_refinement_returns_the_narrowed_mask(det):
    # The right 10 of 24 columns lie 300 behind the rest: the keep-mask drops
    # them, and the grip spans the 14 columns that remain.
    m, z = box_region(cols=44, width=24)
    z[3 + 10:3 + 50, 3 + 24:3 + 34] = 800
    before = m.copy()
    det.args["depth_mask"] = True
    pose, rect, mask = det.find_grip_loc(m, z, 1)
    assert mask is not m and np.array_equal(m, before)
    assert np.count_nonzero(mask == 255) == 40 * 14 and np.count_nonzero(mask) == 40 * 14
    assert pose[2] == 14 + 4


def test_parameter_errors_name_their_key(det):
    m, z = box_region()
    for key, value in (("angle_step", 0), ("grip_h", 0), ("close_size", 0)):
        d = morvik.GripDetector(args=params(**{key: value}))
        with pytest.raises(ValueError, match=key):
            d.find_grip_loc(m, z, 0)
    d = morvik.GripDetector(args=params(center_prior=True, grip_d_sigma=0))
    with pytest.raises(ValueError, match="grip_d_sigma"):
        d.find_grip_loc(m, z, 0)
    p = params()
    del p["grip_w_min"]
    with pytest.raises(KeyError, match="grip_w_min"):
        morvik.GripDetector(args=p).find_grip_loc(m, z, 0)


SEARCH = ["close_size", "angle_step", "grip_h", "grip_w_min", "grip_w_max"]
KEY_ORDER = [
    ({}, True,
     ["show_steps", "min_size", "max_size", "depth_mask"] + SEARCH
     + ["center_prior", "check_collision", "grip_w_margin"]),
    # check_size is read only for a region outside the size range
    (dict(min_size=5000), False, ["show_steps", "min_size", "check_size", "show_steps"]),
    (dict(max_size=700), False, ["show_steps", "min_size", "max_size", "check_size", "show_steps"]),
    (dict(min_size=5000, check_size=False), True,
     ["show_steps", "min_size", "check_size", "depth_mask"] + SEARCH
     + ["center_prior", "check_collision", "grip_w_margin"]),
    (dict(depth_mask=True), True,
     ["show_steps", "min_size", "max_size", "depth_mask", "grip_w_margin", "auto_cluster_depth"]
     + SEARCH + ["center_prior", "check_collision"]),
    (dict(center_prior=True, check_collision=True), True,
     ["show_steps", "min_size", "max_size", "depth_mask"] + SEARCH
     + ["center_prior", "grip_d_sigma", "check_collision", "grip_w_margin", "grip_deep"]),
    # markers only with step images; no gap fits: nothing after the width gate
    (dict(show_steps=True), True,
     ["out_steps", "show_steps", "min_size", "max_size", "depth_mask"] + SEARCH
     + ["marker_size", "marker_thick", "center_prior", "check_collision", "grip_w_margin"]),
    (dict(show_steps=True, grip_w_max=3), False,
     ["out_steps", "show_steps", "min_size", "max_size", "depth_mask"] + SEARCH),
]


@pytest.mark.parametrize("changes, found, order", KEY_ORDER)
def test_find_grip_loc_reads_keys_where_they_are_used(tmp_path, changes, found, order):
    m, z = box_region()

    def args():
        a = Recording(params(grip_w_margin=3, angle_step=90, grip_w_max=30))
        if changes.get("show_steps"):
            a["out_steps"] = str(tmp_path)
        a.update(changes)
        return a

    a = args()
    pose, _, _ = morvik.GripDetector(args=a).find_grip_loc(m, z, 0)
    assert (pose is not None) == found
    assert first_reads(a.log) == first_reads(order)
    # every key left unread may be missing; the first key read fails where it is read
    for key in set(PARAMS) - set(order):
        b = args()
        del b[key]
        assert morvik.GripDetector(args=b).find_grip_loc(m, z, 0)[0] == pose
    for i, key in enumerate(first_reads(order)):
        if key == "out_steps":
            continue  # the one key with a default
        b = args()
        del b[key]
        with pytest.raises(KeyError, match=key):
            morvik.GripDetector(args=b).find_grip_loc(m, z, 0)
        assert first_reads(b.log) == first_reads(order)[:i + 1]


@pytest.mark.parametrize("out_steps, show, error", [
    (None, False, None),               # the folder's value matters only for step images
    (12, False, None),
    ("path", True, None),               # a path object serves like its text
    (None, True, TypeError),
])
def test_step_folder_values(tmp_path, out_steps, show, error):
    m, z = box_region()
    if out_steps == "path":
        out_steps = pathlib.Path(tmp_path / "p" / "q")
    d = morvik.GripDetector(args=params(grip_w_margin=3, angle_step=90, grip_w_max=30,
                                        show_steps=show, out_steps=out_steps))
    if error:
        with pytest.raises(error):
            d.find_grip_loc(m, z, 2)
        return
    assert d.find_grip_loc(m, z, 2)[0] == (19, 12, 24, 7, 180)
    if show:
        assert (out_steps / "2_optimal_mask_color.png").is_file()
    assert os.listdir(tmp_path) == (["p"] if show else [])


def test_load_params_keeps_the_very_mapping():
    m, z = box_region()
    for name in ("load_params", "__int__"):
        d = morvik.GripDetector()
        cfg = params(grip_w_margin=3, angle_step=90, grip_w_max=30)
        assert getattr(d, name)(cfg) is None
        assert d.args is cfg
        assert d.find_grip_loc(m, z, 0)[0] == (19, 12, 24, 7, 180)
    with pytest.raises(TypeError, match=r"load_params\(\) takes exactly 2 positional arguments \(1 given\)"):
        morvik.GripDetector().load_params()


def test_step_images_and_messages(tmp_path, capsys):
    m, z = box_region()
    steps = tmp_path / "a" / "b"
    d = morvik.GripDetector(args=params(grip_w_margin=3, angle_step=45, grip_w_max=30, show_steps=True,
                                        out_steps=str(steps)))
    d.find_grip_loc(m, z, 3)
    assert capsys.readouterr().out == "depth1: 600, depth: 500, depth2: 600\n"
    names = set(os.listdir(steps))
    for a in ("0.00", "45.00", "90.00", "135.00", "180.00"):
        assert {"3_%s_bound.png" % a, "3_%s_bound_erode.png" % a, "3_%s_mask_color.png" % a} <= names
    assert {"3_in_mask.png", "3_depth_margin.png", "3_org_mask.png", "3_optimal_mask_color.png"} <= names
    assert "out_steps" in d.args
    # without out_steps the folder is ../steps, and the key is not added
    run = tmp_path / "run"
    run.mkdir()
    cwd = os.getcwd()
    os.chdir(run)
    try:
        del d.args["out_steps"]
        d.args["grip_w_max"] = 10
        d.find_grip_loc(m, z, 0)
    finally:
        os.chdir(cwd)
    assert capsys.readouterr().out == "Cannot find grip pose\n"
    assert sorted(os.listdir(tmp_path / "steps"))[:2] == ["0_0.00_bound.png", "0_0.00_bound_erode.png"]
    assert "out_steps" not in d.args
    with pytest.raises(ValueError):
        d.find_grip_loc(m, z, "../x")


# ---- the per-frame road --------------------------------------------------------------

class TruthDetector(morvik.GripDetector):
    """Detections taken from a generated scene's labels (the host's override)."""

    def __init__(self, args, scene, extra=()):
        super().__init__(args=args)
        self.scene = scene
        self.extra = list(extra)
        self.calls = 0

    def predict_array(self, inputs):
        self.calls += 1
        boxes, masks = [], []
        labels = self.scene["labels"]
        for o in self.scene["objects"]:
            if not o["standing"]:
                continue
            x1, y1, x2, y2 = o["box"]
            boxes.append([x1, y1, x2, y2, 0.9])
            masks.append(np.where(labels[y1:y2, x1:x2] == o["id"], 255, 0).astype(np.uint8))
        for box, mask in self.extra:
            boxes.append(box)
            masks.append(mask)
        return {"boxes": [np.zeros((0, 5)), np.array(boxes, float).reshape(-1, 5)],
                "masks": [[], masks]}


@pytest.mark.parametrize("seed, prior", [(3, False), (11, False), (3, True), (5, True)])
def test_one_grip_per_object_spanning_it(in_scratch, seed, prior, capsys):
    scene = scenes.make_scene(seed=seed, num_objects=4)
    standing = [o for o in scene["objects"] if o["standing"]]
    assert standing
    d = TruthDetector(params(center_prior=prior, grip_d_sigma=30), scene)
    out = d.find_grip_pose({"im": scene["color"], "depth": scene["depth"]})
    assert d.calls == 1
    assert list(out) == ["im", "params"]
    scores, centers, thetas, widths = out["params"]
    assert len(scores) == len(centers) == len(thetas) == len(widths) == len(standing)
    assert scores == [0.9] * len(standing)
    for o, (x, y), theta, width in zip(standing, centers, thetas, widths):
        assert scene["labels"][y, x] == o["id"]  # the centre lies on its own object
        # The plates close along the rows of the frame turned by theta, which
        # is the direction 180 - theta on screen; across the object there the
        # gap holds the object's run and the plates stand outside it.
        gap = width - 2 * (MARGIN - 1)
        run = run_through(scene["labels"], o["id"], x, y, 180 - theta)
        assert abs(gap - run) <= 2.5, (o["kind"], gap, run)
        assert width >= run + 2 * (MARGIN - 1) - 2.5
    assert out["im"].shape == scene["color"].shape and out["im"].dtype == np.uint8
    assert d.crop_rect == (0, 0, 480, 640)
    for name in ("in.png", "depth.png", "depth_crop.png", "all_masks.png", "grip_out.png"):
        assert (in_scratch / "results" / name).is_file()
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "---------------------------->>>>>>>>>> Find Grip Pose"
    assert lines[-1].startswith("Runtime: ") and lines[-1].endswith(" s") and len(lines) == 2


def test_road_messages_labels_and_workspace(in_scratch, capsys):
    # A table at 600 with one box (500) to grip, one box below the score
    # threshold and one region without depth (removed by the background gate).
    h, w = 120, 160
    im = np.full((h, w, 3), 90, np.uint8)
    depth = np.full((h, w), 600, np.uint16)
    depth[30:90, 20:44] = 500
    depth[30:60, 110:130] = 0
    mask_a = np.zeros((66, 30), np.uint8)
    mask_a[3:63, 3:27] = 255
    mask_b = np.full((30, 20), 255, np.uint8)
    scene = {"objects": [], "labels": None}
    d = TruthDetector(params(show_steps=True, out_steps=str(in_scratch / "steps"), angle_step=90,
                             crop_im=True, crop_rect=[0, 0, h, w], grip_w_max=40), scene,
                      extra=[([70, 70, 90, 90, 0.3], mask_b), ([110, 30, 130, 60, 0.8], mask_b),
                             ([17, 27, 47, 93, 0.8765], mask_a)])
    out = d.find_grip_pose({"im": im, "depth": depth})
    scores, centers, thetas, widths = out["params"]
    assert scores == [0.88] and thetas == [180] and widths == [24 + 8]
    assert d.crop_rect is d.args["crop_rect"]
    lines = capsys.readouterr().out.splitlines()
    assert lines[:4] == ["---------------------------->>>>>>>>>> Find Grip Pose",
                         "Reg 0: rpn score: 0.30 >> removed",
                         "Reg 1: Ratio of bg pixels out of range: 1.00>> removed",
                         "Reg 0: "]
    assert lines[4] == "depth1: 600, depth: 500, depth2: 600"
    assert lines[5].startswith("Runtime: ") and len(lines) == 6


# ---- the frame road: key reads, workspace, failures and result images ----------------------

class FixedDetector(morvik.GripDetector):
    def __init__(self, args, detections):
        super().__init__(args=args)
        self.detections = detections

    def predict_array(self, inputs):
        return self.detections


def box_reads(score_ok=True, has_depth=True, removed=False, show=False):
    """The reads of one box through the score, workspace and background-depth gates."""
    if not score_ok:
        return ["rpn_theta", "show_steps"]
    keys = ["rpn_theta"] + ["grip_w_margin"] * 3 + ["show_mask", "show_steps"]
    keys += ["line_thick", "show_steps", "text_scale", "text_thick"] if show else ["show_steps"]
    keys += (["min_depth", "max_depth"] if has_depth else []) + ["max_bg_rate"]
    return keys + (["check_depth", "show_steps"] if removed else ["show_steps"])


ROAD_KEY_ORDER = [
    (dict(show_steps=False), ["crop_rect", "crop_im", "depth_matting", "line_thick", "classes"]
     + box_reads(False) + box_reads(has_depth=False, removed=True) + box_reads()),
    (dict(show_steps=True), ["crop_rect", "crop_im", "depth_matting", "line_thick", "classes"]
     + box_reads(False) + box_reads(has_depth=False, removed=True, show=True) + box_reads(show=True)),
    (dict(depth_matting=True), ["crop_rect", "crop_im", "depth_matting", "rpn_theta",
                                "depth_matting_eps", "line_thick", "classes"]
     + box_reads(False) + box_reads(has_depth=False, removed=True) + box_reads()),
]


@pytest.mark.parametrize("changes, before_search", ROAD_KEY_ORDER)
def test_road_reads_keys_where_they_are_used(in_scratch, changes, before_search):
    im, depth = road_frame()
    a = Recording(params(out_steps=str(in_scratch / "steps"), angle_step=90, crop_im=True,
                         crop_rect=[0, 0, H, W], grip_w_max=40, **changes))
    out = FixedDetector(a, road_detections()).find_grip_pose({"im": im, "depth": depth})
    assert out["params"][3] == [32]
    # up to the grip search, and after it: the blend test and the four sides
    search_starts = a.log.index("out_steps")
    assert a.log[:search_starts] == before_search
    assert a.log[-5:] == ["show_steps"] + ["line_thick"] * 4


NO_DETECTIONS = {"boxes": [np.zeros((0, 5)), np.zeros((0, 5))], "masks": [[], []]}
GIVEN = "given"
ROAD_FAILURES = [
    # (changes, keys removed, detections, error, crop_rect afterwards)
    # with cropping off only the presence of crop_rect counts
    (dict(crop_im=False, crop_rect=None), (), NO_DETECTIONS, None, (0, 0, H, W)),
    (dict(crop_im=False), ("crop_rect",), NO_DETECTIONS, KeyError, None),
    # the workspace is recorded as given before crop_im is read
    (dict(crop_im=True, crop_rect=[0, 0, H, W, 7]), ("crop_im",), NO_DETECTIONS, KeyError, GIVEN),
    (dict(crop_im=True, crop_rect=[0, 0, H, W, 7]), (), NO_DETECTIONS, None, GIVEN),
    (dict(crop_im=True, crop_rect=[0, 0, H]), (), NO_DETECTIONS, ValueError, GIVEN),
    # a workspace beginning far before the image costs no rows of zeros
    (dict(crop_im=True, crop_rect=[-10 ** 9, -10 ** 9, H, W]), (), NO_DETECTIONS, None, GIVEN),
    # a class without its mask list fails when the walk reaches it, boxes or not
    (dict(crop_im=False), (), {"boxes": NO_DETECTIONS["boxes"], "masks": [[]]}, IndexError, (0, 0, H, W)),
    (dict(crop_im=False), ("line_thick",), NO_DETECTIONS, KeyError, (0, 0, H, W)),
]


@pytest.mark.parametrize("changes, removed, detections, error, crop_rect", ROAD_FAILURES)
def test_road_workspace_and_failures(in_scratch, capsys, changes, removed, detections, error, crop_rect):
    im, depth = road_frame()
    a = params(**changes)
    for key in removed:
        del a[key]
    d = FixedDetector(a, detections)
    if error:
        with pytest.raises(error):
            d.find_grip_pose({"im": im, "depth": depth})
    else:
        assert d.find_grip_pose({"im": im, "depth": depth})["params"] == ([], [], [], [])
    if crop_rect is None:
        assert not hasattr(d, "crop_rect")
    elif crop_rect == GIVEN:
        assert d.crop_rect is a["crop_rect"]
    else:
        assert d.crop_rect == crop_rect and all(type(v) is int for v in d.crop_rect)
    # the input records and the banner come before the workspace
    assert (in_scratch / "results" / "in.png").is_file()
    assert capsys.readouterr().out.startswith("---------------------------->>>>>>>>>> Find Grip Pose\n")


def read_png(path):
    return cv2.imread(str(path), cv2.IMREAD_UNCHANGED)


@pytest.mark.parametrize("channels, results", [(0, True), (3, True), (0, False)])
def test_road_result_images(in_scratch, capsys, channels, results):
    if not results:
        os.rmdir(in_scratch / "results")
    im, depth = road_frame(channels)
    im_before, depth_before = im.copy(), depth.copy()
    crop = [5, 5, 115, 155]
    d = FixedDetector(params(crop_im=True, crop_rect=crop, angle_step=90, grip_w_max=40),
                      road_detections())
    out = d.find_grip_pose({"im": im, "depth": depth})
    assert out["params"] == ([0.88], [(31, 32)], [180], [32])
    assert np.array_equal(im, im_before) and np.array_equal(depth, depth_before)
    assert capsys.readouterr().out.splitlines()[-1].startswith("Runtime: ")
    res = in_scratch / "results"
    if not results:
        assert not res.exists()  # never created
        return
    assert sorted(os.listdir(res)) == ["all_masks.png", "depth.png", "depth_crop.png", "grip_out.png",
                                       "in.png"]
    assert np.array_equal(read_png(res / "in.png"), im)  # without the workspace rectangle
    assert np.array_equal(read_png(res / "depth.png"), depth)  # every channel
    plane = depth[..., 0] if channels else depth
    assert np.array_equal(read_png(res / "depth_crop.png"), plane[5:115, 5:155])
    labels = read_png(res / "all_masks.png")
    expected = np.full((H, W), 255, np.uint8)
    expected[30:90, 20:44] = 2  # the box index within its class
    expected[30:60, 110:130] = 1  # the region removed by the depth gate keeps its label
    assert labels.dtype == np.uint8 and np.array_equal(labels, expected)
    assert np.array_equal(read_png(res / "grip_out.png"), out["im"])
    assert tuple(out["im"][5, 60]) == (0, 0, 255)  # the workspace's top side


ABSURD_SIZES = r"""
import json, resource, sys
sys.path.insert(0, sys.argv[1])
from test_morvik import box_region, params
from zorvex.processing import morvik
m, z = box_region()
def loc(**changes):
    pose, rect, _ = morvik.GripDetector(args=params(grip_w_margin=3, **changes)).find_grip_loc(m, z, 0)
    return [pose, rect]
# sizes that see past the region (mask 60 x 40, turned square 73) on every side
plain = [loc(grip_h=147), loc(close_size=121)]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
absurd = [loc(grip_h=10**6), loc(close_size=10**6), loc(close_size=2**29)]
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"plain": plain, "absurd": absurd, "grown_kb": grown}))
"""


def test_absurd_plate_and_closing_sizes_cost_what_the_region_needs():
    # A plate or closing far larger than the region answers as the first size
    # that sees past it, without a kernel of that size (an unbounded kernel
    # took seconds and over 100 MB here). Run apart, so that the peak memory
    # is this call's own.
    import json
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", ABSURD_SIZES, str(pathlib.Path(__file__).parent)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    out = json.loads(run.stdout.strip().splitlines()[-1])
    plain, absurd = out["plain"], out["absurd"]
    assert absurd[0] == plain[0] == [None, None]
    assert absurd[1] == plain[1] and plain[1][0] is not None
    assert absurd[2] == plain[1]
    assert out["grown_kb"] < 20 * 1024


# ---- a host's replacement of the region search ----------------------------------------------

def shifted_search(det, found=True):
    """A host search recording its calls: the detector's own grip with the
    centre moved half a pixel right and the angle made real, or no grip."""
    calls = []

    def find_grip_loc(in_mask, depth_margin, ind):
        calls.append((in_mask.shape, depth_margin.shape, ind, type(ind)))
        pose, rect, mask = morvik.GripDetector.find_grip_loc(det, in_mask, depth_margin, ind)
        if not found or pose is None:
            return None, None, mask
        x, y, w, h, a = pose
        return (x + 0.5, y, w, h, float(a)), rect, mask

    return calls, find_grip_loc


def subclassed(args, detections, found):
    class HostSearch(FixedDetector):
        def find_grip_loc(self, in_mask, depth_margin, ind):
            return self.search(in_mask, depth_margin, ind)

    d = HostSearch(args, detections)
    d.calls, d.search = shifted_search(d, found)
    return d


def assigned(args, detections, found):
    d = FixedDetector(args, detections)
    d.calls, d.find_grip_loc = shifted_search(d, found)
    return d


@pytest.mark.parametrize("make", [subclassed, assigned])
@pytest.mark.parametrize("found", [True, False])
def test_road_calls_a_host_replacement_of_the_search(in_scratch, make, found):
    im, depth = road_frame()
    a = params(angle_step=90, crop_im=True, crop_rect=[0, 0, H, W], grip_w_max=40)
    want = FixedDetector(a, road_detections()).find_grip_pose({"im": im, "depth": depth})["params"]
    d = make(a, road_detections(), found)
    got = d.find_grip_pose({"im": im, "depth": depth})["params"]
    # the kept region's mask, its depth window grown by the margin, the running number
    assert d.calls == [((66, 30), (66 + 2 * MARGIN, 30 + 2 * MARGIN), 0, int)]
    if not found:
        assert got == ([], [], [], [])
        return
    (x, y), = got[1]
    assert got[0] == want[0] and got[3] == want[3]
    assert (x, y) == (want[1][0][0] + 0.5, want[1][0][1]) and type(y) is int
    assert got[2] == [float(want[2][0])] and type(got[2][0]) is float
