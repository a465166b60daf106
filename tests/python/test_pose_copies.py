"""Copies and pickles of the pose types and candidate sets: every field
survives copy.copy, copy.deepcopy and a pickle round trip, and a set's poses
stay shared within one copy."""
import copy
import pickle

import numpy as np
import pytest

from zorvex.utils import calverd, osterly, pellatrix

POSE_FIELDS = {
    pellatrix.GRIP: ("im_center", "pts", "rgb", "depth", "arrays", "angle", "grip_w", "grip_h",
                     "grip_depth", "margin", "grip_w_max", "grip_deep_max", "z", "score"),
    calverd.SUCTION: ("im_center", "suction_depth", "rgb", "depth", "edge", "arrays", "height", "width", "z"),
    osterly.SUCTION: ("im_center", "suction_depth", "rgb", "depth", "edge", "array", "height", "width", "z"),
}
SET_FIELDS = ("scores", "disp_colors", "high_score", "len", "score_argmax", "max_score", "best_ind")
# per set: its pose list, its other fields, its top-n and its centre queries
SETS = {
    pellatrix.GRIPS: ("grips", SET_FIELDS, "get_top_n_grips", "get_grip_centers"),
    osterly.SUCTIONS: ("suctions", SET_FIELDS, "get_top_n_suctions", "get_suction_centers"),
    calverd.SUCTIONS: ("suctions", SET_FIELDS + ("exp_scores",), "get_top_n_suctions", "get_suction_centers"),
}

MODES = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle2": lambda o: pickle.loads(pickle.dumps(o, protocol=2)),
    "pickle_highest": lambda o: pickle.loads(pickle.dumps(o, protocol=pickle.HIGHEST_PROTOCOL)),
}
DEEP = ["deepcopy", "pickle2", "pickle_highest"]
MISSING = "<missing>"


def kind(obj):
    """The pose type or set of obj (a host subclass counts as its base)."""
    return next((k for k in type(obj).__mro__ if k in POSE_FIELDS or k in SETS), None)


def fields_of(obj):
    if kind(obj) in SETS:
        items, rest = SETS[kind(obj)][:2]
        return (items,) + rest
    return POSE_FIELDS[kind(obj)]


def seen(v):
    """What the host sees of a value, down to element types, with poses and
    sets opened up into their fields (an attribute they lack is marked)."""
    if kind(v) is not None:
        return type(v).__module__, type(v).__name__, {n: seen(getattr(v, n, MISSING)) for n in fields_of(v)}
    if isinstance(v, np.ndarray):
        return "array", v.dtype.str, v.shape, v.tolist()
    if isinstance(v, (list, tuple)):
        return type(v).__name__, [seen(x) for x in v]
    return type(v).__name__, v


def depth_patch(rows, cols, base):
    return (base + np.arange(rows * cols).reshape(rows, cols)).astype(np.uint16)


def full_grip():
    g = pellatrix.GRIP(im_center=(100, 80), angle=30, grip_w=12, grip_h=6,
                       rgb=np.arange(4 * 9 * 3, dtype=np.uint8).reshape(4, 9, 3),
                       depth=depth_patch(4, 9, 500), margin=2, grip_w_max=40, grip_deep_max=30,
                       arrays=[np.ones((8, 8, 3), np.uint8), np.zeros((8, 8), np.float32)])
    g.set_score(0.4)
    return g


def edited_grip():
    g = pellatrix.GRIP(im_center=[3, 4], angle=0, grip_w=2)
    g.pts = ((1, 2), (5, 6.5))  # a tuple of tuples, kept as handed in
    g.angle = 7.5
    g.set_score("any host value")
    return g


def measured_suction(kind=calverd.SUCTION):
    extra = {"arrays": [np.full((6, 6, 3), 7, np.uint8), np.full((10, 10, 3), 9, np.uint8)]}
    if kind is osterly.SUCTION:
        extra = {"array": np.full((6, 6, 3), 7, np.uint8)}
    return kind(im_center=(40, 12), rgb=np.full((5, 7, 3), 3, np.uint8), depth=depth_patch(5, 7, 600),
                edge=np.eye(5, 7, dtype=np.uint8) * 255, **extra)


def unmeasured_suction():
    s = calverd.SUCTION(im_center=(1.5, 2), suction_depth=640)
    s.z = 12  # alone: height and width stay missing
    return s


def suctions_at(kind, depths):
    return [kind(im_center=(10 * i, 3), depth=np.full((3, 3), d, np.uint16)) for i, d in enumerate(depths)]


def grips_set():
    a, b = full_grip(), edited_grip()
    s = pellatrix.GRIPS([a, b, a], scores=[0.3, 0.9, 0.85], disp_colors=[(1, 2, 3)] * 3, high_score=0.5)
    s.best_ind = 0  # a field the host set, not derived again by a copy
    return s


def grips_tuple_set():
    a, b = edited_grip(), pellatrix.GRIP(im_center=(9, 9))
    return pellatrix.GRIPS((a, b, a), scores=np.array([0.1, 0.7, 0.2], np.float32))


def old_suctions_set():
    a, b = suctions_at(osterly.SUCTION, [500, 650])
    return osterly.SUCTIONS([a, b, a], scores=[0.2, 0.6, 0.1], high_score=0.5)


def suctions_set():
    """The hand-made scores are the score array itself."""
    a, b = measured_suction(), unmeasured_suction()
    return calverd.SUCTIONS([a, b, a], scores=np.array([0.3, 0.8, 0.4]))


def suctions_set_with_exp():
    a, b = suctions_at(calverd.SUCTION, [500, 650])
    s = calverd.SUCTIONS([a, b, a], scores=[0.3, 0.8, 0.4], exp_scores=[1, 0.5, 2])
    s.max_score = 5
    return s


def suctions_set_without_exp():
    s = suctions_set_with_exp()
    s.exp_scores = None
    return s


CASES = {
    "grip_full": full_grip,
    "grip_bare": pellatrix.GRIP,  # no score attribute
    "grip_edited": edited_grip,
    "suction_measured": measured_suction,
    "suction_unmeasured": unmeasured_suction,
    "suction_bare": calverd.SUCTION,
    "old_suction": lambda: measured_suction(osterly.SUCTION),
    "grips": grips_set,
    "grips_tuple": grips_tuple_set,
    "old_suctions": old_suctions_set,
    "suctions": suctions_set,
    "suctions_with_exp": suctions_set_with_exp,
    "suctions_without_exp": suctions_set_without_exp,
}
SET_CASES = ["grips", "grips_tuple", "old_suctions", "suctions", "suctions_with_exp"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("case", CASES)
def test_copy_keeps_every_field(case, mode):
    obj = CASES[case]()
    before = seen(obj)
    got = MODES[mode](obj)
    assert type(got) is type(obj) and got is not obj
    assert seen(got) == before
    assert seen(obj) == before


@pytest.mark.parametrize("mode", DEEP)
@pytest.mark.parametrize("case", SET_CASES)
def test_deep_copy_shares_poses_within_the_copy_only(case, mode):
    s = CASES[case]()
    items, _, top_n, centres = SETS[type(s)]
    poses, scores = getattr(s, items), s.scores
    assert poses[0] is poses[2]
    # the set and one of its poses copied together keep their link
    c, c_pose = MODES[mode]([s, poses[0]])
    got = getattr(c, items)
    assert type(got) is type(poses)
    assert got[0] is got[2] is c_pose and got[1] is not got[0]
    assert not {id(p) for p in got} & {id(p) for p in poses}
    # the copy's own operations hand out the very poses of its list
    assert {id(p) for p in getattr(c, top_n)(3)} <= {id(p) for p in got}
    c_pose.im_center = (7, 7)
    assert getattr(c, centres)() == [(7, 7), got[1].im_center, (7, 7)]
    assert getattr(s, centres)()[0] != (7, 7)
    assert getattr(s, items) is poses and s.scores is scores


@pytest.mark.parametrize("case", SET_CASES)
def test_shallow_copy_holds_the_same_containers(case):
    s = CASES[case]()
    items = SETS[type(s)][0]
    c = copy.copy(s)
    assert getattr(c, items) is getattr(s, items)
    assert c.scores is s.scores and c.disp_colors is s.disp_colors
    c.high_score = 0.123
    assert s.high_score != 0.123


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("exp_scores", [None, np.array([0.5, 0.25])], ids=["exp_is_scores", "exp_own"])
def test_copied_suction_set_follows_its_scores_as_the_original_does(exp_scores, mode):
    s = calverd.SUCTIONS(suctions_at(calverd.SUCTION, [500, 650]), scores=np.array([0.2, 0.9]),
                         exp_scores=exp_scores)
    c = MODES[mode](s)
    assert (c.exp_scores is c.scores) == (s.exp_scores is s.scores)
    after = []
    for x in (s, c):
        shown = x.exp_scores
        x.set_scores(np.array([0.7, 0.1]))
        after.append((x.exp_scores is shown, seen(x)))
    assert after[0] == after[1]


class HostGrip(pellatrix.GRIP):
    pass


class HostSuction(calverd.SUCTION):
    pass


class HostGrips(pellatrix.GRIPS):
    pass


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("make", [lambda: HostGrip(im_center=(1, 2)), lambda: HostSuction(im_center=(3, 4)),
                                  lambda: HostGrips([pellatrix.GRIP(im_center=(5, 6))])],
                         ids=["grip", "suction", "grips"])
def test_host_subclass_keeps_the_attributes_it_set(make, mode):
    obj = make()
    obj.tag = ["mine"]
    c = MODES[mode](obj)
    assert type(c) is type(obj) and c.tag == ["mine"] and seen(c) == seen(obj)
    assert (c.tag is obj.tag) == (mode == "copy")
    c.tag = "other"
    assert obj.tag == ["mine"]
