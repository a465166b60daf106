"""Settings and frames the drawing cannot take, refused in the library's own
words: a line thickness outside 1..32767 in every detector that draws with
`line_thick`, and a frame without a pixel in the region roads."""
import contextlib
import io
import types

import numpy as np
import pytest

import test_brannock
import test_ladrune
import test_morvik
import test_quensa
import test_sirbane
import test_tavrel
from region_helpers import road_detections, road_frame
from zorvex.platform import velcor
from zorvex.processing import morvik


class Morvik(morvik.GripDetector):
    def predict_array(self, inputs):
        return road_detections()


def morvik_road(im, depth, **changes):
    return Morvik(args=test_morvik.params(**changes)).find_grip_pose({"im": im, "depth": depth})


def tavrel_road(im, depth, **changes):
    return test_tavrel.detector(**changes).find_grip_pose({"im": im, "depth": depth}, road_detections())


def ladrune_road(im, depth, **changes):
    return test_ladrune.detector(**changes).find_grip_pose({"im": im, "depth": depth}, road_detections())


def quensa_road(im, depth, **changes):
    d = test_quensa.Fixed(test_quensa.detections(test_quensa.U), **changes)
    return d.find_grip_pose({"im": im, "depth": depth})


def ladrune_candidates(im, depth, **changes):
    d = test_ladrune.detector(**changes)
    d.crop_rect = (0, 0) + im.shape[:2]
    return d.find_grip_pose_candidates(im, road_detections())


def quensa_candidates(im, depth, **changes):
    d = test_quensa.Fixed(test_quensa.detections(test_quensa.U), **changes)
    d.crop_rect = (0, 0) + im.shape[:2]
    return d.find_grip_pose_candidates(im, d.dets)


# ---- line_thick ---------------------------------------------------------------------------------

def quensa_frame(**changes):
    # quensa draws only on the road that finds a grip: U in the frame of its own tests
    return quensa_road(test_quensa.frame(), None, **changes)


def sirbane_road(**changes):
    det = test_sirbane.HostCandidates(args=test_sirbane.params(**changes))
    det.seen = []
    test_sirbane.Recorder.masks = [test_sirbane.rectangle(1)]
    det.model = test_sirbane.Recorder()
    return det.find_grip_pose(velcor.RGBD(rgb=np.full((40, 40, 3), 100, np.uint8),
                                          depth=np.zeros((40, 40), np.uint16)))


def brannock_lines(**changes):
    det = test_brannock.Scripted([0.5], **changes)
    f = velcor.RGBD(rgb=np.zeros((60, 60, 3), np.uint8), depth=np.full((60, 60), 700, np.uint16),
                    depth_min=300, depth_max=1200)
    grips = test_brannock.line_grips()
    return det.show_grips(f, types.SimpleNamespace(grips=grips, disp_colors=[(0, 255, 0)] * 3))


DRAWING = {
    "morvik": lambda **c: morvik_road(*road_frame(), **c),
    "tavrel": lambda **c: tavrel_road(*road_frame(), **c),
    "ladrune": lambda **c: ladrune_road(*road_frame(), **c),
    "quensa": quensa_frame,
    "sirbane": sirbane_road,
    "brannock": brannock_lines,
}


@pytest.mark.parametrize("thick", [0, -1, -2**31, 32768, 2**40])
@pytest.mark.parametrize("name", list(DRAWING))
def test_a_thickness_opencv_cannot_draw_is_refused_naming_the_key(name, thick):
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        DRAWING[name](line_thick=thick)
    assert str(e.value) == "line_thick must lie between 1 and 32767, got %d" % thick


@pytest.mark.parametrize("name", list(DRAWING))
def test_thicknesses_at_the_ends_draw_and_a_fraction_is_no_thickness(name):
    with contextlib.redirect_stdout(io.StringIO()):
        for thick in (1, 32767, 3.0):
            DRAWING[name](line_thick=thick)
        with pytest.raises(TypeError, match="parameter 'line_thick' must be an integer"):
            DRAWING[name](line_thick=1.5)


# ---- frames without a pixel ---------------------------------------------------------------------

EMPTY_FRAME = {
    "morvik": morvik_road,
    "tavrel": tavrel_road,
    "ladrune": ladrune_road,
    "quensa": quensa_road,
    "ladrune candidates": ladrune_candidates,
    "quensa candidates": quensa_candidates,
}


@pytest.mark.parametrize("shape", [(0, 640), (480, 0), (0, 0)])
@pytest.mark.parametrize("name", list(EMPTY_FRAME))
def test_a_frame_without_a_pixel_is_refused_by_name(name, shape):
    im, depth = np.zeros(shape + (3,), np.uint8), np.zeros(shape, np.uint16)
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        EMPTY_FRAME[name](im, depth, show_mask=True)
    assert str(e.value) == "im holds no pixel (%d x %d)" % shape


@pytest.mark.parametrize("name", list(EMPTY_FRAME))
def test_a_frame_of_another_kind_is_refused_by_name(name):
    with contextlib.redirect_stdout(io.StringIO()), pytest.raises(ValueError) as e:
        EMPTY_FRAME[name](np.zeros((120, 160), np.uint8), np.zeros((120, 160), np.uint16))
    assert str(e.value) == "im must be an 8-bit colour image of three channels"
