"""The classifier grip detector through its host module: construction on the
ombry base, the assertion on inputs, the ranking through an assigned
grip_evaluator, messages, show_locs and grips across a generated scene."""
import json
import os
import types

import numpy as np
import pytest

from zorvex.platform import ombry, scenes
from zorvex.processing import drovane

import drovane_cases


@pytest.fixture(scope="module")
def cfg_path():
    root = os.environ.get("ZORVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    return os.path.join(root, "data", "samples", "drovane.cfg")


@pytest.fixture(scope="module")
def det(cfg_path):
    return drovane.GripDetector(cfg_path=cfg_path)


def two_boxes():
    d = np.full((120, 160), 800, np.uint16)
    d[30:80, 20:60] = 740
    d[40:90, 100:120] = 700
    return d


class Scripted:
    """Class probabilities that rank the frames by their position, last best."""

    def __init__(self):
        self.calls = []

    def __call__(self, rgbds):
        self.calls.append(rgbds)
        p = np.linspace(0.1, 0.9, len(rgbds))
        return np.stack([1 - p, p], axis=1)


def test_detector_is_an_ombry_object_with_an_ordinary_evaluator(det):
    assert isinstance(det, ombry.BasObj)
    assert det.gidx == 1
    assert det.args.classes == ["background", "grip"]
    assert callable(det.grip_evaluator)
    assert isinstance(det.grip_evaluator.__self__, ombry.BasCifarClassfier)


def test_inputs_without_depth_fail_before_anything_is_printed(det, capsys):
    with pytest.raises(AssertionError) as e:
        det.predict_dict({"rgb": np.zeros((4, 4, 3), np.uint8)})
    assert str(e.value) == ""
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("call, text", [
    (lambda d: d.predict_dict(), "predict_dict() takes at least 2 positional arguments (1 given)"),
    (lambda d: d.predict_dict({}, "a", "b"), "predict_dict() takes at most 3 positional arguments (4 given)"),
    (lambda d: d.predict_dict({}, name="x"), "predict_dict() got an unexpected keyword argument 'name'"),
    (lambda d: d.predict_dict(None), "argument of type 'NoneType' is not iterable"),
    (lambda d: d.predict_dict({"depth": None}), "inputs['depth'] must be an image, not None"),
    (lambda d: drovane.show_locs(), "show_locs() takes at least 2 positional arguments (0 given)"),
    (lambda d: drovane.show_locs(np.zeros((2, 2)), ([0], [0]), None, np.uint8, (1, 2, 3), 0),
     "show_locs() takes at most 5 positional arguments (6 given)"),
    (lambda d: drovane.show_locs(np.zeros((2, 2)), ([0], [0]), colour=(1, 2, 3)),
     "show_locs() got an unexpected keyword argument 'colour'"),
])
def test_argument_errors(det, call, text):
    with pytest.raises(TypeError) as e:
        call(det)
    assert str(e.value) == text


def test_assigned_evaluator_ranks_the_kept_grips(cfg_path, capsys):
    d = drovane.GripDetector(cfg_path=cfg_path)
    d.args.npose, d.args.top_n, d.args.grad_rad, d.args.angle_step = 12, 5, 2, 30
    scripted = d.grip_evaluator = Scripted()
    out = d.predict_dict({"depth": two_boxes()}, filename="ignored")
    assert len(scripted.calls) == 1
    frames = scripted.calls[0]
    assert len(frames) == 12 and all(isinstance(f, ombry.RGBD) for f in frames)
    p = np.linspace(0.1, 0.9, 12)
    assert [g["score"] for g in out] == pytest.approx(list(p[::-1][:5]))
    for g in out:
        assert set(g) == {"center", "angle", "width", "plates", "depth", "prior", "score"}
    lines = capsys.readouterr().out.splitlines()
    assert lines[0].startswith("Candidate selection elapsed: ") and lines[0].endswith(" s")
    assert lines[1] == "Number of candidates: 12"
    assert lines[2].startswith(">>> Detect grip-pose elapsed: ")
    d.args.top_n = 0
    assert d.predict_dict({"depth": two_boxes(), "rgb": np.zeros((120, 160, 3), np.uint8)}) == []
    assert len(scripted.calls) == 2  # the classifier is still asked
    assert scripted.calls[1][0].rgb is not None
    d.predict_dict({"depth": two_boxes(), "rgb": None})
    assert scripted.calls[2][0].rgb is None


@pytest.mark.parametrize("step, kind", [(30, int), (30.0, float), (7.5, float)])
def test_grip_angles_follow_the_kind_of_the_angle_step(cfg_path, step, kind):
    d = drovane.GripDetector(cfg_path=cfg_path)
    d.args.angle_step, d.args.top_n = step, 100
    d.grip_evaluator = Scripted()
    out = d.predict_dict({"depth": two_boxes()})
    assert out and all(type(g["angle"]) is kind for g in out)
    assert {g["angle"] for g in out} <= {k * step for k in range(int(180 / step) + 2)}


def test_errors_of_an_assigned_evaluator_reach_the_host(cfg_path):
    d = drovane.GripDetector(cfg_path=cfg_path)

    def broken(rgbds):
        raise KeyError("boom")

    d.grip_evaluator = broken
    with pytest.raises(KeyError, match="boom"):
        d.predict_dict({"depth": two_boxes()})
    d.grip_evaluator = lambda rgbds: np.zeros((1, 2))
    with pytest.raises(TypeError, match="one row per frame"):
        d.predict_dict({"depth": two_boxes()})
    d.grip_evaluator = lambda rgbds: np.zeros((len(rgbds), 1))  # no column for "grip" (gidx 1)
    with pytest.raises(IndexError, match="^index 1 is out of bounds for axis 1 with size 1$"):
        d.predict_dict({"depth": two_boxes()})


@pytest.mark.parametrize("gidx, best_first", [(1, True), (0, False), (-1, True), (-2, False)])
def test_gidx_is_an_ordinary_attribute_read_when_ranking(cfg_path, gidx, best_first):
    d = drovane.GripDetector(cfg_path=cfg_path)
    assert type(d.gidx) is int and d.gidx == 1
    d.args.npose, d.args.top_n = 12, 12
    d.grip_evaluator = Scripted()
    d.gidx = gidx  # the host's choice of column
    scores = [g["score"] for g in d.predict_dict({"depth": two_boxes()})]
    p = np.linspace(0.1, 0.9, 12)
    assert scores == pytest.approx(sorted(p if best_first else 1 - p, reverse=True))
    d.gidx = 2
    with pytest.raises(IndexError, match="^index 2 is out of bounds for axis 1 with size 2$"):
        d.predict_dict({"depth": two_boxes()})
    d.gidx = "1"
    with pytest.raises(TypeError, match="valid indices"):
        d.predict_dict({"depth": two_boxes()})


@pytest.mark.parametrize("depth", [np.full((60, 80), 800, np.uint16), np.zeros((0, 0), np.uint16),
                                   np.zeros((0, 50), np.uint16), np.zeros((1, 1), np.float32)])
def test_no_candidate_gives_none_and_two_lines(det, capsys, depth):
    assert det.predict_dict({"depth": depth}) is None
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 and lines[0].startswith("Candidate selection elapsed: ")
    assert lines[1] == "No grip candidates found ..."


def test_a_frame_too_long_to_turn_is_refused_before_it_is_padded(det):
    with pytest.raises(ValueError, match="too large to search"):
        det.predict_dict({"depth": np.zeros((1, 20000), np.uint16)})


def test_missing_grip_class_and_absurd_settings(cfg_path):
    args = ombry.BasObj(cfg_path=cfg_path).args
    args.classes = ["background", "object"]
    with pytest.raises(ValueError, match="'grip' is not in list"):
        drovane.GripDetector(args=args)
    args.classes = ["background", "grip"]
    d = drovane.GripDetector(args=args)
    for key, value in (("npose", 0), ("angle_step", 0), ("grip_h", 0), ("dy", 0),
                       ("depth_grad_thresh", 0), ("depth_grad_thresh", -30)):
        setattr(args, key, value)
        with pytest.raises(ValueError, match=key):
            d.predict_dict({"depth": two_boxes()})
        args.npose, args.angle_step, args.grip_h, args.dy, args.depth_grad_thresh = 64, 10, 7, 4, 30
    args.npose = 10 ** 9
    assert len(d.predict_dict({"depth": two_boxes()})) == args.top_n


def test_show_steps_is_read_for_the_first_admitted_candidate(cfg_path, capsys):
    fields = dict(vars(ombry.BasObj(cfg_path=cfg_path).args))
    del fields["show_steps"]
    d = drovane.GripDetector(args=types.SimpleNamespace(**fields))
    d.grip_evaluator = Scripted()
    assert d.predict_dict({"depth": np.full((60, 80), 800, np.uint16)}) is None  # nothing admitted
    assert capsys.readouterr().out.splitlines()[-1] == "No grip candidates found ..."
    with pytest.raises(AttributeError, match="show_steps"):
        d.predict_dict({"depth": two_boxes()})


def test_args_replaced_while_a_call_runs(cfg_path):
    import threading
    base = dict(vars(ombry.BasObj(cfg_path=cfg_path).args))
    d = drovane.GripDetector(args=base)
    d.grip_evaluator = Scripted()
    stop, failures = threading.Event(), []

    def swap():
        n = 0
        while not stop.is_set():
            d.args = dict(base, top_n=1 + n % 3)  # every old set is dropped at once
            n += 1

    t = threading.Thread(target=swap)
    t.start()
    try:
        for _ in range(20):
            out = d.predict_dict({"depth": two_boxes()})
            if not 1 <= len(out) <= 3:
                failures.append(len(out))
    finally:
        stop.set()
        t.join()
    assert failures == []


def test_grips_across_the_objects_of_a_generated_scene(det):
    s = scenes.make_scene(seed=11, num_objects=5, depth_noise=1.0, holes=12)
    out = det.predict_dict({"depth": s["depth"], "rgb": s["color"]})
    assert len(out) == det.args.top_n
    scores = [g["score"] for g in out]
    assert scores == sorted(scores, reverse=True)
    hit = set()
    for g in out:
        x, y = g["center"]
        obj = int(s["labels"][y, x])
        assert obj > 0  # every grip centre lies on an object
        hit.add(obj)
    standing = {o["id"] for o in s["objects"] if o["standing"]}
    assert len(hit & standing) >= 3


def test_show_locs_casts_paints_and_keeps_the_image():
    im = np.array([[0x1234, 0x00ff], [0x0100, 7]], np.uint16)
    out = drovane.show_locs(im, ([0, 1], [1, 0]))
    assert out.shape == (2, 2, 3) and out.dtype == np.uint8
    assert out[0, 0].tolist() == [0x34] * 3  # low 8 bits
    assert out[0, 1].tolist() == [0, 255, 0] and out[1, 0].tolist() == [0, 255, 0]
    assert im[0, 0] == 0x1234
    mask = np.array([[False, False], [False, True]])
    scaled = drovane.show_locs(im, mask, (0, 0x1234), np.uint8, (1, 2, 3))
    assert scaled[0, 0].tolist() == [255] * 3 and scaled[1, 1].tolist() == [1, 2, 3]
    colour = np.zeros((2, 2, 3), np.uint8)
    assert drovane.show_locs(colour, mask)[1, 1].tolist() == [0, 255, 0]
    # a mask given as nested lists is a mask, not a pair of index lists
    painted = drovane.show_locs(colour, mask.tolist(), color=(9, 9, 9))
    assert (painted.sum(axis=2) > 0).tolist() == mask.tolist()
    assert drovane.show_locs(im=colour, locs=[[1], [0]], data_type=np.uint8)[1, 0].tolist() == [0, 255, 0]


def test_a_mapping_of_parameters_and_a_host_subclass(cfg_path):
    args = dict(vars(ombry.BasObj(cfg_path=cfg_path).args))

    class Mine(drovane.GripDetector):
        def __init__(self, **kw):
            super().__init__(**kw)
            self.seen = 0

    d = Mine(args=args)
    assert d.args is args and d.gidx == 1 and d.seen == 0
    out = d.predict_dict({"depth": two_boxes()})
    assert 0 < len(out) <= args["top_n"]
    d.args = dict(args, top_n=2)  # the detector reads the set it holds at the call
    assert len(d.predict_dict({"depth": two_boxes()})) == 2


@pytest.mark.parametrize("name", list(drovane_cases.CASES))
def test_kept_grips_stay_exactly_those_pinned(name):
    # centres, angles, widths, priors and patches of every kept grip in slot
    # order, on frames whose depth units or noise multiply the depth edges
    with open(drovane_cases.KEPT) as f:
        pinned = json.load(f)[name]
    assert pinned
    assert drovane_cases.kept_grips(name) == pinned
