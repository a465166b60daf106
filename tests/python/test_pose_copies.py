"""Copies and pickles of the pose types and candidate sets: every field
survives copy.copy, copy.deepcopy and a pickle round trip of any protocol,
and a set's poses stay shared within one copy."""
import copy
import pickle
import types
from typing import Callable, NamedTuple

import numpy as np
import pytest

from zorvex.utils import calverd, osterly, pellatrix, yevolt

POSE_FIELDS = {
    pellatrix.GRIP: ("im_center", "pts", "rgb", "depth", "arrays", "angle", "grip_w", "grip_h",
                     "grip_depth", "margin", "grip_w_max", "grip_deep_max", "z", "score"),
    calverd.SUCTION: ("im_center", "suction_depth", "rgb", "depth", "edge", "arrays", "height", "width", "z"),
    osterly.SUCTION: ("im_center", "suction_depth", "rgb", "depth", "edge", "array", "height", "width", "z"),
}
SET_FIELDS = ("scores", "disp_colors", "high_score", "len", "score_argmax", "max_score", "best_ind")


class SetKind(NamedTuple):
    items: str  # the pose list
    fields: tuple  # the other fields
    shared: tuple  # the containers a shallow copy shares besides the pose list
    hand_out: Callable  # poses the set's own operations hand out
    edit: tuple  # (pose attribute, value, what the set's read shows of that value)
    read: Callable  # what the set reads of each of its poses, in list order


def classic(items, fields, top_n, centres):
    return SetKind(items, fields, ("scores", "disp_colors"), lambda s: getattr(s, top_n)(3),
                   ("im_center", (7, 7), (7, 7)), lambda s: getattr(s, centres)())


SETS = {
    pellatrix.GRIPS: classic("grips", SET_FIELDS, "get_top_n_grips", "get_grip_centers"),
    osterly.SUCTIONS: classic("suctions", SET_FIELDS, "get_top_n_suctions", "get_suction_centers"),
    calverd.SUCTIONS: classic("suctions", SET_FIELDS + ("exp_scores",), "get_top_n_suctions",
                              "get_suction_centers"),
    # a pose at depth 0 scores 1 exactly
    yevolt.GRASPS: SetKind("grasp", ("args", "types", "disp_colors", "high_score", "len", "best_ind"),
                           ("args", "types", "disp_colors"), lambda s: [s.get_best_grasp()],
                           ("z", 0, 1.0), lambda s: [s.eval(i) for i in range(s.len)]),
}

MODES = {
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "pickle0": lambda o: pickle.loads(pickle.dumps(o, protocol=0)),
    "pickle1": lambda o: pickle.loads(pickle.dumps(o, protocol=1)),
    "pickle2": lambda o: pickle.loads(pickle.dumps(o, protocol=2)),
    "pickle_highest": lambda o: pickle.loads(pickle.dumps(o, protocol=pickle.HIGHEST_PROTOCOL)),
}
DEEP = ["deepcopy", "pickle0", "pickle1", "pickle2", "pickle_highest"]
MISSING = "<missing>"


def kind(obj):
    """The pose type or set of obj (a host subclass counts as its base)."""
    return next((k for k in type(obj).__mro__ if k in POSE_FIELDS or k in SETS), None)


def fields_of(obj):
    if kind(obj) in SETS:
        return (SETS[kind(obj)].items,) + SETS[kind(obj)].fields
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


def grasps_set():
    """Grips, both kinds of suction and a host object with a z of its own."""
    a, b = full_grip(), pellatrix.GRIP(im_center=(9, 9), grip_depth=300)
    s = yevolt.GRASPS(types.SimpleNamespace(depth_max=1000), grips=[a, b, a],
                      suctions=suctions_at(calverd.SUCTION, [450]) + suctions_at(osterly.SUCTION, [700])
                      + [types.SimpleNamespace(z=350)])
    s.best_ind = 0  # a field the host set, not derived again by a copy
    return s


def grasps_suctions_only():
    """Colours handed in (fewer than the poses), a mapping for args, the kinds
    edited by the host into a tuple."""
    a, b = suctions_at(calverd.SUCTION, [500, 650])
    s = yevolt.GRASPS({"depth_max": 800}, suctions=(a, b, a), disp_colors=[(1, 2, 3)], high_score=0.1)
    s.types = ("suction", "other", "suction")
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
    "grasps": grasps_set,
    "grasps_suctions_only": grasps_suctions_only,
}
SET_CASES = ["grips", "grips_tuple", "old_suctions", "suctions", "suctions_with_exp", "grasps",
             "grasps_suctions_only"]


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
    k = SETS[type(s)]
    poses, shared = getattr(s, k.items), [getattr(s, n) for n in k.shared]
    assert poses[0] is poses[2]
    # the set and one of its poses copied together keep their link
    c, c_pose = MODES[mode]([s, poses[0]])
    got = getattr(c, k.items)
    assert type(got) is type(poses)
    assert got[0] is got[2] is c_pose and got[1] is not got[0]
    assert not {id(p) for p in got} & {id(p) for p in poses}
    # the copy's own operations hand out and read the very poses of its list
    assert {id(p) for p in k.hand_out(c)} <= {id(p) for p in got}
    attr, value, shown = k.edit
    before = k.read(s)
    assert k.read(c) == before and before[0] != shown
    setattr(c_pose, attr, value)
    assert k.read(c) == [shown, before[1], shown] + before[3:]
    assert k.read(s) == before
    assert getattr(s, k.items) is poses and all(getattr(s, n) is v for n, v in zip(k.shared, shared))


@pytest.mark.parametrize("case", SET_CASES)
def test_shallow_copy_holds_the_same_containers(case):
    s = CASES[case]()
    k = SETS[type(s)]
    c = copy.copy(s)
    assert getattr(c, k.items) is getattr(s, k.items)
    assert all(getattr(c, n) is getattr(s, n) for n in k.shared)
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


class HostGrasps(yevolt.GRASPS):
    pass


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("make", [lambda: HostGrip(im_center=(1, 2)), lambda: HostSuction(im_center=(3, 4)),
                                  lambda: HostGrips([pellatrix.GRIP(im_center=(5, 6))]),
                                  lambda: HostGrasps({"depth_max": 1000},
                                                     grips=[pellatrix.GRIP(grip_depth=300)])],
                         ids=["grip", "suction", "grips", "grasps"])
def test_host_subclass_keeps_the_attributes_it_set(make, mode):
    obj = make()
    obj.tag = ["mine"]
    c = MODES[mode](obj)
    assert type(c) is type(obj) and c.tag == ["mine"] and seen(c) == seen(obj)
    assert (c.tag is obj.tag) == (mode == "copy")
    c.tag = "other"
    assert obj.tag == ["mine"]
