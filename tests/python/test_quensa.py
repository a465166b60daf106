"""The cropping multi-pose grip detector through its host module: the class and
its candidate entry (argument binding, code object, traceback record), the
crop road with its offsets and clamping, regions reaching out of the cut, the
result drawing and a generated scene."""
import os
import traceback

import numpy as np
import pytest

from region_helpers import host_steps, replaced
from zorvex.platform import daskel, scenes, toolkit
from zorvex.processing import quensa

PARAMS = dict(
    show_steps=False, min_size=100, max_size=100000, check_size=True, close_size=1, angle_step=100,
    npose=2, grip_h=15, dy=100, grip_w_min=5, grip_w_max=30, marker_size=5, marker_thick=1,
    center_prior=False, grip_d_sigma=50.0, grip_w_margin=3, crop_rect=(100, 50, 400, 600), crop_im=True,
    rpn_theta=0.5, line_thick=1, classes=["__background__", "object"], show_mask=False, text_scale=0.5,
    text_thick=1, nb_radius=1, top_n=5)
H, W = 480, 640
RED, GREEN = (0, 0, 255), (0, 255, 0)
ENTRY = "zorvex.processing.quensa.GripDetector.find_grip_pose_candidates"


def upright_box():
    """Rows 10..49, columns 10..25 of a 60 x 40 mask (see test_ladrune)."""
    m = np.zeros((60, 40), np.uint8)
    m[10:50, 10:26] = 255
    return m


def detections(*rows):
    return {"boxes": [np.zeros((0, 5)), np.array([r for r, _ in rows], float).reshape(-1, 5)],
            "masks": [[], [m for _, m in rows]]}


# U: inside the workspace; P: reaches 10 columns left of it (only the
# region's columns 50..55 of the frame lie inside).
U = ([150, 150, 190, 210, 0.9], upright_box())
P = ([30, 200, 70, 260, 0.9], upright_box())


class Fixed(quensa.GripDetector):
    def __init__(self, dets, **changes):
        p = dict(PARAMS)
        p.update(changes)
        super().__init__(args=p)
        self.dets = dets
        self.calls = 0

    def predict_array(self, inputs):
        self.calls += 1
        return self.dets


def frame():
    return np.full((H, W, 3), 90, np.uint8)


def test_class():
    assert quensa.GripDetector.__bases__ == (daskel.MaskRCNNDetector,)
    assert quensa.rotate is toolkit.rotate_mask
    own = [k for k in vars(quensa.GripDetector) if not k.startswith("_")]
    assert own == ["find_grip_loc", "find_grip_pose_candidates", "select_pose", "find_grip_pose"]
    # no constructor of its own: the base builds and configures it
    assert "__init__" not in vars(quensa.GripDetector)
    assert quensa.GripDetector(args=PARAMS).args is PARAMS
    f = quensa.GripDetector.find_grip_pose_candidates
    assert (f.__name__, f.__qualname__, f.__module__, f.__doc__) == (
        "find_grip_pose_candidates", "GripDetector.find_grip_pose_candidates", "zorvex.processing.quensa", None)
    code = f.__code__
    assert code.co_argcount == 3 and code.co_varnames[:3] == ("self", "org_im", "detect_rets")
    assert code.co_firstlineno == 195 and code.co_filename == "processing/quensa"
    d = Fixed(detections())
    assert d.find_grip_pose_candidates.__self__ is d and d.find_grip_pose_candidates.__func__ is f


def cut_and_detector(**changes):
    d = Fixed(detections(U), **changes)
    d.crop_rect = (100, 50, 400, 600)
    return d, frame()[100:400, 50:600], d.dets


RUNS = [
    lambda d, im, dets: d.find_grip_pose_candidates(im, dets),
    lambda d, im, dets: d.find_grip_pose_candidates(im, detect_rets=dets),
    lambda d, im, dets: d.find_grip_pose_candidates(org_im=im, detect_rets=dets),
    lambda d, im, dets: quensa.GripDetector.find_grip_pose_candidates(self=d, org_im=im, detect_rets=dets),
    lambda d, im, dets: quensa.GripDetector.find_grip_pose_candidates(d, im, dets),
]


@pytest.mark.parametrize("call", RUNS)
def test_entry_binds_and_runs(call):
    d, im, dets = cut_and_detector()
    rets = call(d, im, dets)
    assert list(rets) == ["im", "grip_poses", "rects", "grip_plats", "fg_mask"]
    assert rets["grip_poses"] == [(168, 193, 20, 15, 0), (168, 167, 20, 15, 0)]


C = quensa.GripDetector
REFUSED = [
    (lambda d, im, x: d.find_grip_pose_candidates(im), "takes exactly 3 positional arguments (2 given)"),
    (lambda d, im, x: d.find_grip_pose_candidates(), "takes exactly 3 positional arguments (1 given)"),
    (lambda d, im, x: d.find_grip_pose_candidates(im, x, 1), "takes exactly 3 positional arguments (4 given)"),
    (lambda d, im, x: d.find_grip_pose_candidates(im, x, 1, org_im=im),
     "takes exactly 3 positional arguments (4 given)"),
    (lambda d, im, x: d.find_grip_pose_candidates(detect_rets=x), "takes exactly 3 positional arguments (1 given)"),
    (lambda d, im, x: d.find_grip_pose_candidates(org_im=im), "takes exactly 3 positional arguments (2 given)"),
    (lambda d, im, x: C.find_grip_pose_candidates(org_im=im, detect_rets=x),
     "takes exactly 3 positional arguments (0 given)"),
    (lambda d, im, x: d.find_grip_pose_candidates(im, other=x), "takes exactly 3 positional arguments (2 given)"),
    (lambda d, im, x: d.find_grip_pose_candidates(im, x, org_im=im),
     "got multiple values for keyword argument 'org_im'"),
    (lambda d, im, x: d.find_grip_pose_candidates(im, x, self=d), "got multiple values for keyword argument 'self'"),
    (lambda d, im, x: d.find_grip_pose_candidates(im, x, foo=1), "got an unexpected keyword argument 'foo'"),
    # of two failing keys, the one named first decides
    (lambda d, im, x: d.find_grip_pose_candidates(im, x, foo=1, org_im=im), "got an unexpected keyword argument 'foo'"),
    (lambda d, im, x: d.find_grip_pose_candidates(im, x, org_im=im, foo=1),
     "got multiple values for keyword argument 'org_im'"),
    (lambda d, im, x: C.find_grip_pose_candidates(d, im, x, **{1: 2}), "keywords must be strings"),
    # any text of the host names the key, a lone surrogate or a NUL included
    (lambda d, im, x: d.find_grip_pose_candidates(im, x, **{"\udc80": 1}),
     "got an unexpected keyword argument '\udc80'"),
    (lambda d, im, x: d.find_grip_pose_candidates(im, x, **{"org_im\0": 1}),
     "got an unexpected keyword argument 'org_im\0'"),
]


def entry_records(tb):
    return [f for f in traceback.extract_tb(tb) if f.name == ENTRY]


@pytest.mark.parametrize("call, text", REFUSED)
def test_entry_refuses_with_a_record_of_its_own(call, text, capsys, tmp_path):
    d, im, dets = cut_and_detector(show_steps=True, out_steps=str(tmp_path / "s"))
    with pytest.raises(TypeError) as e:
        call(d, im, dets)
    assert str(e.value) == "find_grip_pose_candidates() " + text
    records = entry_records(e.value.__traceback__)
    assert len(records) == 1
    assert (records[0].filename, records[0].lineno) == ("processing/quensa", 195)
    assert capsys.readouterr().out == "" and not (tmp_path / "s").exists() and d.calls == 0


def test_collection_errors_pass_untouched():
    d, im, dets = cut_and_detector()
    with pytest.raises(KeyError, match="boxes") as e:
        d.find_grip_pose_candidates(im, {})
    assert entry_records(e.value.__traceback__) == []
    del d.crop_rect
    with pytest.raises(AttributeError):
        d.find_grip_pose_candidates(im, dets)


def test_find_grip_loc_adds_the_crop_origin():
    d = Fixed(detections())
    m = upright_box()
    with pytest.raises(AttributeError):
        d.find_grip_loc(m, 0, (100, 200))
    # the crop origin is read only for a region that yields grips
    assert d.find_grip_loc(np.zeros((5, 5), np.uint8), 0, (0, 0))[0] is None
    d.crop_rect = (50.0, 60)
    assert d.find_grip_loc(m, 0, (100, 200))[0][0] == (278, 193.0, 20, 15, 0)
    assert type(d.find_grip_loc(m, 0, (100, 200))[0][0][1]) is float
    d.crop_rect = (50, 60, 650, 900)
    for poses, rects, plats, mask in (d.find_grip_loc(m, 0, (100, 200)),
                                      d.find_grip_loc(in_mask=m, ind=0, box_org=(100, 200))):
        assert mask is m
        assert poses[0] == (278, 193, 20, 15, 0)
        assert plats[0] == [(193, 268), (193, 288)]
        assert rects[0] == [(186, 268), (200, 268), (200, 288), (186, 288)]
    with pytest.raises(TypeError, match=r"find_grip_pose\(\) takes exactly 2 positional arguments \(3 given\)"):
        d.find_grip_pose({}, {})
    assert d.calls == 0


# ---- the frame road --------------------------------------------------------------------------

CROPS = [
    # (crop_im, crop_rect, detector's crop_rect, wcenter)
    (False, (100, 200, 301, 501), (0, 0, H, W), (200, 350)),
    (True, (-10, -20, H + 5, W + 7), (0, 0, H, W), (237, 313)),
    (True, (10, 20, 110, 220), (10, 20, 110, 220), (60, 120)),
    (True, (50, 50, 50, 80), (0, 0, H, W), (50, 65)),        # no rows
    (True, (100, 0, 50, 40), (0, 0, H, W), (75, 20)),        # inverted
    (True, (500, 0, 600, 640), (0, 0, H, W), (550, 320)),    # below the image
    (True, (-30, 0, -5, 640), (0, 0, H, W), (-17, 320)),     # above it
    (True, (5, 5, 6, 6), (5, 5, 6, 6), (5, 5)),
    (True, (-3, 0, 0, 0), (0, 0, H, W), (-1, 0)),            # halves truncated toward zero
]


@pytest.mark.parametrize("crop_im, given, settled, wcenter", CROPS)
def test_crop_settling(crop_im, given, settled, wcenter, capsys):
    d = Fixed(detections(), crop_im=crop_im, crop_rect=given)
    out = d.find_grip_pose({"im": frame()})
    assert d.crop_rect == settled and all(type(v) is int for v in d.crop_rect)
    assert d.args["wcenter"] == wcenter and d.args["crop_rect"] == given
    t, l, b, r = settled
    assert out["pose"] is None and out["im"].shape == (b - t, r - l, 3)
    assert capsys.readouterr().out == "---------------------------->>>>>>>>>> Find Grip Pose\n"


@pytest.mark.parametrize("crop_im, given, error", [
    (True, (0, 0, 480), ValueError), (True, (0, 0, 480, 640, 1), ValueError),
    # values that are no numbers, or no sequence at all
    (True, ("a", 0, 480, 640), TypeError), (False, ("a", 0, 480, 640), TypeError),
    (True, (None, 0, 480, 640), TypeError), (True, None, TypeError), (True, 5, TypeError),
])
def test_crop_rect_of_another_length_or_kind(crop_im, given, error):
    with pytest.raises(error, match="crop_rect" if error is ValueError else ""):
        Fixed(detections(), crop_im=crop_im, crop_rect=given).find_grip_pose({"im": frame()})


def test_road_draws_the_crop_into_the_frame(capsys):
    d = Fixed(detections(U))
    im = frame()
    out = d.find_grip_pose({"im": im, "depth": np.zeros((H, W), np.uint16)})
    assert d.calls == 1 and d.args["have_depth"] is True
    assert out["pose"] == (168, 193, 20, 15, 0)
    o = out["im"]
    assert o.shape == (H, W, 3) and (im == 90).all()
    assert tuple(o[0, 0]) == (90, 90, 90) and tuple(o[300, 20]) == (90, 90, 90)
    # the workspace: top side on row 100, bottom side on row 400 (one past the cut)
    assert tuple(o[100, 300]) == RED and tuple(o[400, 300]) == RED and tuple(o[250, 600]) == RED
    # the chosen grip red, the other green: their left sides on column 158
    assert tuple(o[193, 158]) == RED and tuple(o[167, 158]) == GREEN
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "---------------------------->>>>>>>>>> Find Grip Pose"
    assert lines[-1].startswith("Runtime: ") and len(lines) == 2
    # an assigned model is what the detector runs
    d.model = lambda inputs: detections()
    assert d.find_grip_pose({"im": im})["pose"] is None and d.calls == 1
    assert d.args["have_depth"] is False


@pytest.mark.parametrize("inputs, have_depth", [({}, False), ({"depth": None}, True)])
def test_road_reads_the_image_after_detection_banner_and_have_depth(inputs, have_depth, capsys):
    d = Fixed(detections(U))
    with pytest.raises(KeyError, match="im"):
        d.find_grip_pose(inputs)
    assert d.calls == 1
    assert capsys.readouterr().out == "---------------------------->>>>>>>>>> Find Grip Pose\n"
    assert d.args["have_depth"] is have_depth and not hasattr(d, "crop_rect")


def test_regions_count_only_inside_the_cut(tmp_path):
    # P's columns 40..49 lie left of the workspace: nothing of them is marked,
    # painted or searched, so its grips centre inside the workspace.
    d = Fixed(detections(P, U), show_mask=True, show_steps=True, out_steps=str(tmp_path))
    d.crop_rect = (100, 50, 400, 600)
    im = frame()
    rets = d.find_grip_pose_candidates(im[100:400, 50:600], d.dets)
    fg = rets["fg_mask"]
    assert fg.shape == (300, 550)
    expected = np.zeros((300, 550), np.uint8)
    expected[110:150, 0:6] = 255     # P, rows 210..249, columns 50..55 of the frame
    expected[60:100, 110:126] = 255  # U
    assert np.array_equal(fg, expected)
    poses = rets["grip_poses"]
    assert len(poses) == 4 and all(50 <= x < 600 and 100 <= y < 400 for x, y, *_ in poses)
    assert poses[0][2] == 6 + 4
    out = d.find_grip_pose({"im": im})
    assert out["pose"] in poses
    assert d.args["out_steps"] == str(tmp_path)
    for name in ("in.png", "grip_out.png", "fg_mask.png", "0_in_mask.png", "1_optimal_mask_color.png"):
        assert (tmp_path / name).is_file()


def test_a_region_wholly_outside_the_cut_is_not_searched(capsys, tmp_path):
    outside = ([0, 0, 40, 60, 0.9], upright_box())
    d = Fixed(detections(outside), show_steps=True, out_steps=str(tmp_path))
    d.crop_rect = (100, 50, 400, 600)
    rets = d.find_grip_pose_candidates(frame()[100:400, 50:600], d.dets)
    assert rets["grip_poses"] == [] and rets["fg_mask"].max() == 0
    assert not any(n.startswith("0_") for n in os.listdir(tmp_path))


def test_score_gate_messages(capsys, tmp_path):
    low = ([150, 150, 190, 210, 0.1234], upright_box())
    d = Fixed(detections(low, low, U), show_steps=True, out_steps=str(tmp_path))
    d.find_grip_pose({"im": frame()})
    lines = capsys.readouterr().out.splitlines()
    assert lines[1:4] == ["Reg 0: rpn score: 0.12 >> removed", "Reg 1: rpn score: 0.12 >> removed", "Reg 0: "]


# ---- a generated scene -------------------------------------------------------------------------

class Truth(quensa.GripDetector):
    def __init__(self, scene, **p):
        super().__init__(args=p)
        self.scene = scene

    def predict_array(self, inputs):
        boxes, masks = [], []
        labels = self.scene["labels"]
        for o in self.scene["objects"]:
            if o["standing"]:
                x1, y1, x2, y2 = o["box"]
                boxes.append([x1, y1, x2, y2, 0.9])
                masks.append(np.where(labels[y1:y2, x1:x2] == o["id"], 255, 0).astype(np.uint8))
        return detections(*zip(boxes, masks))


@pytest.mark.parametrize("seed", [2, 3, 6])
def test_generated_scene_grip_on_a_free_object_near_the_centre(seed, capsys):
    scene = scenes.make_scene(seed=seed, num_objects=5)
    p = dict(PARAMS, close_size=3, angle_step=10, npose=4, grip_h=7, dy=6, grip_w_max=120,
             crop_rect=(40, 60, 440, 580), center_prior=True, grip_d_sigma=40.0, min_size=200,
             nb_radius=2, grip_w_margin=5)
    d = Truth(scene, **p)
    out = d.find_grip_pose({"im": scene["color"], "depth": scene["depth"]})
    x, y = out["pose"][:2]
    assert 60 <= x < 580 and 40 <= y < 440
    ident = scene["labels"][int(y), int(x)]
    assert any(o["id"] == ident and o["standing"] for o in scene["objects"])
    t, l, b, r = d.crop_rect
    rets = d.find_grip_pose_candidates(scene["color"][t:b, l:r], d.predict_array(None))
    fg = np.zeros((H, W), np.uint8)
    fg[t:b, l:r] = rets["fg_mask"]
    sel = d.select_pose(rets["grip_poses"], fg, rets["grip_plats"])
    assert out["pose"] == rets["grip_poses"][sel["best"]] and sel["best"] not in sel["removes"]
    wr, wc = d.args["wcenter"]
    free = [i for i in range(len(rets["grip_poses"])) if i not in sel["removes"]]
    dist = [np.hypot(py - wr, px - wc) for px, py, *_ in rets["grip_poses"]]
    assert dist[sel["best"]] == min(dist[i] for i in free)


# ---- a host's replacement of the detector's own steps --------------------------------------------

shifted_search, first_region_only, first_pose = host_steps(quensa.GripDetector)


def check_search(d, out, own, depth):
    # P (cut at the workspace's left side), then U; box origins in the cut, as ints
    assert d.host_calls == [(0, (100, 0)), (1, (50, 100))]
    assert out["pose"] == (own["pose"][0] + 0.5,) + own["pose"][1:]
    assert any(out["pose"] is p for p in d.made)


def check_collection(d, out, own, depth):
    # the frame cut to the workspace, the detections as the model gave them
    (im, dets), = d.host_calls
    assert im.shape == (300, 550, 3) and dets is d.dets
    assert any(out["pose"] is p for p in d.made["grip_poses"])
    assert out["pose"][1] > 200 and out["im"].shape == (H, W, 3)  # one of P's, drawn on the frame


def check_selection(d, out, own, depth):
    (poses, shape, plats, given_depth), = d.host_calls
    assert len(poses) == len(plats) == 4 and shape == (H, W)  # the foreground of the whole frame
    assert given_depth is depth
    assert out["pose"] is poses[0] and out["pose"] != own["pose"]


HOST_STEPS = [("find_grip_loc", shifted_search, check_search),
              ("find_grip_pose_candidates", first_region_only, check_collection),
              ("select_pose", first_pose, check_selection)]


@pytest.mark.parametrize("how", ["subclass", "assigned"])
@pytest.mark.parametrize("name, fn, check", HOST_STEPS)
@pytest.mark.parametrize("depth", [None, np.zeros((H, W), np.uint16)])
def test_road_calls_a_host_replacement(name, fn, check, how, depth):
    inputs = {"im": frame()}
    if depth is not None:
        inputs["depth"] = depth
    own = Fixed(detections(P, U)).find_grip_pose(dict(inputs))
    d = replaced(Fixed, name, fn, how, detections(P, U))
    d.host_calls, d.made = [], []
    check(d, d.find_grip_pose(inputs), own, depth)


def test_collection_entry_calls_a_host_search():
    d = replaced(Fixed, "find_grip_loc", shifted_search, "assigned", detections(P, U))
    d.host_calls, d.made = [], []
    d.crop_rect = (100, 50, 400, 600)
    rets = d.find_grip_pose_candidates(frame()[100:400, 50:600], d.dets)
    assert d.host_calls == [(0, (100, 0)), (1, (50, 100))]
    assert len(d.made) == len(rets["grip_poses"]) == 4
    assert all(a is b for a, b in zip(rets["grip_poses"], d.made))


# Regions wholly outside the workspace (100, 50, 400, 600), on each side of it.
OUTSIDE = {"left": [0, 150, 40, 210, 0.9], "right": [600, 150, 640, 210, 0.9],
           "above": [150, 20, 190, 80, 0.9], "below": [150, 410, 190, 470, 0.9]}


@pytest.mark.parametrize("side", list(OUTSIDE))
def test_a_region_wholly_outside_the_cut_reaches_no_host_search(side, capsys, tmp_path):
    # Clipped to the cut, such a region keeps no pixel and no place in it: a
    # host's search is not handed an empty mask. It is numbered like any
    # accepted region; the regions around it are searched as before.
    d = replaced(Fixed, "find_grip_loc", shifted_search, "subclass",
                 detections(P, (OUTSIDE[side], upright_box()), U), show_steps=True, out_steps=str(tmp_path))
    d.host_calls, d.made = [], []
    out = d.find_grip_pose({"im": frame()})
    assert d.host_calls == [(0, (100, 0)), (1, (50, 100))]
    assert [l for l in capsys.readouterr().out.splitlines() if l.startswith("Reg")] == ["Reg 0: ", "Reg 1: ",
                                                                                       "Reg 1: "]
    assert out["pose"] in d.made


class Updates(dict):
    """A parameter mapping that logs what goes through update."""

    def update(self, *a, **k):
        self.log.append(dict(*a, **k))
        super().update(*a, **k)


def test_per_frame_keys_are_written_with_update(tmp_path, monkeypatch, capsys):
    (tmp_path / "run").mkdir()
    monkeypatch.chdir(tmp_path / "run")
    a = Updates(PARAMS, show_steps=True)
    a.log = []
    d = Fixed(detections(U))
    d.args = a
    d.find_grip_pose({"im": frame()})
    assert a.log == [{"have_depth": False}, {"wcenter": (250, 325)}, {"out_steps": "../steps"}]
    assert (tmp_path / "steps").is_dir()
    # the collection entry alone adds a missing folder key the same way
    del a["out_steps"]
    a.log = []
    d.find_grip_pose_candidates(frame()[100:400, 50:600], d.dets)
    assert a.log == [{"out_steps": "../steps"}]
