import os
import sys

import pytest

SOURCE_DIR = os.environ.get("ZORVEX_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


@pytest.fixture(autouse=True)
def _own_working_dir(tmp_path_factory, monkeypatch):
    """Every test starts in a folder of its own, so images a detector writes
    next to the working directory never land in the source tree."""
    monkeypatch.chdir(tmp_path_factory.mktemp("cwd"))


@pytest.fixture
def source_dir():
    return SOURCE_DIR


@pytest.fixture
def in_scratch(tmp_path, monkeypatch):
    """Runs in tmp/run with tmp/results present for the result images of a frame road."""
    (tmp_path / "run").mkdir()
    (tmp_path / "results").mkdir()
    monkeypatch.chdir(tmp_path / "run")
    return tmp_path


def scene_detections(scene, score=0.9):
    """The per-class detections (background, then one class) of a generated
    scene's objects: their boxes with `score` and box-sized 0/255 masks."""
    import numpy as np

    boxes, masks = [], []
    for o in scene["objects"]:
        x1, y1, x2, y2 = o["box"]
        boxes.append([x1, y1, x2, y2, score])
        masks.append(((scene["labels"][y1:y2, x1:x2] == o["id"]) * 255).astype(np.uint8))
    return [np.zeros((0, 5)), np.array(boxes, float)], [[], masks]
