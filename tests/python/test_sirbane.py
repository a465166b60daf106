"""The instance-mask grip detector through its host module: argument binding,
result forms, the instance detector seen through the host, the frame road on
a generated scene and the viewer form."""
import types

import cv2
import numpy as np
import pytest

from zorvex.platform import daskel, scenes, velcor
from zorvex.processing import sirbane

PARAMS = dict(
    config_file="", checkpoint_file="", classes=["__background__", "object"], line_thick=1,
    min_size=100, max_size=100000, close_size=3, angle_step=10, npose=3, grip_h=6, dy=4,
    grip_w_min=5, grip_w_max=150, center_prior=False, grip_d_sigma=50.0, grip_w_margin=3,
    nb_radius=2, top_n=3)


def params(**changes):
    p = dict(PARAMS)
    p.update(changes)
    return types.SimpleNamespace(**p)


def rectangle(on=255):
    m = np.zeros((40, 40), np.uint8)
    m[5:31, 10:26] = on
    return m


@pytest.fixture
def det():
    return sirbane.GripMaskRCNNModel(args=params(angle_step=90, npose=2, grip_h=3, dy=8, grip_w_max=20,
                                                 close_size=1, min_size=1, grip_w_margin=1))


def test_module_classes():
    assert issubclass(sirbane.GripMaskRCNNModel, velcor.BasDetect)
    assert sirbane.GripMaskRCNNGUiObj.__mro__[1:3] == (sirbane.GripMaskRCNNModel, velcor.BasDetect)
    assert issubclass(sirbane.GripMaskRCNNGUiObj, velcor.DetGuiObj)
    assert sirbane.MaskRCNNDetector is daskel.MaskRCNNDetector
    # the methods the model defines come before the viewer base's
    assert sirbane.GripMaskRCNNGUiObj.get_model is not velcor.DetGuiObj.get_model
    a = params()
    assert sirbane.GripMaskRCNNModel(args=a).args is a


def test_find_grip_loc_result(det):
    rect = rectangle()
    res = det.find_grip_loc(rect)
    assert res == ([(17, 6, 16, 3, 180), (18, 16, 16, 3, 0)],
                   [[(7, 25), (5, 25), (5, 9), (7, 9)], [(15, 10), (17, 10), (17, 26), (15, 26)]],
                   [[(6, 25), (6, 9)], [(16, 10), (16, 26)]])
    assert all(type(v) is int for pose in res[0] for v in pose)
    # By keyword, on the class with self by name, and on the viewer form: the same.
    assert det.find_grip_loc(in_mask=rect) == res
    assert sirbane.GripMaskRCNNModel.find_grip_loc(self=det, in_mask=rect) == res
    gui = sirbane.GripMaskRCNNGUiObj(args=det.args)
    assert gui.find_grip_loc(rect) == res
    # pixels above 0 are the object, whatever the type
    assert det.find_grip_loc(rectangle(1)) == res
    assert det.find_grip_loc(rectangle(1).astype(bool)) == res
    assert det.find_grip_loc(rectangle(1).astype(np.float32) * 0.5) == res
    # grip_h comes back as given, angles as reals for a real step
    det.args.angle_step = 22.5
    poses = det.find_grip_loc(rect)[0]
    assert {type(p[4]) for p in poses} == {float}
    det.args.angle_step, det.args.grip_w_max = 90, 10
    assert det.find_grip_loc(rect) is None  # no gap fits
    det.args.grip_w_max, det.args.min_size = 20, 417
    assert det.find_grip_loc(rect) is None  # the size gate (416 pixels)
    with pytest.raises(ValueError):
        det.find_grip_loc(np.zeros((4, 4, 3), np.uint8))


ARGUMENT_ERRORS = [
    (lambda d, m: d.find_grip_loc(), "find_grip_loc() takes exactly 2 positional arguments (1 given)"),
    (lambda d, m: d.find_grip_loc(m, m), "find_grip_loc() takes exactly 2 positional arguments (3 given)"),
    (lambda d, m: d.find_grip_loc(foo=m), "find_grip_loc() takes exactly 2 positional arguments (1 given)"),
    (lambda d, m: sirbane.GripMaskRCNNModel.find_grip_loc(self=d),
     "find_grip_loc() takes exactly 2 positional arguments (1 given)"),
    (lambda d, m: sirbane.GripMaskRCNNModel.find_grip_loc(),
     "find_grip_loc() takes exactly 2 positional arguments (0 given)"),
    (lambda d, m: d.find_grip_loc(m, in_mask=m), "find_grip_loc() got multiple values for keyword argument 'in_mask'"),
    (lambda d, m: d.find_grip_loc(m, foo=1), "find_grip_loc() got an unexpected keyword argument 'foo'"),
    (lambda d, m: sirbane.GripMaskRCNNModel.find_grip_loc(d, m, **{1: 2}), "find_grip_loc() keywords must be strings"),
    (lambda d, m: d.select_pose([], m), "select_pose() takes at least 4 positional arguments (3 given)"),
    (lambda d, m: d.select_pose(1, 2, 3, 4, 5), "select_pose() takes at most 5 positional arguments (6 given)"),
    (lambda d, m: d.find_grip_pose_candidates(masks=[], x=1),
     "find_grip_pose_candidates() got an unexpected keyword argument 'x'"),
    (lambda d, m: d.find_grip_pose(), "find_grip_pose() takes at least 2 positional arguments (1 given)"),
    (lambda d, m: d.get_model(1), "get_model() takes exactly 1 positional argument (2 given)"),
]


@pytest.mark.parametrize("call, text", ARGUMENT_ERRORS)
def test_argument_errors(det, call, text):
    with pytest.raises(TypeError) as e:
        call(det, rectangle())
    assert str(e.value) == text


class Recorder(daskel.MaskRCNNDetector):
    """An instance detector a host plugs in: records its calls, returns set masks."""
    masks = []

    def __init__(self):
        super().__init__()
        self.calls = []

    def get_model(self, **kwargs):
        self.calls.append(("get_model", kwargs))

    def predict_array(self, rgb, classes=None):
        self.calls.append(("predict_array", rgb.shape, classes))
        return (None, list(self.masks), None)


def scene_frame(seed=3, num_objects=4):
    scene = scenes.make_scene(seed=seed, num_objects=num_objects)
    rgb = np.ascontiguousarray(scene["color"][:, :, ::-1])  # red is (255, 0, 0)
    return scene, velcor.RGBD(rgb=rgb, depth=scene["depth"])


def truth_masks(scene):
    return [(scene["labels"] == o["id"]).astype(np.uint8) for o in scene["objects"] if o["standing"]]


def test_get_model_and_the_hosts_detector(monkeypatch):
    monkeypatch.setattr(sirbane, "MaskRCNNDetector", Recorder)
    a = params(config_file="cfg.json", checkpoint_file="w.pth")
    det = sirbane.GripMaskRCNNModel(args=a)
    assert det.get_model() is None
    assert isinstance(det.model, Recorder)
    assert det.model.calls == [("get_model", {"config_file": "cfg.json", "checkpoint_file": "w.pth"})]
    scene, frame = scene_frame()
    Recorder.masks = truth_masks(scene)
    det.find_grip_pose(frame)
    assert det.model.calls[1] == ("predict_array", (480, 640, 3), a.classes)
    # A model the host assigns is what runs.
    other = Recorder()
    det.model = other
    det.find_grip_pose(frame, disp_mode="depth")
    assert len(other.calls) == 1


def test_default_instance_detector_finds_the_objects():
    det = sirbane.GripMaskRCNNModel(args=params())
    det.get_model()
    assert type(det.model) is daskel.MaskRCNNDetector
    scene, frame = scene_frame()
    out = det.find_grip_pose(frame)
    assert out.shape == (480, 640, 3)
    assert ((out == (255, 0, 0)).all(axis=2)).any()


@pytest.mark.parametrize("seed", [3, 8])
def test_each_object_gets_a_candidate_and_the_chosen_one_is_red(monkeypatch, seed, capsys):
    monkeypatch.setattr(sirbane, "MaskRCNNDetector", Recorder)
    scene, frame = scene_frame(seed)
    masks = truth_masks(scene)
    Recorder.masks = masks
    det = sirbane.GripMaskRCNNModel(args=params())
    det.get_model()
    rets = det.find_grip_pose_candidates(masks)
    assert list(rets) == ["grip_poses", "rects", "grip_plats", "fg_mask"]
    poses, rects, plats = rets["grip_poses"], rets["rects"], rets["grip_plats"]
    assert len(poses) == len(rects) == len(plats)
    owners = [scene["labels"][y, x] for x, y, *_ in poses]
    assert set(owners) == {o["id"] for o in scene["objects"] if o["standing"]}
    fg = rets["fg_mask"]
    assert fg.dtype == np.uint8 and set(np.unique(fg)) == {0, 1}
    assert np.array_equal(fg, np.clip(sum(m.astype(int) for m in masks), 0, 1))

    sel = det.select_pose(poses, fg, plats, frame.depth)
    assert list(sel) == ["best", "top_n", "loc", "removes"]
    assert type(sel["best"]) is int and sel["top_n"].shape == (3, 1) and sel["top_n"][0, 0] == sel["best"]
    assert sel["loc"] == tuple(poses[sel["best"]][:2])
    assert sel["removes"] == sorted(sel["removes"])
    capsys.readouterr()

    out = det.find_grip_pose(frame)
    # The drawing: the display image tinted on the foreground, then every
    # rectangle in index order in the colour of its selection.
    want = frame.disp(mode="rgb").astype(np.float64)
    on = fg > 0
    want[on] = np.trunc(want[on] * 0.7 + np.array([0, 75, 0]))
    want = want.astype(np.uint8)
    for i, rect in enumerate(rects):
        color = (255, 0, 0) if i == sel["best"] else (0, 0, 255) if i in sel["removes"] else (0, 255, 0)
        for k in range(4):
            (r0, c0), (r1, c1) = rect[k], rect[(k + 1) % 4]
            cv2.line(want, (c0, r0), (c1, r1), color, 1)
    assert np.array_equal(out, want)
    red = (out == (255, 0, 0)).all(axis=2)
    rows, cols = zip(*rects[sel["best"]])
    assert red[min(rows):max(rows) + 1, min(cols):max(cols) + 1].any()
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 1 and lines[0].startswith("Timer: detect ")


def test_empty_scene_prints_nothing(monkeypatch, capsys):
    monkeypatch.setattr(sirbane, "MaskRCNNDetector", Recorder)
    Recorder.masks = [np.zeros((480, 640), np.uint8)]
    _, frame = scene_frame()
    det = sirbane.GripMaskRCNNModel(args=params())
    det.get_model()
    out = det.find_grip_pose(frame)
    assert np.array_equal(out, frame.disp(mode="rgb"))
    assert capsys.readouterr().out == ""
    rets = det.find_grip_pose_candidates([])
    assert rets == {"grip_poses": [], "rects": [], "grip_plats": [], "fg_mask": None}


def test_find_grip_pose_before_get_model():
    _, frame = scene_frame()
    with pytest.raises(AttributeError):
        sirbane.GripMaskRCNNModel(args=params()).find_grip_pose(frame)


def test_select_pose_forms(det):
    fg = np.zeros((480, 640), np.uint8)
    fg[0, 0] = 1
    poses = [(320, 240, 10, 3, 0), (240, 320, 10, 3, 0), (320, 240, 12, 3, 90)]
    plats = [[(0, 1), (50, 50)], [(100, 100), (200, 200)], [(300, 300), (300, 310)]]
    det.args.nb_radius, det.args.top_n = 1, -1
    sel = det.select_pose(poses, fg, plats)
    assert sel["removes"] == [0]
    assert sel["best"] == 2 and sel["loc"] == (320, 240)
    assert sel["top_n"].tolist() == [[2], [1]]
    det.args.top_n = 0
    assert det.select_pose(grip_poses=poses, fg_mask=fg, grip_plats=plats, depth=None)["top_n"].shape == (0, 1)
    with pytest.raises(ValueError):
        det.select_pose([], fg, [])


@pytest.mark.parametrize("changes, key", [
    (dict(angle_step=1e-9), "angle_step"), (dict(angle_step=0), "angle_step"), (dict(npose=0), "npose"),
    (dict(npose=10**9), "npose"), (dict(dy=0), "dy"), (dict(grip_h=0), "grip_h"),
    (dict(close_size=0), "close_size"), (dict(center_prior=True, grip_d_sigma=0), "grip_d_sigma"),
])
def test_settings_that_would_break_the_search(det, changes, key):
    for k, v in changes.items():
        setattr(det.args, k, v)
    with pytest.raises(ValueError, match=key):
        det.find_grip_loc(rectangle())


def test_huge_sizes_are_held_to_the_mask(det):
    det.args.close_size, det.args.grip_w_max = 10**6, 100
    assert det.find_grip_loc(rectangle()) is not None
    det.args.close_size, det.args.grip_h = 1, 10**6
    assert det.find_grip_loc(rectangle()) is None


def test_viewer_form(monkeypatch, capsys):
    monkeypatch.setattr(sirbane, "MaskRCNNDetector", Recorder)
    scene, frame = scene_frame()
    gui = sirbane.GripMaskRCNNGUiObj(args=params())
    gui.get_model()
    assert isinstance(gui.model, Recorder)

    # The whole frame as workspace: the detector's own drawing.
    Recorder.masks = truth_masks(scene)
    whole = velcor.RGBD(rgb=frame.rgb, depth=frame.depth, workspace=velcor.WorkSpace(bbox=(0, 0, 640, 480)))
    assert np.array_equal(gui.gui_process_single(whole), gui.find_grip_pose(whole))
    assert np.array_equal(gui.gui_process_single(whole, filename="x.png"), gui.find_grip_pose(whole))
    # A viewer loop of the frame library takes the same road, with the host's model.
    model = gui.model
    assert np.array_equal(velcor.gui_run(gui, [whole])[0], gui.find_grip_pose(whole))
    assert gui.model is not model and isinstance(gui.model, Recorder)  # get_model ran again
    assert [c[0] for c in gui.model.calls] == ["get_model", "predict_array", "predict_array"]

    # A workspace reaching past the frame: the detector sees the cut; outside it
    # the plain display image.
    ws = velcor.WorkSpace(bbox=(200, 100, 900, 700))
    part = velcor.RGBD(rgb=frame.rgb, depth=frame.depth, workspace=ws)
    Recorder.masks = [m[100:, 200:] for m in truth_masks(scene)]
    out = gui.gui_process_single(part, 0, "unnamed", "rgb")
    plain = part.disp(mode="rgb")
    assert np.array_equal(out[:100], plain[:100]) and np.array_equal(out[:, :200], plain[:, :200])
    assert np.array_equal(out[100:, 200:], gui.find_grip_pose(part.crop()))
    assert not np.array_equal(out, plain)

    with pytest.raises(ValueError, match="method_ind"):
        gui.gui_process_single(part, method_ind=1)
    # an object outside the box is not seen: the masks of the cut are empty
    Recorder.masks = [np.zeros((380, 440), np.uint8)]
    assert np.array_equal(gui.gui_process_single(part), plain)


def test_parameter_file(source_dir):
    import json
    import os
    p = json.load(open(os.path.join(source_dir, "data", "samples", "instance_grip_params.json")))
    assert set(PARAMS) <= set(p)
    det = sirbane.GripMaskRCNNModel(args=types.SimpleNamespace(**p))
    scene, frame = scene_frame(5)
    rets = det.find_grip_pose_candidates(truth_masks(scene))
    owners = {scene["labels"][y, x] for x, y, *_ in rets["grip_poses"]}
    assert owners == {o["id"] for o in scene["objects"] if o["standing"]}


def test_odd_inputs_end_in_errors_or_sound_values(det):
    fg = np.zeros((20, 30), np.uint8)
    fg[5, 5] = 1
    far = [[(1e300, -1e300), (float("nan"), 3)]]
    sel = det.select_pose([(1e300, float("nan"), 1, 1, 0)], fg, far)
    assert sel["best"] == 0 and sel["removes"] == []
    det.args.nb_radius = 10**18
    assert det.select_pose([(0, 0, 1, 1, 0)], fg, [[(5.5, 5), (0, 0)]])["removes"] == [0]
    with pytest.raises(ValueError):
        det.select_pose([(0, 0, 1, 1, 0)], np.zeros((4, 4, 3), np.uint8), [[(0, 0), (0, 0)]])
    with pytest.raises(IndexError):
        det.select_pose([(0, 0, 1, 1, 0), (1, 1, 1, 1, 0)], fg, [[(0, 0), (0, 0)]])
    with pytest.raises(ValueError):
        det.find_grip_pose_candidates([rectangle(1), np.zeros((10, 10), np.uint8)])
    det.args.grip_w_margin = 2**40
    with pytest.raises(ValueError, match="grip_w_margin"):
        det.find_grip_loc(rectangle())


def test_viewer_refuses_a_drawing_of_another_size():
    class Wrong(sirbane.GripMaskRCNNGUiObj):
        def find_grip_pose(self, rgbd, disp_mode="rgb"):
            return np.zeros((3, 3, 3), np.uint8)

    _, frame = scene_frame()
    with pytest.raises(ValueError):
        Wrong(args=params()).gui_process_single(frame)
