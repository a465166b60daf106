"""GRIPS: construction, colours and selection; editing, sorting and depth
queries; subsets that share their poses with the set they came from."""
import types

import numpy as np
import pytest

from zorvex.utils.pellatrix import GRIP, GRIPS

DEFAULT, HIGH, BEST = (0, 0, 255), (0, 255, 0), (255, 0, 0)


def grips_at(depths):
    """One grip per centre depth (3 x 3 patches of that depth)."""
    return [GRIP(im_center=(10 * i, 5), angle=0, depth=np.full((3, 3), d, np.uint16))
            for i, d in enumerate(depths)]


# ---- construction -------------------------------------------------------------------

CONSTRUCTION = [
    # (scores, high_score, scores seen, argmax, max, best, colours)
    (None, 0.8, [-1, -1, -1], 0, -1, 0, [BEST, DEFAULT, DEFAULT]),
    ([0.5, 0.9, 0.9], 0.8, [0.5, 0.9, 0.9], 1, 0.9, 1, [DEFAULT, BEST, HIGH]),
    ([0.2, 0.6, 0.1], 0.5, [0.2, 0.6, 0.1], 1, 0.6, 1, [DEFAULT, BEST, DEFAULT]),
    ([0.2, 0.8, 0.7], 0.7, [0.2, 0.8, 0.7], 1, 0.8, 1, [DEFAULT, BEST, HIGH]),  # threshold inclusive
    ((0.3, 0.1, 0.2), 0.8, (0.3, 0.1, 0.2), 0, 0.3, 0, [BEST, DEFAULT, DEFAULT]),
]


@pytest.mark.parametrize("scores,high,seen,argmax,max_score,best,colours", CONSTRUCTION)
def test_construction_derives_best_and_colours(scores, high, seen, argmax, max_score, best, colours):
    s = GRIPS(grips=grips_at([500, 600, 700]), scores=scores, high_score=high)
    assert s.len == 3
    assert s.scores == seen and type(s.scores) is type(seen)
    assert (s.score_argmax, s.max_score, s.best_ind) == (argmax, max_score, best)
    assert type(s.max_score) is type(max_score)
    assert s.disp_colors == colours


def test_single_pose_is_wrapped_into_a_list():
    g = grips_at([500])[0]
    s = GRIPS(grips=g)
    assert s.grips == [g] and s.grips[0] is g
    assert (s.scores, s.best_ind, s.disp_colors) == ([-1], 0, [BEST])


def test_set_holds_the_callers_containers():
    poses, scores, colours = grips_at([1, 2]), np.array([0.3, 0.9]), [HIGH, DEFAULT]
    s = GRIPS(grips=poses, scores=scores, disp_colors=colours)
    assert s.grips is poses and s.scores is scores and s.disp_colors is colours
    assert s.best_ind == 1 and s.disp_colors == [HIGH, DEFAULT]  # given colours kept
    poses.append(grips_at([3])[0])
    scores[0] = 0.95
    s.infer()
    assert s.len == 3 and s.best_ind == 0


def test_four_scores_with_a_tie_at_the_top():
    s = GRIPS(grips=grips_at([1, 2, 3, 4]), scores=[0.5, 0.9, 0.9, 0.85])
    assert (s.score_argmax, s.max_score, s.best_ind) == (1, 0.9, 1)
    assert s.disp_colors == [DEFAULT, BEST, HIGH, HIGH]
    assert s.get_top_higher_inds() == [1, 2, 3]


EMPTY = [(dict(), IndexError), (dict(scores=[]), ValueError)]


@pytest.mark.parametrize("kwargs,error", EMPTY)
def test_empty_set_needs_colours(kwargs, error):
    with pytest.raises(error):
        GRIPS(grips=[], **kwargs)
    s = GRIPS(grips=[], disp_colors=[])
    assert (s.len, s.scores, s.best_ind) == (0, [], 0)


# ---- best choice ------------------------------------------------------------------------

def evaluated(depths, scores, high=0.8):
    """Poses whose evaluation falls with their centre depth (insertion depth 10)."""
    poses = []
    for d in depths:
        row = [d + 10] * 3 + [d] * 3 + [d + 10] * 3
        g = GRIP(im_center=(0, 0), angle=0, depth=np.array([row], np.uint16))
        g.margin, g.grip_deep_max = 3, 320
        poses.append(g)
    return GRIPS(grips=poses, scores=scores, high_score=high)


ARGS = types.SimpleNamespace(depth_max=1000)
BEST_BY_EVAL = [
    # (centre depths, scores, expected best index with args)
    ([500, 400, 300, 400], [0.5, 0.9, 0.7, 0.9], 1),   # 1 and 3 evaluate equal and highest
    ([500, 400, 300, 400], [0.5, 0.3, 0.7, 0.1], 0),   # nobody reaches 0.8
    ([500, 600, 300], [0.95, 0.99, 0.85], 2),          # the nearest high pose beats higher scores
    ([500, 5000, 6000], [0.1, 0.9, 0.95], 0),          # every evaluation at or below -1
]


@pytest.mark.parametrize("depths,scores,best", BEST_BY_EVAL)
def test_best_with_a_parameter_set_evaluates_the_high_poses(depths, scores, best):
    s = evaluated(depths, scores)
    assert s.get_best_ind(args=ARGS) == best
    assert s.best_ind == int(np.argmax(scores))  # only returned, not stored
    assert s.get_best_ind() == s.score_argmax


def test_best_grip_stores_the_choice_and_recolours():
    s = evaluated([500, 600, 300], [0.95, 0.99, 0.85])
    s.disp_colors = [HIGH, HIGH, HIGH]
    g = s.get_best_grip(args=ARGS)
    assert g is s.grips[2] and s.best_ind == 2
    assert s.disp_colors == [HIGH, HIGH, BEST]


class Bias:
    def __init__(self, by_x):
        self.by_x = by_x

    def center_bias(self, pt=None, pts=None):
        return self.by_x[pt[0]]


def test_best_with_a_workspace_weights_by_centre_bias():
    s = evaluated([500, 500], [0.9, 0.9])
    s.grips[0].im_center, s.grips[1].im_center = (0, 0), (1, 0)
    assert s.get_best_ind(workspace=Bias({0: 0.9, 1: 0.1}), args=ARGS) == 1
    assert s.get_best_ind(workspace=Bias({0: 0.1, 1: 0.9}), args=ARGS) == 0


# ---- rankings and top-n --------------------------------------------------------------------

def test_sort_score_inds_descending_is_the_exact_reverse():
    s = GRIPS(grips=grips_at([1, 2, 3, 4]), scores=[0.5, 0.2, 0.5, 0.9])
    asc = s.sort_score_inds(descending=False)
    assert asc.dtype.kind == "i" and list(asc) == [1, 0, 2, 3]
    assert list(s.sort_score_inds()) == list(asc[::-1])
    assert list(s.sort_score_inds(scores=[3, 1, 2])) == [0, 2, 1]


TOP_N = [
    # (n, scores=, indices)
    (10, None, [3, 1, 2, 0]),
    (2, None, [3, 1]),
    (0, None, []),
    (10, [0.1, 0.2, 0.3, 0.4, 0.9, 0.8], [4, 5, 3, 2]),  # other scores ranked, len caps the count
]


@pytest.mark.parametrize("n,other,inds", TOP_N)
def test_top_n(n, other, inds):
    s = GRIPS(grips=grips_at([1, 2, 3, 4]), scores=[0.1, 0.6, 0.4, 0.9])
    assert s.get_top_n_inds(n, scores=other) == inds
    if other is None:
        assert s.get_top_n_grips(n) == [s.grips[i] for i in inds]
        assert s.get_top_n_scores(n) == [s.scores[i] for i in inds]


def test_threshold_selections():
    s = GRIPS(grips=grips_at([1, 2, 3]))
    assert s.get_top_higher_inds(score=-1) == [0, 1, 2]
    s = GRIPS(grips=grips_at([1, 2, 3]), scores=[0.8, 0.2, 0.95])
    assert s.get_top_higher_inds() == [0, 2]
    assert s.get_top_higher_grips(score=0.9) == [s.grips[2]]


# ---- subsets share their poses ----------------------------------------------------------------

def test_get_part_shares_poses_and_rebuilds_the_rest():
    s = GRIPS(grips=grips_at([1, 2, 3]), scores=[0.6, 0.3, 0.9], high_score=0.5)
    assert s.get_part() is s and s.get_grip() is s
    assert s.disp_colors == [HIGH, DEFAULT, BEST]
    part = s.get_part(inds=[2, 0])
    assert part.grips[0] is s.grips[2] and part.grips[1] is s.grips[0]
    assert part.scores == [0.9, 0.6] and part.high_score == 0.8
    assert part.disp_colors == [BEST, DEFAULT]  # 0.6 is no longer high
    assert s.get_part(inds=np.array([1, 1])).grips == [s.grips[1], s.grips[1]]
    with pytest.raises(IndexError):
        s.get_part(inds=[3])


def test_get_grip_of_a_set_without_scores_scores_every_pose_minus_one():
    s = GRIPS(grips=grips_at([1, 2]), scores=[0.2, 0.9])
    s.scores = None
    sub = s.get_grip(inds=[1])
    assert sub.scores == [-1] and sub.grips[0] is s.grips[1]
    with pytest.raises(TypeError):
        s.get_part(inds=[1])


def test_shift_is_seen_through_every_set_holding_the_pose():
    s = GRIPS(grips=grips_at([300, 100, 200]), scores=[0.1, 0.5, 0.9])
    subsets = [s.get_part(inds=[2]), s.sort(), s.get_on_top_grip(top=1.0), s.get_grip(inds=[2, 1])]
    g = s.grips[2]
    assert subsets[0].grips[0] is g and subsets[1].grips[0] is g
    s.grips[1].shift(dx=1, dy=2)
    assert subsets[2].grips[0].im_center == (11, 7)
    assert subsets[3].grips[1].im_center == (11, 7)


# ---- editing and sorting ------------------------------------------------------------------------

def test_add_grip_appends_to_the_callers_lists_and_keeps_colours():
    poses, scores = grips_at([1, 2]), [0.9, 0.3]
    s = GRIPS(grips=poses, scores=scores)
    g = grips_at([3])[0]
    s.add_grip(g, score=0.95)
    assert poses[-1] is g and scores == [0.9, 0.3, 0.95]
    assert (s.len, s.best_ind, s.max_score) == (3, 2, 0.95)
    assert s.disp_colors == [BEST, DEFAULT, HIGH]
    s.add_grip(grips_at([4])[0])
    assert s.scores[-1] == -1 and s.disp_colors[-1] == HIGH and s.len == 4


GROW_REFUSED = [
    (lambda gs: dict(grips=tuple(gs))),
    (lambda gs: dict(grips=gs, scores=np.array([0.1, 0.2]))),
    (lambda gs: dict(grips=gs, scores=(0.1, 0.2))),
]


@pytest.mark.parametrize("make", GROW_REFUSED)
def test_add_grip_refuses_containers_that_cannot_grow(make):
    poses = grips_at([1, 2])
    s = GRIPS(**make(list(poses)))
    before = list(s.grips)
    with pytest.raises(AttributeError):
        s.add_grip(grips_at([3])[0])
    assert list(s.grips) == before and s.len == 2


def test_set_scores_rederives_without_recolouring():
    s = GRIPS(grips=grips_at([1, 2]), scores=[0.9, 0.3])
    new = [0.1, 0.7]
    s.set_scores(new)
    assert s.scores is new and s.best_ind == 1 and s.disp_colors == [BEST, DEFAULT]
    s.set_scores(None)
    assert (s.scores, s.best_ind, s.max_score) == ([-1, -1], 0, -1)


SORTS = [(True, [1, 2, 0], [0.9, 0.5, 0.2]), (False, [0, 2, 1], [0.2, 0.5, 0.9])]


@pytest.mark.parametrize("descending,order,scores", SORTS)
def test_sort_carries_scores_and_colours(descending, order, scores):
    s = GRIPS(grips=grips_at([1, 2, 3]), scores=[0.2, 0.9, 0.5], high_score=0.5)
    out = s.sort(descending=descending)
    assert [out.grips[i] is s.grips[j] for i, j in enumerate(order)] == [True] * 3
    assert out.scores == scores and out.high_score == 0.8
    assert out.disp_colors == [s.disp_colors[j] for j in order]
    assert out.best_ind == int(np.argmax(scores))
    assert s.scores == [0.2, 0.9, 0.5]  # receiver unchanged


# ---- depth queries --------------------------------------------------------------------------------

DEPTH_QUERIES = [
    (None, [820, 640, 700]),
    ([2, 0], [700, 820]),
    ((1,), [640]),
    (1, 640),
    (np.int64(2), 700),
]


@pytest.mark.parametrize("inds,expected", DEPTH_QUERIES)
def test_get_grip_depths(inds, expected):
    s = GRIPS(grips=grips_at([820, 640, 700]))
    assert s.get_grip_depths(inds) == expected


ON_TOP = [
    ([100, 200, 150, 300], 0.5, [0, 1, 2]),
    ([100, 200, 150, 300], 1, [0]),
    ([100, 200, 150, 300], 0, [0, 1, 2, 3]),
    ([400, 400, 400], 0.9, [0, 1, 2]),
]


@pytest.mark.parametrize("depths,top,kept", ON_TOP)
def test_get_on_top_grip(depths, top, kept):
    s = GRIPS(grips=grips_at(depths), scores=[0.9] * len(depths))
    out = s.get_on_top_grip(top=top)
    assert len(out.grips) == len(kept) and all(out.grips[k] is s.grips[i] for k, i in enumerate(kept))
    assert out.scores == [-1] * len(kept) and out.best_ind == 0
    assert out.disp_colors == [BEST] + [DEFAULT] * (len(kept) - 1)


def test_get_on_top_grip_with_nothing_to_keep_fails():
    with pytest.raises(IndexError):
        GRIPS(grips=grips_at([100, 200])).get_on_top_grip(top=1.5)


def test_grip_centres_are_the_poses_own():
    s = GRIPS(grips=grips_at([1, 2]))
    assert s.get_grip_centers() == [(0, 5), (10, 5)]
    assert s.get_grip_centers()[1] is s.grips[1].im_center
