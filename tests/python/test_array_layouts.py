"""Host arrays in every memory layout numpy hands out read as their values:
each entry below gives the same answer for a Fortran-ordered, strided,
reversed, byte-swapped or read-only copy of its arrays as for plain ones."""
import numpy as np
import pytest

from test_morvik import box_region, params as morvik_params
from test_pellatrix_grip import patch_with_minima
from zorvex.processing import fenwold, morvik
from zorvex.utils.pellatrix import GRIP


def as_given(a):
    """The array itself (the pixel lists stay the two views np.nonzero returns)."""
    return a


def fortran(a):
    return np.asfortranarray(a)


def strided(a):
    """Every other element of an array twice as wide in its last axis."""
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],), a.dtype)
    wide[..., ::2] = a
    return wide[..., ::2]


def reversed_view(a):
    """The same values over memory laid out backwards (negative strides)."""
    return np.flip(np.flip(a).copy())


def byte_swapped(a):
    return a.astype(a.dtype.newbyteorder())


def read_only(a):
    b = a.copy()
    b.flags.writeable = False
    return b


LAYOUTS = [as_given, fortran, strided, reversed_view, byte_swapped, read_only]


def suction_detector():
    d = fenwold.SuctionDetector()
    d.load_params(dict(min_depth=300, max_depth=1500, check_depth=True, center_prior=False, suction_d_sigma=40.0,
                       small_obj_size=10, check_size=True, check_prob=True, surf_avg_prob_threshold=0.1,
                       surf_prob_threshold=0.5))
    return d


def suction_frame():
    """A flatness map peaking at (5, 7), a depth with a hole, and the pixel
    list of a region as np.nonzero gives it (two views of one 2-D array)."""
    prob = np.full((10, 12), 0.6)
    prob[5, 7], prob[2, 2] = 1.0, 0.95
    depth = np.full((10, 12), 800, np.uint16)
    depth[2, 2] = 0
    region = np.zeros((10, 12), bool)
    region[1:9, 1:11] = True
    return prob, depth, np.nonzero(region)


def find_suction_loc(layout):
    prob, depth, loc = suction_frame()
    return suction_detector().find_suction_loc(layout(prob), layout(depth), tuple(layout(i) for i in loc))


def find_valid_suction(layout):
    prob, depth, loc = suction_frame()
    loc = tuple(layout(i) for i in loc)
    return suction_detector().find_valid_suction(layout(depth), layout(prob), loc, loc)


def find_grip_loc(layout):
    mask, depth = box_region()
    pose, rect, used = morvik.GripDetector(args=morvik_params(grip_w_margin=3, angle_step=30)).find_grip_loc(
        layout(mask), layout(depth), 0)
    return pose, rect, np.asarray(used).tolist()


def grip_pose(layout):
    g = GRIP(im_center=(100, 80), angle=0, depth=layout(patch_with_minima([40, 55, 55, 30, 20, 20, 30, 50, 60, 45])),
             margin=3)
    return g.grip_h, g.grip_w, g.grip_depth, g.margin, np.asarray(g.depth).tolist()


ENTRIES = {
    "fenwold.find_suction_loc": (find_suction_loc, (5, 7)),
    "fenwold.find_valid_suction": (find_valid_suction, ((5, 7), "")),
    "morvik.find_grip_loc": (find_grip_loc, None),
    "pellatrix.GRIP": (grip_pose, None),
}


@pytest.mark.parametrize("layout", LAYOUTS, ids=[f.__name__ for f in LAYOUTS])
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_every_layout_reads_as_its_values(entry, layout):
    call, known = ENTRIES[entry]
    plain = call(np.ascontiguousarray)
    if known is not None:
        assert plain == known
    assert call(layout) == plain
