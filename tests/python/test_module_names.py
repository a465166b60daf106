"""The names each detector module binds when it loads, in their order, so a
host that reads them from the module or star-imports it finds them."""
import configparser
import importlib
import math
import os
import time

import cv2
import numpy as np
import pytest

from zorvex.platform import daskel, pool, proc_utils, toolkit, velcor

HELPERS = ("calc_depth_mask", "mask_guided_matting", "box_out_of_workspace", "truncate_box",
           "get_color", "show_box", "show_order", "box_mask_filter", "rotate2D")
PATHS = {"exists": os.path.exists, "makedirs": os.makedirs, "join": os.path.join}
COMMON = {"np": np, "cv2": cv2, "math": math}


def detector(module, cls="GripDetector"):
    return getattr(importlib.import_module("zorvex.processing." + module), cls)


def frame_library():
    """The frame library's public names, as a star import takes them over."""
    return {name: getattr(velcor, name) for name in velcor.__all__}


def expected(module):
    """name -> what the module must hold under it."""
    helpers = {name: getattr(proc_utils, name) for name in HELPERS}
    region = {"rotate": toolkit.rotate_mask, "time": time.time, **COMMON, **helpers}
    return {
        "morvik": {**region, **PATHS, "MaskRCNNDetector": daskel.MaskRCNNDetector},
        "tavrel": {**region, "configparser": configparser, "os": os},
        "ladrune": {**region, **PATHS},
        "quensa": {**region, **PATHS, "MaskRCNNDetector": daskel.MaskRCNNDetector},
        "fenwold": {**COMMON, **helpers, **PATHS, "sqrt": math.sqrt, "exp": math.exp, "time": time.time},
        "belmarch": {**COMMON, **helpers, **PATHS, "time": time.time, "configparser": configparser,
                     "GripDetector": detector("morvik"),
                     "SuctionDetector": detector("fenwold", "SuctionDetector")},
        "sirbane": {"cv2": cv2, "np": np, "rotate": toolkit.rotate_mask,
                    "MaskRCNNDetector": daskel.MaskRCNNDetector},
        "nimbrel": {"cv2": cv2, "np": np, **frame_library(), "time": time.time},
        "brannock": {"GripScorer": detector("nimbrel", "GripScorer"), "np": np, "cv2": cv2,
                     **frame_library(), "ray": pool},
        "wistmoor": {"np": np, "cv2": cv2, "rotate": toolkit.rotate_mask, **frame_library(), "ray": pool,
                     "os": os},
        "hollerin": {"np": np, "cv2": cv2, "rotate": toolkit.rotate_mask, "ArrayUtils": velcor.ArrayUtils,
                     "ProcUtils": velcor.ProcUtils, "ray": pool},
        "corvanel": {"np": np, "cv2": cv2, **frame_library(), "ray": pool},
    }[module]


MODULES = ["morvik", "tavrel", "ladrune", "quensa", "fenwold", "belmarch", "sirbane", "nimbrel", "brannock",
           "wistmoor", "hollerin", "corvanel"]
ROWS = [(m, name) for m in MODULES for name in expected(m)]


@pytest.mark.parametrize("module, name", ROWS)
def test_module_binds_the_name(module, name):
    mod = importlib.import_module("zorvex.processing." + module)
    assert getattr(mod, name) is expected(module)[name]


@pytest.mark.parametrize("module", MODULES)
def test_star_import_brings_every_name(module):
    ns = {}
    exec("from zorvex.processing.%s import *" % module, ns)
    for name, value in expected(module).items():
        assert ns[name] is value, name


# The names in binding order: a later binding of the same name (the
# utilities' star import over an earlier one) keeps the first one's place.
ORDER = [
    ("morvik", ["rotate", "time", "np", "cv2", "math", "rotate2D", "exists", "makedirs", "join",
                "MaskRCNNDetector", "GripDetector"]),
    ("tavrel", ["rotate", "configparser", "time", "np", "cv2", "math", "get_color", "os", "GripDetector"]),
    ("ladrune", ["rotate", "time", "np", "cv2", "math", "rotate2D", "join", "exists", "makedirs",
                 "GripDetector"]),
    ("quensa", ["rotate", "time", "np", "cv2", "math", "rotate2D", "join", "exists", "makedirs",
                "MaskRCNNDetector", "GripDetector"]),
    ("fenwold", ["cv2", "np", "sqrt", "exp", "time", "exists", "makedirs", "join", "math",
                 "box_mask_filter", "SuctionDetector"]),
    ("belmarch", ["cv2", "np", "time", "configparser", "GripDetector", "SuctionDetector", "math",
                  "show_order", "exists", "makedirs", "join", "find_grasp_pose"]),
    ("sirbane", ["cv2", "np", "rotate", "RGBD", "DetGuiObj", "MaskRCNNDetector", "GripMaskRCNNModel"]),
    ("nimbrel", ["cv2", "np", "BasCifarClassfier", "ProcUtils", "time", "GripScorer"]),
    ("brannock", ["GripScorer", "DetGui", "EdgePairFinder", "np", "cv2", "Timer", "ray", "Dataset", "GRIPS",
                  "GripDetector"]),
    ("wistmoor", ["np", "cv2", "rotate", "ArrayUtils", "ray", "os", "GRIP", "find_grip_pts",
                  "find_grip_pts_ray", "EdgePairFinder"]),
    ("hollerin", ["np", "cv2", "rotate", "ArrayUtils", "ProcUtils", "GRIP", "ray", "find_grip_pts",
                  "find_grip_pts_ray", "EdgePairFinder"]),
    ("corvanel", ["BasCifarClassfier", "np", "cv2", "RGBD", "ray", "SUCTIONS", "SUCTION", "Dataset",
                  "SuctionDetector"]),
]


@pytest.mark.parametrize("module, names", ORDER)
def test_names_are_bound_in_order(module, names):
    keys = list(vars(importlib.import_module("zorvex.processing." + module)))
    assert [k for k in keys if k in names] == names


def test_processing_utilities_export_the_array_library_opencv_and_math():
    for name, value in COMMON.items():
        assert name in proc_utils.__all__ and getattr(proc_utils, name) is value
