import os
import sys

import pytest

SOURCE_DIR = os.environ.get("ZORVEX_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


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
