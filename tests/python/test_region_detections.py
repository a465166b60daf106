"""Detections a host hands the four region roads (morvik, tavrel, ladrune,
quensa) that no instance detector should give: a mask larger than its box, a
reversed box, a NaN corner, a box off the frame. Every road reads them alike;
masks a row or column off their box, and plain detections, go on as before."""
import json
import os

import cv2
import numpy as np
import pytest

from zorvex.processing import ladrune, morvik, quensa, tavrel

ROADS = ["morvik", "tavrel", "ladrune", "quensa"]
PARAMS = {"morvik": "region_grip_params.json", "tavrel": "tavrel_params.json",
          "ladrune": "multipose_grip_params.json", "quensa": "multipose_grip_params.json"}
# The box of the example, on the table of the sample frame.
BOX = [300, 200, 360, 260]


def sample(source_dir, name):
    return os.path.join(source_dir, "data", "samples", name)


@pytest.fixture
def frame(source_dir):
    im = cv2.imread(sample(source_dir, "frame1_color.png"))
    depth = cv2.imread(sample(source_dir, "frame1_depth.png"), cv2.IMREAD_UNCHANGED)
    return im, depth


def truth_detections(source_dir):
    """The sample frame's objects as the instance detector would hand them."""
    labels = cv2.imread(sample(source_dir, "frame1_labels.png"), cv2.IMREAD_UNCHANGED)
    with open(sample(source_dir, "frame1_truth.json")) as f:
        objects = json.load(f)["objects"]
    boxes, masks = [], []
    for o in objects:
        x1, y1, x2, y2 = o["box"]
        boxes.append([x1, y1, x2, y2, 0.9])
        masks.append(((labels[y1:y2, x1:x2] == o["id"]) * 255).astype(np.uint8))
    return {"boxes": [np.zeros((0, 5)), np.array(boxes, float)], "masks": [[], masks]}


def one(mask, box=BOX):
    return {"boxes": [np.zeros((0, 5)), np.array([list(box) + [0.9]], float)], "masks": [[], [mask]]}


def grips(road, source_dir, im, depth, dets):
    """The grip centres (x, y) the road gives for the frame and the detections."""
    with open(sample(source_dir, PARAMS[road])) as f:
        params = json.load(f)
    inputs = {"im": im, "depth": depth}
    if road in ("morvik", "quensa"):
        cls = type("Host", (morvik.GripDetector if road == "morvik" else quensa.GripDetector,),
                   {"predict_array": lambda self, inputs: dets})
        res = cls(args=params).find_grip_pose(inputs)
    else:
        d = (tavrel if road == "tavrel" else ladrune).GripDetector()
        d.load_params(params)
        res = d.find_grip_pose(inputs, dets)
    if road in ("morvik", "tavrel"):
        return [tuple(c) for c in res["params"][1]]
    return [] if res["pose"] is None else [tuple(res["pose"][:2])]


def full(rows, cols):
    return np.full((rows, cols), 255, np.uint8)


def with_nan(column):
    def make(source_dir):
        dets = truth_detections(source_dir)
        dets["boxes"][1][:, column] = np.nan
        return dets
    return make


REFUSED = "mask 0 of class 'object' is %d x %d (rows x columns) where its box is 60 x 60: " \
          "a detection mask cannot be larger than its box"

# (case, detections made from the source folder, frame made from the sample
# frame, the ValueError's text or None when the road gives no grip)
BAD = [
    ("wider_mask", lambda s: one(full(60, 200)), None, REFUSED % (60, 200)),
    ("taller_mask", lambda s: one(full(200, 60)), None, REFUSED % (200, 60)),
    ("full_frame_mask", lambda s: one(full(480, 640)), None, REFUSED % (480, 640)),
    ("two_columns_more", lambda s: one(full(60, 62)), None, REFUSED % (60, 62)),
    ("reversed_box", lambda s: one(full(60, 60), [360, 260, 300, 200]), None, None),
    ("reversed_rows", lambda s: one(full(60, 60), [300, 260, 360, 200]), None, None),
    ("reversed_columns", lambda s: one(full(60, 60), [360, 200, 300, 260]), None, None),
    ("nan_x1", with_nan(0), None, None),
    ("nan_y2", with_nan(3), None, None),
    ("box_off_a_one_pixel_frame", lambda s: one(full(40, 40), [100, 100, 140, 140]),
     lambda im, depth: (im[:1, :1].copy(), depth[:1, :1].copy()), None),
]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case, make, cut, error", BAD, ids=[b[0] for b in BAD])
def test_detection_that_cannot_be_a_region(in_scratch, source_dir, frame, capsys, road, case, make, cut, error):
    im, depth = cut(*frame) if cut else frame
    dets = make(source_dir)
    if error is None:
        assert grips(road, source_dir, im, depth, dets) == []
    else:
        with pytest.raises(ValueError) as e:
            grips(road, source_dir, im, depth, dets)
        assert str(e.value) == error


# Masks a row or column off their 60 x 60 box: a shorter one is stopped at or
# padded, one more (a rounded fractional corner) is cut off where the road
# cuts the mask to the box (quensa takes it as delivered).
KEPT = [("row_short", (59, 60)), ("column_short", (60, 59)), ("row_more", (61, 60)),
        ("column_more", (60, 61)), ("both_more", (61, 61))]


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("case, shape", KEPT, ids=[k[0] for k in KEPT])
def test_mask_a_row_or_column_off_its_box_still_finds_the_object(in_scratch, source_dir, frame, capsys, road,
                                                                 case, shape):
    exact = grips(road, source_dir, *frame, one(full(60, 60)))
    got = grips(road, source_dir, *frame, one(full(*shape)))
    assert exact and len(got) == len(exact)
    # every grip lies on the box's square, near its centre (330, 230)
    for x, y in got:
        assert abs(x - 330) <= 6 and abs(y - 230) <= 6
    if road != "quensa" and shape[0] >= 60 and shape[1] >= 60:
        assert got == exact


def test_plain_detections_are_still_found(in_scratch, source_dir, frame, capsys):
    dets = truth_detections(source_dir)
    labels = cv2.imread(sample(source_dir, "frame1_labels.png"), cv2.IMREAD_UNCHANGED)
    found = {road: grips(road, source_dir, *frame, dets) for road in ROADS}
    # one grip per object in morvik, up to npose (3) in tavrel, one chosen in ladrune and quensa
    assert len(found["morvik"]) == 6 and 6 <= len(found["tavrel"]) <= 18
    assert len(found["ladrune"]) == len(found["quensa"]) == 1
    for road, centres in found.items():
        for x, y in centres:
            assert labels[int(y), int(x)] != 0, (road, x, y)
