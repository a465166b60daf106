"""SUCTION and SUCTIONS (current form): the pose's measures and hand-made
score, the set's score arrays, best choice, combined top-n rule and subsets."""
import math
import types

import numpy as np
import pytest

from zorvex.platform import velcor
from zorvex.utils.calverd import SUCTION, SUCTIONS

DEFAULT, HIGH, BEST = (0, 0, 255), (0, 255, 0), (255, 0, 0)
ARGS = types.SimpleNamespace(depth_max=1000, num_edge_px_max=40, max_mask_center_dis=40)


def at_depths(depths):
    return [SUCTION(im_center=(10 * i, 3), depth=np.full((3, 3), d, np.uint16)) for i, d in enumerate(depths)]


def edges(count, shape=(8, 8)):
    e = np.zeros(shape, np.uint8)
    e.flat[:count] = 255
    return e


# ---- the pose ---------------------------------------------------------------------

CROPS = [((4, 6), (2, 3)), ((5, 9), (2, 4)), ((1, 1), (0, 0))]


@pytest.mark.parametrize("shape,centre", CROPS)
def test_depth_crop_gives_size_and_centre_depth(shape, centre):
    d = np.arange(shape[0] * shape[1], dtype=np.uint16).reshape(shape)
    s = SUCTION(im_center=(120, 45), suction_depth=640, depth=d)
    assert (s.height, s.width) == shape
    assert s.suction_depth == d[centre] and s.z == d[centre] and type(s.z) is int
    assert s.depth is d


def test_without_a_depth_crop_the_depth_handed_in_stays_and_z_is_absent():
    s = SUCTION(im_center=(120, 45), suction_depth=640)
    assert s.suction_depth == 640
    for name in ("z", "height", "width"):
        assert not hasattr(s, name)
    assert s.loc() == (120, 45, 640)
    assert SUCTION(im_center=(1, 2)).loc() == (1, 2, None)
    s.z = 5  # an attribute the host sets appears alone
    assert s.z == 5 and not hasattr(s, "height") and not hasattr(s, "width")


@pytest.mark.parametrize("edge,count", [(None, 0), (np.zeros((4, 4), np.uint8), 0), (edges(7), 7)])
def test_num_edge_px(edge, count):
    assert SUCTION(edge=edge).get_num_edge_px() == count


class Bias:
    def __init__(self, value):
        self.value, self.calls = value, []

    def center_bias(self, pt=None, pts=None):
        self.calls.append((pt, pts))
        return self.value if pts is None else np.array([self.value] * len(pts))


EVALS = [
    # (score, edge pixels, bias, mask centres, expected)
    (0.9, 10, None, None, 0.3897114),
    (-0.9, 10, None, None, 0.3897114),
    (0.9, 10, 0.19, [(126, 53), (100, 80)], 0.2802215),
    (0.9, 10, 0.19, [(126, 53), (100, 80), (500, 500)], 0.2802215),  # only the nearest counts
    (0.9, 10, None, [(180, 45)], 0.9 * 0.5 * 0.75 ** 0.5 * -0.5),       # beyond the limit: negative
    (0.9, 64, None, None, 0.0),                                         # more edges than the limit
]


@pytest.mark.parametrize("score,n_edges,bias,centres,expected", EVALS)
def test_eval(score, n_edges, bias, centres, expected):
    s = SUCTION(im_center=(120, 45), suction_depth=500, edge=edges(n_edges))
    ws = None if bias is None else Bias(bias)
    got = s.eval(ARGS, workspace=ws, score=score, mask_centers=None if centres is None else np.array(centres))
    assert got == pytest.approx(expected, abs=1e-7)
    if ws is not None:
        assert ws.calls == [(None, [(120, 45)])]  # one value asked for the one point


def test_eval_needs_the_mask_key_only_with_mask_centres():
    s = SUCTION(im_center=(120, 45), suction_depth=500)
    args = types.SimpleNamespace(depth_max=1000, num_edge_px_max=40)
    assert s.eval(args) == pytest.approx(0.5)
    with pytest.raises(AttributeError):
        s.eval(args, mask_centers=[(1, 2)])
    with pytest.raises(TypeError):
        SUCTION(im_center=(1, 2)).eval(args)  # no centre depth


def test_eval_with_the_frame_workspace():
    s = SUCTION(im_center=(10, 5), suction_depth=500)
    ws = velcor.WorkSpace(bbox=(0, 0, 40, 20))
    assert s.eval(ARGS, workspace=ws) == pytest.approx(0.5 * (1 - ws.center_bias(pt=(10, 5))) ** 0.2)


def test_norm_vector_uses_three_samples_next_to_the_centre():
    flat = SUCTION(depth=np.full((3, 3), 700, np.uint16)).norm_vector()
    assert flat == pytest.approx([0, 0, -1])
    tilted = np.array([[700, 700, 710], [700, 700, 710], [700, 700, 710]], np.uint16)
    # points (2, 1, 710), (0, 0, 700), (0, 2, 700): a plane rising by 5 per column
    n = SUCTION(depth=tilted).norm_vector()
    assert n == pytest.approx(np.array([5, 0, -1]) / math.sqrt(26))
    with pytest.raises(IndexError):
        SUCTION(depth=np.ones((2, 5), np.uint16)).norm_vector()


# A crop without samples has no centre to read; one under 3 x 3 has no
# neighbours for the normal.
CROP_FAILURES = [((0, 3), "build"), ((3, 0), "build"), ((5, 2), "norm_vector"), ((1, 1), "norm_vector")]


@pytest.mark.parametrize("shape,step", CROP_FAILURES)
def test_small_depth_crops_fail_with_an_index_error(shape, step):
    with pytest.raises(IndexError):
        SUCTION(depth=np.ones(shape, np.uint16)).norm_vector()
    if step == "norm_vector":
        assert SUCTION(depth=np.ones(shape, np.uint16)).height == shape[0]


# ---- the set ----------------------------------------------------------------------

CONSTRUCTION = [
    # (scores, exp_scores, argmax, best, colours)
    (None, None, 0, 0, [BEST, DEFAULT, DEFAULT]),
    ([0.9, 0.5, 0.95], None, 2, 2, [HIGH, DEFAULT, BEST]),
    ([0.9, 0.5, 0.3], [0.1, 1.0, 0.2], 0, 1, [HIGH, BEST, DEFAULT]),
    ([-1.0, 0.5, 0.2], None, 1, 0, [BEST, DEFAULT, DEFAULT]),   # squared: -1 ranks like 1
    ([0.4, 0.4, 0.2], [1, 1, 1], 0, 0, [BEST, DEFAULT, DEFAULT]),  # equal products: lowest index
    ([0.8, 0.1, 0.2], None, 0, 0, [BEST, DEFAULT, DEFAULT]),
]


@pytest.mark.parametrize("scores,exp,argmax,best,colours", CONSTRUCTION)
def test_construction(scores, exp, argmax, best, colours):
    s = SUCTIONS(suctions=at_depths([5, 6, 7]), scores=scores, exp_scores=exp)
    assert isinstance(s.scores, np.ndarray) and isinstance(s.exp_scores, np.ndarray)
    assert list(s.scores) == ([-1.0] * 3 if scores is None else scores)
    assert list(s.exp_scores) == list(s.scores if exp is None else exp)
    assert (s.score_argmax, s.best_ind, s.len) == (argmax, best, 3)
    assert s.max_score == s.scores[argmax]
    assert s.disp_colors == colours


def test_scores_are_the_sets_own_and_start_as_the_hand_made_scores():
    given = [0.2, 0.4]
    s = SUCTIONS(suctions=at_depths([5, 6]), scores=given)
    assert s.scores is not given and s.exp_scores is s.scores
    single = at_depths([5])[0]
    one = SUCTIONS(suctions=single)
    assert one.suctions == [single] and one.len == 1
    with pytest.raises(ValueError):
        SUCTIONS(suctions=[])
    assert "zorvex.utils.calverd.SUCTIONS object" in repr(s)


def test_best_suction_rebuilds_the_colours_and_ignores_its_arguments():
    s = SUCTIONS(suctions=at_depths([5, 6]), scores=[0.3, 0.9], disp_colors=[HIGH, HIGH])
    assert s.disp_colors == [HIGH, HIGH]
    p = s.get_best_suction(args=None, workspace="unused", mask_centers="unused")
    assert p is s.suctions[1] and s.best_ind == 1 and s.disp_colors == [DEFAULT, BEST]


def falling_rising(n):
    """Scores fall and hand-made scores rise with the index."""
    return SUCTIONS(suctions=at_depths([5] * n), scores=list(np.linspace(0.99, 0.5, n)),
                    exp_scores=list(np.linspace(0.1, 0.9, n)))


V2 = [(12, 1, [2]), (20, 1, [0]), (5, 3, [0, 1, 2]), (12, 0, [])]


@pytest.mark.parametrize("n_poses,n,expected", V2)
def test_combined_top_n(n_poses, n, expected):
    assert falling_rising(n_poses).get_top_n_inds_v2(n=n) == expected


def test_top_n_selections():
    s = SUCTIONS(suctions=at_depths([1, 2, 3, 4]), scores=[0.1, 0.6, 0.4, 0.9])
    assert s.get_top_n_suctions(10) == [s.suctions[i] for i in (3, 1, 2, 0)]
    assert s.get_top_n_suctions(0) == []
    assert s.get_top_n_scores(2) == [0.9, 0.6]
    assert s.get_top_n_inds(2, scores=[4, 3, 2, 1]) == [0, 1]
    assert list(s.sort_score_inds(descending=False)) == [0, 2, 1, 3]
    assert s.get_top_higher_inds(score=0.6) == [1, 3]
    assert s.get_top_higher_suctions() == [s.suctions[3]]


def test_get_part_carries_both_score_arrays():
    s = SUCTIONS(suctions=at_depths([1, 2, 3]), scores=[0.9, 0.5, 0.6], exp_scores=[0.1, 0.2, 0.3],
                 high_score=0.55)
    assert s.get_part() is s
    part = s.get_part(inds=(2, 0))
    assert part.suctions[0] is s.suctions[2] and part.suctions[1] is s.suctions[0]
    assert list(part.scores) == [0.6, 0.9] and list(part.exp_scores) == [0.3, 0.1]
    assert part.high_score == 0.8 and part.best_ind == 0
    assert part.disp_colors == [BEST, HIGH]
    cell = s.get_part(inds=np.array([1, 2]))
    assert cell.get_top_n_inds_v2(n=1) == [1]
    s.suctions[2].im_center = (77, 78)
    assert part.get_suction_centers()[0] == (77, 78)


def test_sort_drops_the_hand_made_scores_and_carries_colours():
    s = SUCTIONS(suctions=at_depths([1, 2]), scores=[0.2, 0.7], exp_scores=[5.0, 0.1],
                 disp_colors=[(1, 1, 1), (2, 2, 2)])
    out = s.sort()
    assert out.suctions == [s.suctions[1], s.suctions[0]]
    assert list(out.scores) == [0.7, 0.2] and list(out.exp_scores) == [0.7, 0.2]
    assert out.disp_colors == [(2, 2, 2), (1, 1, 1)] and out.best_ind == 0


ON_TOP = [([500, 600, 700], 0.5, [0, 1]), ([500, 500, 500], 0.5, [0, 1, 2]), ([500, 600, 700], 1, [0])]


@pytest.mark.parametrize("depths,top,kept", ON_TOP)
def test_get_on_top_suction(depths, top, kept):
    s = SUCTIONS(suctions=at_depths(depths), scores=[0.9] * len(depths))
    out = s.get_on_top_suction(top=top)
    assert [out.suctions[k] is s.suctions[i] for k, i in enumerate(kept)] == [True] * len(kept)
    assert list(out.scores) == [-1.0] * len(kept) and out.best_ind == 0
    assert out.disp_colors == [BEST] + [DEFAULT] * (len(kept) - 1)


def test_depth_queries_and_accessors():
    s = SUCTIONS(suctions=at_depths([500, 600, 700]))
    assert s.get_grip_depths() == [500, 600, 700]
    assert s.get_grip_depths(1) == 600 and s.get_grip_depths((2, 0)) == [700, 500]
    assert s.get_suction_locs() == [(0, 3, 500), (10, 3, 600), (20, 3, 700)]
    assert [list(n) for n in s.norm_vectors()] == [[0.0, 0.0, -1.0]] * 3


def test_add_suction_grows_both_score_arrays_and_the_callers_list():
    poses = at_depths([1, 2])
    s = SUCTIONS(suctions=poses)
    extra = at_depths([3])[0]
    s.add_suction(extra)
    assert poses[-1] is extra and s.len == 3
    assert list(s.scores) == [-1, -1, -1] and list(s.exp_scores) == [-1, -1, -1]
    assert s.best_ind == 0 and s.disp_colors[-1] == HIGH
    s.add_suction(at_depths([4])[0], score=2.0)
    assert s.best_ind == 3 and s.get_best_ind() == 3  # the product stays defined


def test_set_scores_keeps_the_old_hand_made_scores():
    s = SUCTIONS(suctions=at_depths([1, 2]), scores=[0.1, 0.9])
    s.set_scores((0.9, 0.1))
    assert (s.score_argmax, s.max_score, s.best_ind) == (0, 0.9, 0)
    assert list(s.exp_scores) == [0.1, 0.9]
    assert s.disp_colors == [DEFAULT, BEST]  # colours not rebuilt
    assert s.scores[0] == 0.9 and isinstance(s.scores, np.ndarray)


# Replacing the scores leaves exp_scores holding the very array it was.
REPLACE_SCORES = [
    lambda s: s.set_scores((0.9, 0.1)),
    lambda s: setattr(s, "scores", np.array([0.9, 0.1])),
    lambda s: s.infer(),
]


@pytest.mark.parametrize("replace", REPLACE_SCORES)
def test_replaced_scores_leave_the_old_array_as_hand_made_scores(replace):
    s = SUCTIONS(suctions=at_depths([1, 2]), scores=[0.1, 0.9])
    old = s.scores
    replace(s)
    assert s.exp_scores is old and s.scores is not old
    assert list(s.exp_scores) == [0.1, 0.9]
    old[1] = 0.0  # an edit through the host's reference is seen
    assert s.get_best_ind() == 0


def test_threshold_is_inclusive_and_in_place_edits_are_seen():
    s = SUCTIONS(suctions=at_depths([1, 2]), scores=[0.8, 0.3])
    assert s.disp_colors == [BEST, DEFAULT] and s.get_top_higher_inds() == [0]
    s.scores[1] = 0.85
    assert s.get_top_higher_inds() == [0, 1]
