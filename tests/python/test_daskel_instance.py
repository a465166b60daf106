"""The instance detector as hosts and the region detectors use it."""
import json
import os
import types

import numpy as np
import pytest

from zorvex.platform import daskel, scenes

CLASSES = ["__background__", "object"]


@pytest.fixture
def samples(source_dir):
    return os.path.join(source_dir, "data", "samples")


@pytest.fixture(scope="module")
def scene():
    return scenes.make_scene(seed=8, num_objects=5, depth_noise=1.5, holes=10)


def full_masks(result, shape):
    """Per-class result -> list of full-frame boolean masks (all classes)."""
    out = []
    for boxes, masks in zip(result["boxes"], result["masks"]):
        for box, mask in zip(boxes, masks):
            x1, y1, x2, y2 = box[:4].astype(int)
            full = np.zeros(shape, bool)
            full[y1:y2, x1:x2] = mask == 255
            out.append(full)
    return out


def best_iou(gt, masks):
    return max([(gt & m).sum() / (gt | m).sum() for m in masks], default=0.0)


@pytest.mark.parametrize("frame", ["frame1", "frame2", "frame3"])
def test_every_standing_object_of_the_sample_frames_is_one_instance(samples, frame):
    s = scenes.load_sample(samples, frame)
    det = daskel.MaskRCNNDetector({"classes": CLASSES})
    det.get_model(config_file=os.path.join(samples, "instance_detector.json"), checkpoint_file=None)
    result = det.predict_array({"im": s["color"], "depth": s["depth"]})
    masks = full_masks(result, s["labels"].shape)
    standing = [o for o in s["objects"] if o["standing"]]
    assert len(standing) >= 6
    for o in standing:
        assert best_iou(s["labels"] == o["id"], masks) >= 0.8, o
    assert len(masks) == len(s["objects"])


class Attrs:
    pass


def attr_args():
    a = Attrs()
    a.classes = ["__background__", "object", "other"]
    return a


@pytest.mark.parametrize("args", [{"classes": ["__background__", "object", "other"]}, attr_args()],
                         ids=["mapping", "attributes"])
def test_per_class_form(scene, args):
    det = daskel.MaskRCNNDetector(args)
    assert det.args is args
    inputs = {"im": scene["color"], "depth": scene["depth"], "extra": object()}
    result = det.predict_array(inputs)
    assert list(result) == ["boxes", "masks"]
    assert len(result["boxes"]) == len(result["masks"]) == 3
    background, objects, other = result["boxes"]
    assert background.shape == (0, 5) and other.shape == (0, 5)
    assert result["masks"][0] == [] and result["masks"][2] == []
    assert objects.dtype == np.float64 and objects.shape == (5, 5)
    assert list(objects[:, 4]) == sorted(objects[:, 4], reverse=True)
    assert ((objects[:, 4] > 0.5) & (objects[:, 4] < 1)).all()
    for box, mask in zip(objects, result["masks"][1]):
        x1, y1, x2, y2 = box[:4]
        assert mask.dtype == np.uint8 and mask.shape == (y2 - y1, x2 - x1)
        assert set(np.unique(mask)) == {0, 255}
    # the caller's arrays are read, never written
    assert inputs["depth"] is scene["depth"]
    # classes handed in take the place of the parameter set's
    assert len(det.predict_array(inputs, classes=["object"])["boxes"]) == 1


def test_image_form_gives_full_frame_masks(scene):
    det = daskel.MaskRCNNDetector()
    rgb = np.ascontiguousarray(scene["color"][:, :, ::-1])  # the frame container's channel order
    boxes, masks, labels = det.predict_array(rgb, classes=CLASSES)
    assert boxes.shape == (5, 5) and labels == ["object"] * 5
    for box, mask in zip(boxes, masks):
        assert mask.shape == scene["labels"].shape and mask.dtype == np.uint8
        assert set(np.unique(mask)) == {0, 1}
        rows, cols = np.nonzero(mask)
        assert tuple(box[:4]) == (cols.min(), rows.min(), cols.max() + 1, rows.max() + 1)
        best = max(((scene["labels"] == o["id"]) & (mask == 1)).sum() / ((scene["labels"] == o["id"]) | (mask == 1)).sum()
                   for o in scene["objects"])
        assert best >= 0.8
    # with depth handed in as well, the depth road gives the same objects
    with_depth = det.predict_array(scene["color"], depth=scene["depth"])
    assert len(with_depth[1]) == 5


def test_empty_scene_has_no_instances():
    s = scenes.make_scene(num_objects=0, depth_noise=2.0, holes=30)
    det = daskel.MaskRCNNDetector({"classes": CLASSES})
    for inputs in ({"im": s["color"], "depth": s["depth"]}, {"im": s["color"]}):
        result = det.predict_array(inputs)
        assert [b.shape for b in result["boxes"]] == [(0, 5), (0, 5)]
        assert result["masks"] == [[], []]
    assert det.predict_array(s["color"])[1] == []


def test_construction_and_parameter_set(tmp_path):
    det = daskel.MaskRCNNDetector()
    with pytest.raises(AttributeError, match="'MaskRCNNDetector' object has no attribute 'args'"):
        det.args
    with pytest.raises(AttributeError, match="args"):
        det.predict_array({"im": np.zeros((8, 8, 3), np.uint8)})
    params = {"classes": CLASSES}
    det.args = params
    assert det.args is params
    cfg = tmp_path / "params.json"
    cfg.write_text(json.dumps({"classes": CLASSES, "rpn_theta": 0.5}))
    from_file = daskel.MaskRCNNDetector(cfg_path=str(cfg))
    assert from_file.args == {"classes": CLASSES, "rpn_theta": 0.5}
    with pytest.raises(ValueError, match="not both"):
        daskel.MaskRCNNDetector(args=params, cfg_path=str(cfg))
    with pytest.raises(KeyError, match="im"):
        det.predict_array({"depth": np.zeros((8, 8), np.uint16)})
    with pytest.raises(ValueError, match="differ in size"):
        det.predict_array({"im": np.zeros((8, 8, 3), np.uint8), "depth": np.zeros((9, 8), np.uint16)})


@pytest.mark.parametrize("contents,error,text", [
    ('{"min_area": 0}', ValueError, "min_area"),
    ('{"min_aera": 10}', ValueError, "min_aera"),
    ('{"min_area": "big"}', ValueError, "min_area"),
    ('[1, 2]', ValueError, "one JSON object"),
    ('{"min_area": ', ValueError, "not valid JSON"),
    (None, FileNotFoundError, "missing.json"),
])
def test_get_model_rejects_bad_configurations(tmp_path, contents, error, text):
    path = tmp_path / "missing.json"
    if contents is not None:
        path.write_text(contents)
    det = daskel.MaskRCNNDetector()
    with pytest.raises(error, match=text):
        det.get_model(config_file=str(path), checkpoint_file="weights.pth")


def test_get_model_takes_its_settings(tmp_path, scene):
    det = daskel.MaskRCNNDetector({"classes": CLASSES})
    assert det.settings["min_area"] == 150
    cfg = tmp_path / "detector.json"
    cfg.write_text(json.dumps({"min_area": 100000}))
    det.get_model(config_file=cfg, checkpoint_file="model_final.pth")
    assert (det.config_file, det.checkpoint_file) == (str(cfg), "model_final.pth")
    assert det.settings["min_area"] == 100000
    assert det.predict_array({"im": scene["color"], "depth": scene["depth"]})["boxes"][1].shape == (0, 5)
    det.get_model()  # no names: the defaults again
    assert det.settings["min_area"] == 150 and det.config_file == ""


class ScriptedNet(daskel.MaskRCNNDetector):
    """A host's network: one fixed detection, and a record of the calls."""

    def __init__(self, args):
        super().__init__(args)
        self.calls = []

    def predict_array(self, inputs, classes=None):
        self.calls.append(inputs)
        return {"boxes": [np.zeros((0, 5)), np.array([[1.0, 2.0, 4.0, 5.0, 0.9]])],
                "masks": [[], [np.full((3, 3), 255, np.uint8)]]}


def test_a_host_override_is_what_the_detector_runs(scene):
    net = ScriptedNet({"classes": CLASSES})
    inputs = {"im": scene["color"]}
    # the model the detectors run calls predict_array through the object
    result = net.model(inputs)
    assert net.calls == [inputs] and result["boxes"][1][0, 4] == 0.9
    # also when predict_array is replaced on the object itself
    base = daskel.MaskRCNNDetector({"classes": CLASSES})
    base.predict_array = lambda inputs: "replaced"
    assert base.model(inputs) == "replaced"
    # a model assigned by the host takes the place of the segmenter
    base.model = types.SimpleNamespace
    assert base.model is types.SimpleNamespace
    # without an override, model is the segmenter itself
    plain = daskel.MaskRCNNDetector({"classes": CLASSES})
    assert len(plain.model({"im": scene["color"], "depth": scene["depth"]})["boxes"][1]) == 5


def test_draw_instances_marks_the_objects(scene):
    det = daskel.MaskRCNNDetector({"classes": CLASSES})
    result = det.predict_array({"im": scene["color"], "depth": scene["depth"]})
    drawn = daskel.draw_instances(scene["color"], result)
    assert drawn.shape == scene["color"].shape and drawn is not scene["color"]
    changed = (drawn != scene["color"]).any(axis=2)
    for o in scene["objects"]:
        assert changed[scene["labels"] == o["id"]].mean() > 0.5
    assert changed[scene["labels"] == 0].mean() < 0.05
