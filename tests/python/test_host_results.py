"""What a host's replaced search hands back is read in the form the
library's own gives, and a result of another form is refused in the
library's words: grip rectangles of four corners and plate pairs of two
points (the region roads), maps of the depth's size (the suction detector)."""
import contextlib
import io
import json
import os

import cv2
import numpy as np
import pytest

from zorvex.processing import fenwold, ladrune, morvik, quensa, tavrel

BOX = [300, 200, 360, 260]
RECT = [(200, 300), (260, 300), (260, 360), (200, 360)]
PLATES = [(230, 300), (230, 360)]


def sample(source_dir, name):
    return os.path.join(source_dir, "data", "samples", name)


@pytest.fixture
def frame(source_dir):
    return {"im": cv2.imread(sample(source_dir, "frame1_color.png")),
            "depth": cv2.imread(sample(source_dir, "frame1_depth.png"), cv2.IMREAD_UNCHANGED)}


def detections():
    return {"boxes": [np.zeros((0, 5)), np.array([BOX + [0.9]], float)],
            "masks": [[], [np.full((60, 60), 255, np.uint8)]]}


def params(source_dir, name):
    with open(sample(source_dir, name)) as f:
        return json.load(f)


def run_road(road, source_dir, frame, rect, plates):
    """The road's result with a host's find_grip_loc handing back one grip
    with the given rectangle (and plates, where the road takes them)."""
    if road in ("ladrune", "quensa"):
        def search(self, in_mask, ind, box_org):
            return [(330, 230, 40, 7, 0)], [rect], [plates], in_mask
        base, name = (ladrune if road == "ladrune" else quensa).GripDetector, "multipose_grip_params.json"
    elif road == "tavrel":
        def search(self, in_mask, ind, depth_box=None):
            return [(10, 10, 20, 7, 0)], [rect], in_mask
        base, name = tavrel.GripDetector, "tavrel_params.json"
    else:
        def search(self, in_mask, depth_margin, ind):
            return (10, 10, 20, 7, 0), rect, in_mask
        base, name = morvik.GripDetector, "region_grip_params.json"
    cls = type("Host", (base,), {"find_grip_loc": search, "predict_array": lambda self, inputs: detections()})
    with contextlib.redirect_stdout(io.StringIO()):
        if road in ("morvik", "quensa"):
            return cls(args=params(source_dir, name)).find_grip_pose(frame)
        d = cls()
        d.load_params(params(source_dir, name))
        return d.find_grip_pose(frame, detections())


ROADS = ["morvik", "tavrel", "ladrune", "quensa"]


@pytest.mark.parametrize("road", ROADS)
def test_a_host_grip_of_the_right_form_is_taken(road, source_dir, frame):
    res = run_road(road, source_dir, frame, RECT + [(0, 0)], PLATES + [(0, 0)])  # items past the form unread
    if road in ("morvik", "tavrel"):
        assert len(res["params"][1]) == 1
    else:
        assert res["pose"] == (330, 230, 40, 7, 0)


@pytest.mark.parametrize("road,rect,plates,message", [
    *[(road, RECT[:3], PLATES, "a grip rectangle has four corners") for road in ROADS],
    ("ladrune", RECT, PLATES[:1], "a grip has two plate points"),
    ("quensa", RECT, [], "a grip has two plate points"),
])
def test_a_host_grip_of_another_form_is_refused(road, rect, plates, message, source_dir, frame):
    with pytest.raises(ValueError, match=message):
        run_road(road, source_dir, frame, rect, plates)


@pytest.mark.parametrize("method,result,message", [
    ("calc_depth_var_scale", lambda d: (d, d, d[:1]), r"calc_depth_var_scale must give \(var_depth, a_array, b_array\)"),
    ("calc_depth_var_scale", lambda d: (d, d), r"calc_depth_var_scale must give"),
    ("calc_depth_var", lambda d: (d, d[:, :1], d), r"calc_depth_var must give \(prob_map, a_array, b_array\)"),
    ("calc_depth_var", lambda d: [d, d, d, d], r"calc_depth_var must give"),
])
def test_host_maps_of_another_form_are_refused(method, result, message, source_dir, frame):
    """A replaced flatness step must give three maps of the depth crop's size."""
    cls = type("Host", (fenwold.SuctionDetector,), {method: lambda self, d, *rest: result(np.asarray(d, float))})
    det = cls()
    det.load_params(params(source_dir, "fenwold_params.json"))
    caller = "calc_depth_var" if method == "calc_depth_var_scale" else "find_suction_pose"
    with pytest.raises(ValueError, match=message), contextlib.redirect_stdout(io.StringIO()):
        if caller == "calc_depth_var":
            det.calc_depth_var(frame["depth"][:60, :80])
        else:
            det.find_suction_pose(frame, detections(), ["__background__", "object"])


@pytest.mark.parametrize("method", ["calc_depth_var_scale", "calc_depth_var"])
def test_host_maps_of_the_depths_size_are_used(method, source_dir, frame):
    """The host's maps are what the detector goes on with (read as doubles)."""
    def maps(self, d, *rest):
        d = np.asarray(d)
        first = np.zeros(d.shape, np.float32) if method == "calc_depth_var_scale" else np.full(d.shape, 0.75, np.float32)
        return first, np.full(d.shape, 0.5), np.full(d.shape, -0.25)
    cls = type("Host", (fenwold.SuctionDetector,), {method: maps})
    det = cls()
    det.load_params(params(source_dir, "fenwold_params.json"))
    with contextlib.redirect_stdout(io.StringIO()):
        if method == "calc_depth_var_scale":
            _, a, b = det.calc_depth_var(frame["depth"][:60, :80])
            assert a.dtype == np.float64 and np.all(a == 0.5) and np.all(b == -0.25)
        else:
            out = det.find_suction_pose(frame, detections(), ["__background__", "object"])
            assert np.any(out["prob_map"] == 0.75)
