import os
import sys

import pytest

SOURCE_DIR = os.environ.get("ZORVEX_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))


@pytest.fixture
def source_dir():
    return SOURCE_DIR
