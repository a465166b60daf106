"""The first-version suction model (osterly) and the grasp list (yevolt)."""
import os
import subprocess
import sys
import types

import numpy as np
import pytest

from zorvex.utils import calverd, osterly, pellatrix, yevolt
from zorvex.utils.osterly import SUCTION, SUCTIONS
from zorvex.utils.yevolt import GRASPS

# the first version's colours are the reverse of the grip set's
DEFAULT, HIGH, BEST = (255, 0, 0), (0, 255, 0), (0, 0, 255)
ARGS = types.SimpleNamespace(depth_max=1000, num_edge_px_max=40)


def at_depths(depths):
    return [SUCTION(im_center=(10 * i, 3), suction_depth=d) for i, d in enumerate(depths)]


class Bias:
    def __init__(self, value=0.0):
        self.value, self.asked = value, []

    def center_bias(self, pt=None, pts=None):
        self.asked.append(pt)
        return self.value


# ---- first-version suction set ---------------------------------------------------------

CONSTRUCTION = [
    # one colour per pose; a single pose is handed in alone
    (None, [-1, -1, -1], 0, -1, 0, [BEST, DEFAULT, DEFAULT]),
    ([0.9, 0.5, 0.95], [0.9, 0.5, 0.95], 2, 0.95, 2, [HIGH, DEFAULT, BEST]),
    ((0.2, 0.85, 0.1), (0.2, 0.85, 0.1), 1, 0.85, 1, [DEFAULT, BEST, DEFAULT]),
    (None, [-1], 0, -1, 0, [BEST]),
]


@pytest.mark.parametrize("scores,seen,argmax,max_score,best,colours", CONSTRUCTION)
def test_construction(scores, seen, argmax, max_score, best, colours):
    poses = at_depths([5, 6, 7][:len(colours)])
    s = SUCTIONS(suctions=poses[0] if len(poses) == 1 else poses, scores=scores)
    assert s.suctions == poses and type(s.suctions) is list and s.len == len(poses)
    assert s.scores == seen and type(s.scores) is type(seen)
    if scores is not None:
        assert s.scores is scores  # kept in the caller's container
    assert (s.score_argmax, s.max_score, s.best_ind) == (argmax, max_score, best)
    assert s.disp_colors == colours


BEST_BY_EVAL = [
    # (centre depths, scores, best, poses asked for their centre bias, colours after the choice)
    ([700, 560, 100], (0.95, 0.9, 0.5), 1, [(0, 3), (10, 3)], [HIGH, BEST, DEFAULT]),  # 0.285 vs 0.396
    ([600, 600, 600], (0.9, 0.9, 0.95), 2, [(0, 3), (10, 3), (20, 3)], [HIGH, HIGH, BEST]),
    ([500, 500, 500], (0.9, 0.9, 0.1), 0, [(0, 3), (10, 3)], [BEST, HIGH, DEFAULT]),  # equal: lower index
    ([100, 200, 300], (0.3, 0.5, 0.7), 0, [], [BEST, DEFAULT, DEFAULT]),  # nobody reaches the threshold
]


@pytest.mark.parametrize("depths,scores,best,asked,colours", BEST_BY_EVAL)
def test_best_suction_by_hand_made_score(depths, scores, best, asked, colours):
    s = SUCTIONS(suctions=at_depths(depths), scores=scores)
    ws = Bias()
    assert s.get_best_ind(ARGS, ws) == best and ws.asked == asked
    assert s.best_ind == s.get_best_ind() == s.score_argmax == int(np.argmax(scores))
    p = s.get_best_suction(args=ARGS, workspace=ws)
    assert p is s.suctions[best] and s.best_ind == best
    assert s.disp_colors == colours


EVALS = [
    # (score, edge pixels, centre bias, expected)
    (0.9, 10, None, 0.3897114),
    (-0.9, 10, None, 0.3897114),
    (0.9, 10, 0.19, 0.3736286),
    (0.9, 64, None, 0.0),  # more edges than the limit: the edge factor bottoms out at 0
]


@pytest.mark.parametrize("score,n_edges,bias,expected", EVALS)
def test_eval(score, n_edges, bias, expected):
    e = np.zeros((8, 8), np.uint8)
    e.flat[:n_edges] = 1
    s = SUCTION(im_center=(120, 45), suction_depth=500, edge=e)
    ws = None if bias is None else Bias(bias)
    assert s.eval(ARGS, workspace=ws, score=score) == pytest.approx(expected, abs=1e-7)
    if ws is not None:
        assert ws.asked == [(120, 45)]  # one centre bias through pt=


def test_pose_keeps_its_input_as_handed_in():
    marker = ["anything"]
    s = SUCTION(im_center=(1, 2), depth=np.full((3, 5), 9, np.uint16), array=marker)
    assert s.array is marker and s.z == 9 and (s.height, s.width) == (3, 5)
    for name in ("arrays", "norm_vector", "loc"):
        assert not hasattr(s, name)
    for name in ("get_part", "get_top_n_inds", "get_top_n_inds_v2", "norm_vectors", "exp_scores"):
        assert not hasattr(SUCTIONS(suctions=at_depths([1])), name)


def test_subsets_share_poses_with_threshold_point_eight():
    s = SUCTIONS(suctions=at_depths([1, 2, 3]), scores=[0.6, 0.3, 0.9], high_score=0.5)
    assert s.get_suction() is s
    part = s.get_suction(inds=[2, 0])
    assert part.suctions[0] is s.suctions[2] and part.suctions[1] is s.suctions[0]
    assert part.scores == [0.9, 0.6] and part.high_score == 0.8
    assert part.disp_colors == [BEST, DEFAULT]
    out = s.sort()
    assert out.suctions == [s.suctions[2], s.suctions[0], s.suctions[1]]
    assert out.disp_colors == [s.disp_colors[2], s.disp_colors[0], s.disp_colors[1]]
    with pytest.raises(TypeError):
        s.sort_score_inds(True, [1, 2, 3])  # orders only its own scores


def test_edits():
    poses = at_depths([1, 2])
    s = SUCTIONS(suctions=poses)
    extra = at_depths([3])[0]
    s.add_suction(extra)
    assert poses[-1] is extra and s.scores == [-1, -1, -1] and s.best_ind == 0
    assert s.disp_colors[-1] == HIGH
    s.set_scores([0.1, 0.9, 0.2])
    assert (s.score_argmax, s.max_score, s.best_ind) == (1, 0.9, 1)
    assert s.disp_colors == [BEST, DEFAULT, HIGH]  # colours stay


def test_on_top_and_depths():
    s = SUCTIONS(suctions=at_depths([500, 600, 700]), scores=[0.9, 0.9, 0.9])
    out = s.get_on_top_suction()
    assert out.suctions == s.suctions[:2] and out.scores == [-1, -1]
    assert out.disp_colors == [BEST, DEFAULT]
    assert s.get_grip_depths() == [500, 600, 700] and s.get_grip_depths(2) == 700


def test_best_suction_replaces_given_colours():
    s = SUCTIONS(suctions=at_depths([1, 2]), scores=[0.2, 0.9], disp_colors=[(1, 2, 3), (4, 5, 6)])
    assert s.get_best_suction() is s.suctions[1]
    assert s.disp_colors == [DEFAULT, BEST]


# ---- grasp list -------------------------------------------------------------------------

class Z:
    def __init__(self, z):
        self.z = z


def real_grip(z):
    return pellatrix.GRIP(im_center=(0, 0), angle=0, depth=np.full((3, 3), z, np.uint16))


def real_suction(z):
    return calverd.SUCTION(depth=np.full((3, 3), z, np.uint16))


KINDS = [(real_grip, real_suction), (Z, Z), (real_grip, lambda z: osterly.SUCTION(depth=np.full((1, 1), z)))]


@pytest.mark.parametrize("make_grip,make_suction", KINDS)
def test_nearest_entry_is_best(make_grip, make_suction):
    grips, suctions = [make_grip(400), make_grip(300)], [make_suction(300)]
    g = GRASPS(ARGS, grips=grips, suctions=suctions)
    assert g.grasp == grips + suctions and g.grasp[1] is grips[1]
    assert g.types == ["grip", "grip", "suction"]
    assert [g.eval(i) for i in range(3)] == pytest.approx([0.6, 0.7, 0.7])
    assert (g.len, g.best_ind) == (3, 1)
    assert g.disp_colors == [(0, 255, 0), (0, 0, 255), (0, 255, 0)]
    assert g.get_best_grasp() is grips[1]
    assert g.args is ARGS and g.high_score == 0.9


LISTS = [
    # (grips, suctions, colours, best, types)
    (None, [Z(500), Z(200)], None, 1, ["suction", "suction"]),
    ([Z(2000), Z(2500)], None, None, 0, ["grip", "grip"]),          # every score at or below -1
    ([Z(300)], [Z(200)], [(1, 1, 1)], 1, ["grip", "suction"]),      # given colours stay, count differs
]


@pytest.mark.parametrize("grips,suctions,colours,best,kinds", LISTS)
def test_lists(grips, suctions, colours, best, kinds):
    g = GRASPS(ARGS, grips=grips, suctions=suctions, disp_colors=colours, high_score=0.1)
    assert g.best_ind == best and g.types == kinds
    if colours is not None:
        assert g.disp_colors is colours


def test_pose_handed_in_twice_stands_twice():
    p = Z(100)
    g = GRASPS(ARGS, grips=[p], suctions=[p])
    assert g.grasp[0] is g.grasp[1] is p and g.best_ind == 0


FAILURES = [
    (dict(grips=None, suctions=None), AssertionError),
    (dict(grips=[], suctions=None), IndexError),
    (dict(grips=[types.SimpleNamespace()]), AttributeError),
    (dict(grips=[calverd.SUCTION()]), AttributeError),  # a suction without depth has no z
]


@pytest.mark.parametrize("kwargs,error", FAILURES)
def test_refused_lists(kwargs, error):
    with pytest.raises(error) as info:
        GRASPS(ARGS, **kwargs)
    if error is AssertionError:
        assert info.value.args == ()  # a bare assertion, no message


def test_without_assertions_two_missing_sequences_make_an_empty_list():
    code = ("import types; from zorvex.utils.yevolt import GRASPS\n"
            "g = GRASPS(types.SimpleNamespace(depth_max=1000), disp_colors=[])\n"
            "print(g.len, g.best_ind, g.grasp, g.types)\n"
            "try:\n    GRASPS(types.SimpleNamespace(depth_max=1000))\n"
            "except IndexError:\n    print('IndexError')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    out = subprocess.run([sys.executable, "-O", "-c", code], env=env, capture_output=True, text=True,
                         check=True).stdout
    assert out.split("\n")[:2] == ["0 0 [] []", "IndexError"]


def test_missing_depth_max_fails_in_construction():
    with pytest.raises(AttributeError):
        GRASPS(types.SimpleNamespace(), grips=[Z(1)])


def test_empty_list_with_colours_builds_but_has_no_best():
    g = GRASPS(ARGS, grips=[], disp_colors=[])
    assert (g.len, g.best_ind) == (0, 0)
    with pytest.raises(IndexError):
        g.get_best_grasp()


def test_infer_again_follows_the_list_and_keeps_colours():
    g = GRASPS(ARGS, grips=[Z(500)])
    g.grasp.append(Z(100))
    assert g.get_best_ind() == 0  # walks the entries counted by the last infer
    g.infer()
    assert (g.len, g.best_ind) == (2, 1) and g.disp_colors == [(0, 0, 255)]
    g.grasp[0].z = 50
    assert g.eval(0) == pytest.approx(0.95)


def test_module_binds_the_set_names():
    assert yevolt.GRIPS is pellatrix.GRIPS and yevolt.SUCTIONS is osterly.SUCTIONS
