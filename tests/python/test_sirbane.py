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
    # grip_h comes back as given (the very object), angles as reals for a real step
    det.args.grip_h = np.int64(3)
    assert all(type(p[3]) is np.int64 for p in det.find_grip_loc(rect)[0])
    assert all(type(p[3]) is np.int64 for p in det.find_grip_pose_candidates([rect])["grip_poses"])
    det.args.grip_h = 3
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


@pytest.mark.parametrize("dtype", [np.uint8, bool, np.int64, np.float32])
def test_foreground_keeps_the_masks_element_type(det, dtype):
    fg = det.find_grip_pose_candidates([rectangle(1).astype(dtype), np.zeros((40, 40), dtype)])["fg_mask"]
    assert fg.dtype == np.dtype(dtype) and np.array_equal(fg, rectangle(1))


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
    # a thin strip no camera makes would need a padded square of gigabytes
    strip = np.zeros((3, 60000), np.uint8)
    strip[:, 100:120] = 1
    with pytest.raises(ValueError, match="too large"):
        det.find_grip_loc(strip)


def test_viewer_refuses_a_drawing_of_another_size():
    class Wrong(sirbane.GripMaskRCNNGUiObj):
        def find_grip_pose(self, rgbd, disp_mode="rgb"):
            return np.zeros((3, 3, 3), np.uint8)

    _, frame = scene_frame()
    with pytest.raises(ValueError):
        Wrong(args=params()).gui_process_single(frame)


class HostLoc(sirbane.GripMaskRCNNModel):
    """A host's own search: one fixed grip on every mask, calls recorded."""

    def find_grip_loc(self, in_mask):
        self.seen.append((in_mask.dtype, int(in_mask.max())))
        return ([(20, 10, 8, 3, 0)], [[(9, 16), (11, 16), (11, 24), (9, 24)]], [[(10, 16), (10, 24)]])


class HostSelect(sirbane.GripMaskRCNNModel):
    """A host's own selection: always the last candidate, the first one removed."""

    def select_pose(self, grip_poses, fg_mask, grip_plats, depth=None):
        self.seen.append((len(grip_poses), fg_mask.shape, depth.shape))
        return {"best": np.int64(len(grip_poses) - 1), "top_n": None, "loc": None, "removes": [1, 0]}


class HostCandidates(sirbane.GripMaskRCNNModel):
    """A host's own candidate collection: one rectangle, an empty foreground."""

    def find_grip_pose_candidates(self, masks):
        self.seen.append(len(masks))
        return {"grip_poses": [(5, 5, 4, 3, 0)], "rects": [[(2, 3), (8, 3), (8, 7), (2, 7)]],
                "grip_plats": [[(5, 3), (5, 7)]], "fg_mask": np.zeros((40, 40), np.uint8)}


def run_host(cls, masks, frame_size=(40, 40)):
    det = cls(args=params(angle_step=90, npose=2, grip_h=3, dy=8, grip_w_max=20, close_size=1, min_size=1,
                          grip_w_margin=1, nb_radius=0))
    det.seen = []
    Recorder.masks = masks
    det.model = Recorder()
    frame = velcor.RGBD(rgb=np.full(frame_size + (3,), 100, np.uint8), depth=np.zeros(frame_size, np.uint16))
    return det, frame, det.find_grip_pose(frame)


def red(out):
    return (out == (255, 0, 0)).all(axis=2)


def test_the_road_calls_a_hosts_own_methods(capsys):
    two = [rectangle(1), np.zeros((40, 40), np.uint8)]
    # find_grip_loc: called once per mask with 255 times it, through the collection too.
    det, frame, out = run_host(HostLoc, two)
    assert det.seen == [(np.uint8, 255), (np.uint8, 0)]
    rets = det.find_grip_pose_candidates(two)
    assert rets["grip_poses"] == [(20, 10, 8, 3, 0)] * 2 and rets["rects"] == [[(9, 16), (11, 16), (11, 24), (9, 24)]] * 2
    # every mask gave a result, so both are foreground (the empty one adds nothing)
    assert np.array_equal(rets["fg_mask"], rectangle(1))
    assert red(out)[9:12, 16:25].any() and red(out).sum() == red(out)[9:12, 16:25].sum()
    # An override set on the object is honoured as well.
    det = sirbane.GripMaskRCNNModel(args=params(min_size=1))
    det.find_grip_loc = lambda in_mask: None
    assert det.find_grip_pose_candidates(two)["grip_poses"] == []
    det.find_grip_loc = lambda in_mask: ([1], [2])
    with pytest.raises(ValueError, match="expected 3"):
        det.find_grip_pose_candidates(two)

    # select_pose: the drawing follows the host's choice (unordered removes).
    det, frame, out = run_host(HostSelect, [rectangle(1)])
    assert det.seen == [(2, (40, 40), (40, 40))]
    poses, rects, _ = sirbane.GripMaskRCNNModel(args=det.args).find_grip_loc(rectangle())
    (r0, c0), (r1, c1) = rects[1][0], rects[1][2]
    assert red(out)[min(r0, r1):max(r0, r1) + 1, min(c0, c1):max(c0, c1) + 1].any()
    blue = (out == (0, 0, 255)).all(axis=2)
    (r0, c0), (r1, c1) = rects[0][0], rects[0][2]
    assert blue[min(r0, r1):max(r0, r1) + 1, min(c0, c1):max(c0, c1) + 1].any()

    # What a host's methods hand back is checked before it is drawn.
    for rect, error in [([(0.5, 1), (2, 3), (4, 5), (6, 7)], TypeError), ([(2**40, 1), (2, 3), (4, 5), (6, 7)], ValueError)]:
        det = HostLoc(args=det.args)
        det.seen = []
        det.find_grip_loc = lambda in_mask, rect=rect: ([(1, 2, 3, 4, 0)], [rect], [[(0, 0), (0, 0)]])
        det.model = Recorder()
        with pytest.raises(error, match="rectangle corners"):
            det.find_grip_pose(frame)

    # find_grip_pose_candidates: its rectangles are drawn, nothing tinted.
    det, frame, out = run_host(HostCandidates, [rectangle(1)])
    assert det.seen == [1]
    want = frame.disp(mode="rgb")
    for k in range(4):
        (a, b), (c, d) = [(2, 3), (8, 3), (8, 7), (2, 7)][k], [(2, 3), (8, 3), (8, 7), (2, 7)][(k + 1) % 4]
        cv2.line(want, (b, a), (d, c), (255, 0, 0), 1)
    assert np.array_equal(out, want)
    capsys.readouterr()


class GreyFrame(velcor.RGBD):
    """A host's frame class with a display of its own: flat grey."""

    def disp(self, mode="rgb"):
        return np.full(self.rgb.shape, 50, np.uint8)


def test_a_hosts_frame_display_is_drawn_on(monkeypatch, capsys):
    monkeypatch.setattr(sirbane, "MaskRCNNDetector", Recorder)
    gui = sirbane.GripMaskRCNNGUiObj(args=params(min_size=1, close_size=1, grip_w_max=20, angle_step=90, grip_h=3))
    gui.get_model()
    Recorder.masks = [rectangle(1)]
    frame = GreyFrame(rgb=np.full((40, 40, 3), 100, np.uint8), depth=np.zeros((40, 40), np.uint16))
    out = gui.find_grip_pose(frame)
    assert (out[0, 0] == 50).all() and (out[rectangle() > 0] != 100).all()
    assert (out[rectangle() == 0] == 50).sum() > 0.9 * (rectangle() == 0).sum() * 3
    # the viewer pastes the workspace drawing into the host's display of the whole frame
    Recorder.masks = [np.zeros((10, 10), np.uint8)]
    part = GreyFrame(rgb=frame.rgb, depth=frame.depth, workspace=velcor.WorkSpace(bbox=(0, 0, 10, 10)))
    view = gui.gui_process_single(part)
    assert (view[:10, :10] == 100).all() and (view[10:] == 50).all()
    capsys.readouterr()


EMPTY_INPUTS = [
    (lambda d: d.find_grip_loc(np.zeros((0, 0), np.uint8)), None),
    (lambda d: d.find_grip_loc(np.zeros((0, 7), np.float32)), None),
    (lambda d: d.find_grip_pose_candidates([np.zeros((0, 0), np.uint8)]),
     {"grip_poses": [], "rects": [], "grip_plats": [], "fg_mask": None}),
    (lambda d: d.select_pose([(3, 4, 1, 1, 0)], np.zeros((0, 0), np.uint8), [[(0, 0), (1, 1)]])["removes"], []),
    (lambda d: d.select_pose([(3, 4, 1, 1, 0)], [[]], [[(0, 0), (1, 1)]])["best"], 0),
]


@pytest.mark.parametrize("call, want", EMPTY_INPUTS)
def test_empty_inputs_give_the_no_result_value(det, call, want):
    det.args.min_size = 0
    assert call(det) == want


def test_viewer_with_a_workspace_outside_the_frame(monkeypatch):
    monkeypatch.setattr(sirbane, "MaskRCNNDetector", Recorder)
    _, frame = scene_frame()
    gui = sirbane.GripMaskRCNNGUiObj(args=params())
    gui.get_model()
    Recorder.masks = []
    part = velcor.RGBD(rgb=frame.rgb, depth=frame.depth, workspace=velcor.WorkSpace(bbox=(700, 500, 900, 700)))
    assert np.array_equal(gui.gui_process_single(part), part.disp(mode="rgb"))


HOST_TYPE_ERRORS = [
    (lambda d, f: d.find_grip_pose(None), "rgbd must be an RGBD frame, not NoneType"),
    (lambda d, f: d.find_grip_pose(np.zeros((4, 4, 3), np.uint8)), "rgbd must be an RGBD frame, not ndarray"),
    (lambda d, f: d.find_grip_pose(f, disp_mode=None), "disp_mode must be a text, not NoneType"),
    (lambda d, f: d.find_grip_pose(f, 5), "disp_mode must be a text, not int"),
    (lambda d, f: sirbane.GripMaskRCNNGUiObj(args=d.args).gui_process_single(f, 0, "x", b"rgb"),
     "disp_mode must be a text, not bytes"),
    (lambda d, f: sirbane.GripMaskRCNNModel.find_grip_loc(5, rectangle()),
     "find_grip_loc() needs a GripMaskRCNNModel as self, not int"),
    (lambda d, f: sirbane.GripMaskRCNNModel.select_pose(None, [], None, []),
     "select_pose() needs a GripMaskRCNNModel as self, not NoneType"),
    (lambda d, f: sirbane.GripMaskRCNNModel.find_grip_pose(f, f), "find_grip_pose() needs a GripMaskRCNNModel as self, not RGBD"),
    (lambda d, f: sirbane.GripMaskRCNNModel.get_model("x"), "get_model() needs a GripMaskRCNNModel as self, not str"),
]


@pytest.mark.parametrize("call, text", HOST_TYPE_ERRORS)
def test_wrong_argument_types(det, call, text):
    _, frame = scene_frame()
    with pytest.raises(TypeError) as e:
        call(det, frame)
    assert str(e.value) == text


def test_get_model_reads_its_keys_in_call_order(monkeypatch):
    monkeypatch.setattr(sirbane, "MaskRCNNDetector", Recorder)
    det = sirbane.GripMaskRCNNModel(args=types.SimpleNamespace())
    with pytest.raises(AttributeError, match="'config_file'"):
        det.get_model()
    det.args.config_file = "c"
    with pytest.raises(AttributeError, match="'checkpoint_file'"):
        det.get_model()


@pytest.mark.parametrize("key, call, whole", [
    ("min_size", "search", True), ("top_n", "select", True), ("nb_radius", "select", True),
    ("angle_step", "search", False), ("grip_w_max", "search", False),
])
def test_integers_beyond_64_bits_are_refused_naming_the_key(det, key, call, whole):
    # Keys read as whole numbers refuse such a value naming the key; keys read
    # as reals take it as the huge real it is.
    setattr(det.args, key, 10**30)

    def run():
        if call == "search":
            return det.find_grip_loc(rectangle())
        return det.select_pose([(3, 4, 1, 1, 0)], np.zeros((40, 40), np.uint8), [[(0, 0), (1, 1)]])
    if whole:
        with pytest.raises(ValueError, match=key):
            run()
    else:
        run()


def reference_find_grip_loc(a, in_mask):
    """The search written out step by step in numpy and OpenCV, turning and
    turning back with the toolkit's mask and point rotations about the middle
    pixel of the square."""
    import math
    from zorvex.platform import toolkit
    height, width = in_mask.shape
    n = int((in_mask > 0).sum())
    if n < a.min_size or n > a.max_size:
        return None
    org = cv2.morphologyEx(in_mask, cv2.MORPH_CLOSE, np.ones((a.close_size, a.close_size), np.uint8))
    diag = 2 * int(math.sqrt(height ** 2 + width ** 2) / 2) + 1
    top, left = (diag - height) // 2, (diag - width) // 2
    org = cv2.copyMakeBorder(org, top, diag - height - top, left, diag - width - left, cv2.BORDER_CONSTANT)
    mid = diag // 2
    ws, locs, angles = 10000.0 * np.ones(a.npose), [None] * a.npose, [None] * a.npose
    m = a.grip_w_margin
    for theta in np.arange(0, 180 + a.angle_step, a.angle_step):
        mask = toolkit.rotate_mask(org, float(theta))
        k3 = np.ones((3, 3), np.uint8)
        bound = cv2.erode(cv2.dilate(mask, k3) - cv2.erode(mask, k3), np.ones((a.grip_h, 2), np.uint8))
        rows, counts = np.unique(np.where(bound > 0)[0], return_counts=True)
        rows = rows[counts > 1]
        if not len(rows):
            continue
        ymin, ymax = rows.min(), rows.max()
        if ymax - ymin > a.dy:
            strides = list(range(ymin, ymax, a.dy)) + [ymax + 1]
            reduced = [int(np.median(rows[(rows >= s0) & (rows < s1)])) for s0, s1 in zip(strides, strides[1:])
                       if ((rows >= s0) & (rows < s1)).any()]
        else:
            reduced = list(rows)
        for y in reduced:
            xx = np.where(bound[y] > 0)[0]
            for x0, x1 in zip(xx, xx[1:]):
                dd = float(x1 - x0)
                if dd < a.grip_w_min or a.grip_w_max < dd or not (mask[y, x0 + 1:x1 - 1] > 0).all():
                    continue
                if a.center_prior:
                    dd = dd / math.exp(-math.hypot(y - mid, (x0 + x1) / 2 - mid) / a.grip_d_sigma)
                if dd > ws.max():
                    continue
                i = int(np.argmax(ws))
                ws[i], angles[i], locs[i] = dd, theta, [(y, x0 - m + 1), (y, x1 + m - 1)]
    kept = [(loc, ang) for loc, ang in zip(locs, angles) if loc is not None]
    if not kept:
        return None

    def back(p, ang):
        r, c = toolkit.rotate2D(p, float(ang), (mid, mid))
        return (r - top, c - left)

    poses, rects, plats = [], [], []
    for ((y, x1), (_, x2)), ang in kept:
        rr = int(a.grip_h / 2)
        rects.append([back(p, ang) for p in [(y - rr, x1), (y + rr, x1), (y + rr, x2), (y - rr, x2)]])
        plats.append([back((y, x1), ang), back((y, x2), ang)])
        y_c, x_c = back((y, (x1 + x2) / 2), ang)
        poses.append((x_c, y_c, x2 - x1, a.grip_h, ang))
    return poses, rects, plats


def blob_masks():
    """Masks of several shapes: tilted bars, an L, a ring, a disc, two parts."""
    out = []
    for angle in (0, 17, 40, 90, 123):
        m = np.zeros((60, 80), np.uint8)
        box = cv2.boxPoints(((40, 30), (44, 14), angle)).astype(np.int32)
        cv2.fillPoly(m, [box], 1)
        out.append(m)
    m = np.zeros((60, 80), np.uint8)
    m[10:50, 20:32] = 1
    m[38:50, 20:65] = 1
    out.append(m)
    m = np.zeros((60, 80), np.uint8)
    cv2.circle(m, (40, 30), 22, 1, -1)
    cv2.circle(m, (40, 30), 9, 0, -1)
    out.append(m)
    m = np.zeros((61, 61), np.uint8)
    cv2.circle(m, (30, 30), 12, 1, -1)
    m[5:20, 45:56] = 1
    out.append(m)
    return out


@pytest.mark.parametrize("changes", [
    dict(), dict(angle_step=7, npose=4, dy=3), dict(angle_step=22.5, grip_w_margin=4, grip_h=5),
    dict(center_prior=True, grip_d_sigma=20.0, npose=3), dict(close_size=4, grip_h=2, dy=1, npose=5),
])
def test_search_agrees_with_a_step_by_step_reference(changes):
    settings = dict(min_size=10, close_size=1, angle_step=15, npose=2, grip_h=4, dy=6, grip_w_min=3, grip_w_max=40,
                    grip_w_margin=2)
    settings.update(changes)
    a = params(**settings)
    det = sirbane.GripMaskRCNNModel(args=a)
    found = 0
    for mask in blob_masks():
        want = reference_find_grip_loc(a, mask * 255)
        assert det.find_grip_loc(mask * 255) == want
        found += want is not None
    assert found >= 5
