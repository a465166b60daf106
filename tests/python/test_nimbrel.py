"""Point grip scoring: candidates around one point, their order, geometry,
messages and the one classifier call (a scripted classifier)."""
import re
import types

import numpy as np
import pytest

from zorvex.platform import velcor
from zorvex.processing import nimbrel


def scorer_args(**over):
    a = dict(classes=["background", "grip"], input_shape=(8, 8, 1), net_channels=(4, 8), net_hidden=8,
             db_mean=0.4, db_std=0.2, dataset="GripCifar10", get_rgb=False, get_depth=True,
             depth2norm=False, seed=1, angle_step=45, grip_w_min=10, grip_w_max=20, grip_w_step=4,
             grip_h=7, show_steps=False)
    a.update(over)
    return types.SimpleNamespace(**a)


class Scripted(nimbrel.GripScorer):
    """Scores a patch by its width; records every call."""

    def __init__(self, **over):
        super().__init__(args=scorer_args(**over))
        self.calls = []

    def predict_rgbds(self, rgbds):
        self.calls.append([(f.height, f.width) for f in rgbds])
        w = np.array([f.width for f in rgbds], float)
        return np.stack([1 - w / 100, w / 100], axis=1) if len(rgbds) else np.zeros((0, 2))


def frame(h=120, w=200):
    depth = np.full((h, w), 700, np.uint16)
    depth[40:60, 80:120] = 650
    rgb = np.zeros((h, w, 3), np.uint8)
    return velcor.RGBD(rgb=rgb, depth=depth, depth_min=300, depth_max=1200)


def test_candidates_per_angle_order_and_one_classifier_call(capsys):
    s = Scripted()
    probs, grips = s.predict_point(frame(), (100, 50))
    out = capsys.readouterr().out.splitlines()
    assert re.fullmatch(r"Candidate selection elapsed: \d+\.\d{3} s \.\.\.", out[0])
    assert re.fullmatch(r"Calculate probs of 100 candidate elapsed: \d+\.\d{3} s \.\.\.", out[1])
    assert len(s.calls) == 1 and len(s.calls[0]) == 100  # 4 angles x 5 x 5 offsets
    assert probs.shape == (100, 2) and len(grips) == 100
    assert [g.angle for g in grips[::25]] == [0, 45, 90, 135]
    # unclipped widths run from 11 (lw -5, rw 5) to 43 (lw -21, rw 21); rows 2 * int(7 / 2) + 1
    widths = [hw[1] for hw in s.calls[0][:25]]
    assert widths[0] == 11 and widths[1] == 15 and widths[24] == 43
    assert all(hw[0] == 7 for hw in s.calls[0])
    np.testing.assert_allclose(probs[:25, 1], np.array(widths) / 100)


def test_centres_at_angle_zero():
    s = Scripted()
    _, grips = s.predict_point(frame(), (100, 50))
    assert grips[0].im_center == (100, 50)  # lw = -rw: the point itself
    assert grips[1].im_center == (102, 50)  # lw -5, rw 9: 2.5 columns right, truncated
    assert grips[0].grip_w == 11 and grips[0].grip_h == 7
    x1, y1 = grips[0].pts[0]
    x2, y2 = grips[0].pts[1]
    assert (y1, y2) == (50, 50) and x1 < 100 < x2


@pytest.mark.parametrize("over,count,rows", [
    (dict(grip_w_min=11, grip_w_max=20, grip_w_step=5), 16, 7),  # offsets 5, 10, 15, 20
    (dict(grip_h=8), 25, 9),
    (dict(angle_step=50), 25, 7),
])
def test_offsets_and_band_heights(over, count, rows):
    s = Scripted(**over)
    _, grips = s.predict_point(frame(), (100, 50))
    per_angle = [g for g in grips if g.angle == 0]
    assert len(per_angle) == count
    assert all(hw[0] == rows for hw in s.calls[0])
    if "angle_step" in over:
        assert sorted({g.angle for g in grips}) == [0, 50, 100, 150]


def test_no_offsets_scores_an_empty_list(capsys):
    s = Scripted(grip_w_min=50, grip_w_max=10, grip_w_step=5)
    probs, grips = s.predict_point(frame(), (100, 50))
    assert grips == [] and len(probs) == 0 and s.calls == [[]]
    assert "Calculate probs of 0 candidate elapsed" in capsys.readouterr().out


def test_crop_window_moves_grips_back():
    s = Scripted(grip_w_max=21)  # window half side int(1.5 * 21) = 31
    f = frame(300, 640)
    probs, grips = s.predict_point_crop(f, (10, 200))
    _, window = s.predict_point(f.crop(left=0, top=169, right=42, bottom=232), (10, 31))
    assert [g.im_center for g in grips] == [(x, y + 169) for x, y in (g.im_center for g in window)]
    with pytest.raises(ValueError):
        s.predict_point_crop(f, (10, 200, 3))
    assert len(s.predict_point(f, (10, 200, 3))[1]) == len(s.predict_point(f, (10, 200))[1])


def test_bad_steps_name_their_key():
    for k, v in (("angle_step", 0), ("grip_w_step", 0), ("grip_h", 0), ("grip_w_max", 1e8)):
        with pytest.raises(ValueError, match=k):
            Scripted(**{k: v}).predict_point(frame(), (100, 50))
    with pytest.raises(TypeError, match="predict_point"):
        Scripted().predict_point(frame())


def test_patches_clipped_to_nothing_are_skipped(capsys):
    # Near the corner every band is clipped but none is empty; far outside
    # the frame every band is empty and nothing is made (no crash).
    s = Scripted()
    probs, grips = s.predict_point(frame(30, 30), (0, 0))
    assert len(grips) == len(probs) == 100
    assert all(g.depth.size > 0 for g in grips)
    probs, grips = s.predict_point(frame(30, 30), (-500, -500))
    assert grips == [] and len(probs) == 0
    assert "Calculate probs of 0 candidate" in capsys.readouterr().out


def test_step_view_scores_each_candidate_once_more():
    # Windows are off (headless): the view still asks the classifier for each
    # candidate before the next one is made, then the one batched call follows.
    s = Scripted(show_steps=True, angle_step=90)
    probs, grips = s.predict_point(frame(), (100, 50))
    assert len(s.calls) == len(grips) + 1
    assert all(len(c) == 1 for c in s.calls[:-1]) and len(s.calls[-1]) == len(grips)
    quiet = Scripted(angle_step=90).predict_point(frame(), (100, 50))[0]
    np.testing.assert_array_equal(probs, quiet)


class Returns(nimbrel.GripScorer):
    """Hands back what make(rgbds) builds, as a host classifier might."""

    def __init__(self, make, **over):
        super().__init__(args=scorer_args(**over))
        self.make = make

    def predict_rgbds(self, rgbds):
        return self.make(rgbds)


@pytest.mark.parametrize("make,over,check", [
    (lambda r: [[0.2, 0.8]] * len(r), {}, lambda p: type(p) is list and len(p) == 100),
    (lambda r: np.zeros((len(r), 2), np.float32), {}, lambda p: p.dtype == np.float32),
    (lambda r: "nothing to score" if not r else np.zeros((len(r), 2)),
     dict(grip_w_min=50, grip_w_max=10, grip_w_step=5), lambda p: p == "nothing to score"),
])
def test_probabilities_are_what_the_classifier_returned(make, over, check):
    for call in ("predict_point", "predict_point_crop"):
        probs, grips = getattr(Returns(make, **over), call)(frame(), (100, 50))
        assert check(probs), call


@pytest.mark.parametrize("call,pt,exc,text", [
    ("predict_point", 5, TypeError, "'int' object is not subscriptable"),
    ("predict_point", (7,), IndexError, "tuple index out of range"),
    ("predict_point", ("a", 5), TypeError, "pt must be a number, not str"),
    ("predict_point_crop", 5, TypeError, "cannot unpack non-iterable int object"),
    ("predict_point_crop", (7,), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ("predict_point_crop", (1, 2, 3), ValueError, r"too many values to unpack \(expected 2\)"),
    ("predict_point_crop", (None, 5), TypeError, "pt must be a number, not NoneType"),
])
def test_point_is_read_as_the_host_reads_it(call, pt, exc, text):
    with pytest.raises(exc, match=text):
        getattr(Scripted(), call)(frame(), pt)


def test_window_form_unpacks_any_two_item_iterable():
    s = Scripted()
    a = s.predict_point_crop(frame(), iter((100, 50)))[1]
    b = s.predict_point_crop(frame(), (100, 50))[1]
    assert [g.im_center for g in a] == [g.im_center for g in b] and a


def test_empty_frame_gives_no_candidate(capsys):
    s = Scripted()
    empty = velcor.RGBD(rgb=np.zeros((0, 0, 3), np.uint8), depth=np.zeros((0, 0), np.uint16), depth_min=300,
                        depth_max=1200)
    for call in (s.predict_point, s.predict_point_crop):
        probs, grips = call(empty, (0, 0))
        assert grips == [] and len(probs) == 0
    assert capsys.readouterr().out.count("Calculate probs of 0 candidate") == 2


def test_module_binds_its_base_and_point_rotation():
    from zorvex.platform import _daskel_classifier
    assert nimbrel.BasCifarClassfier is _daskel_classifier.BasCifarClassfier
    assert nimbrel.GripScorer.__bases__ == (nimbrel.BasCifarClassfier,)
    assert nimbrel.ProcUtils is velcor.ProcUtils


def test_window_form_searches_through_the_hosts_predict_point():
    class Logged(Scripted):
        def __init__(self, **over):
            super().__init__(**over)
            self.searched = []

        def predict_point(self, rgbd, pt):
            self.searched.append(((rgbd.height, rgbd.width), tuple(pt)))
            return super().predict_point(rgbd, pt)

    s = Logged(grip_w_max=21)  # window half side 31
    f = frame(300, 640)
    probs, grips = s.predict_point_crop(f, (10, 200))
    assert s.searched == [((63, 42), (10, 31))] and type(s.searched[0][1][0]) is int
    plain = Scripted(grip_w_max=21).predict_point_crop(f, (10, 200))
    assert [g.im_center for g in grips] == [g.im_center for g in plain[1]]
    np.testing.assert_array_equal(probs, plain[0])


class Recorded(Scripted):
    """Keeps every patch it is asked to score."""

    def predict_rgbds(self, rgbds):
        self.patches = [(f.rgb.copy(), f.depth.copy()) for f in rgbds]
        return super().predict_rgbds(rgbds)


def turned_square_patches(f, x, y, angles, offsets, hh):
    """The patches as cuts of the whole zero-padded square turned at each angle."""
    left, top, right, bottom, diag = f.get_diag_pad_params()
    pad = f.pad(left=left, top=top, right=right, bottom=bottom)
    mid = (diag - 1) / 2
    out = []
    for a in angles:
        rot = pad.rotate(angle=a)
        qx, qy = velcor.ProcUtils().rotateXY(x + left, y + top, -a, (mid, mid))
        for lw in (-r for r in offsets):
            for rw in offsets:
                c = rot.crop(left=int(qx + lw), top=int(qy - hh), right=int(qx + rw + 1), bottom=int(qy + hh + 1))
                out.append((c.rgb, c.depth))
    return out


@pytest.mark.parametrize("size, pt, step", [
    ((45, 70), (30, 20), 30),    # rounding of turns off the right angles
    ((45, 70), (3, 42), 45),     # bands leaving the frame near a corner
    ((12, 90), (60, 6), 20),     # a wide strip
])
def test_patches_are_cuts_of_the_turned_padded_square(size, pt, step):
    rng = np.random.default_rng(5)
    f = velcor.RGBD(rgb=rng.integers(0, 256, size + (3,), dtype=np.uint8),
                    depth=rng.integers(300, 1200, size, dtype=np.uint16), depth_min=300, depth_max=1200)
    s = Recorded(angle_step=step)
    s.predict_point(f, pt)
    want = turned_square_patches(f, *pt, range(0, 180, step), [5, 9, 13, 17, 21], 3)
    assert len(s.patches) == len(want)
    for (rgb, depth), (rgb_w, depth_w) in zip(s.patches, want):
        np.testing.assert_array_equal(rgb, rgb_w)
        np.testing.assert_array_equal(depth, depth_w)


LONG_FRAME = """
import resource, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
import test_nimbrel as t
# Room for the interpreter and the libraries (about 0.7 GB of address space),
# not for the frame's 20001-pixel padded square (2 GB of colour and depth).
resource.setrlimit(resource.RLIMIT_AS, (3 << 29, 3 << 29))
s = t.Recorded()
probs, grips = s.predict_point(t.frame(3, 20000), (10000, 1))
rgb, depth = s.patches[0]  # angle 0, plates at -5 and 5: the three rows of 700, zeros around
assert len(grips) == len(probs) == 100 and depth.shape == (7, 11)
assert (depth[2:5] == 700).all() and not depth[:2].any() and not depth[5:].any()
print("ok")
"""


def run_script(script, *args, timeout=120):
    """Runs script in a new interpreter that imports this file and the
    package from where this run takes them."""
    import os
    import subprocess
    import sys
    import zorvex
    package = os.path.dirname(os.path.dirname(os.path.abspath(zorvex.__file__)))
    env = dict(os.environ, MALLOC_ARENA_MAX="2",
               PYTHONPATH=os.pathsep.join([package] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
    return subprocess.run([sys.executable, "-c", script, os.path.dirname(os.path.abspath(__file__)), *args],
                          capture_output=True, text=True, env=env, timeout=timeout)


def test_a_long_thin_frame_turns_only_what_its_candidates_reach():
    r = run_script(LONG_FRAME)
    assert r.returncode == 0 and r.stdout.splitlines()[-1] == "ok", r.stderr[-2000:]


HEAVY_SWEEP = """
import json, resource, sys
sys.path.insert(0, sys.argv[1])
import test_nimbrel as t
over, size = json.loads(sys.argv[2]), json.loads(sys.argv[3])
t.Scripted().predict_point(t.frame(), (100, 50))  # the libraries in place
status = dict(l.split(":", 1) for l in open("/proc/self/status"))
kb = lambda k: int(status[k].split()[0]) << 10
# What is mapped now, and room for the call to take resident memory up to 1.5 GB.
resource.setrlimit(resource.RLIMIT_AS, (kb("VmSize") + 1500 * 10**6 - kb("VmRSS"),) * 2)
s = t.Scripted(**over)
try:
    probs, grips = s.predict_point(t.frame(*size), (size[1] // 2, size[0] // 2))
except ValueError as e:
    print("refused:", e)
else:
    assert len(grips) == len(probs) == len(s.calls[0])
    print("scored", len(grips))
"""

SHIPPED_PLATES = dict(grip_w_min=10, grip_w_max=110, grip_w_step=4, angle_step=10)


@pytest.mark.parametrize("over, size, outcome", [
    (dict(grip_h=1000), (480, 640), "refused: grip_h 1000 and angle_step 10 with plate offsets up to grip_w_max 110"),
    (dict(grip_h=300), (480, 640), "refused: grip_h 300 and angle_step 10"),
    (dict(grip_h=7, angle_step=0.1), (480, 640), "refused: grip_h 7 and angle_step 0.1"),
    (dict(grip_h=121), (480, 640), "scored 14112"),  # near the most one call may hold
    (dict(grip_h=1000), (40, 60), "scored 14112"),  # the band is cut to the frame's padded square
])
def test_a_sweep_either_fits_in_memory_or_is_refused_naming_its_keys(over, size, outcome):
    import json
    r = run_script(HEAVY_SWEEP, json.dumps(dict(SHIPPED_PLATES, **over)), json.dumps(size), timeout=300)
    assert r.returncode == 0 and r.stdout.splitlines()[-1].startswith(outcome), (r.stdout[-500:], r.stderr[-2000:])


class Taken:
    """A classifier result that records which items are read from it."""

    def __init__(self, log):
        self.log = log

    def __getitem__(self, i):
        self.log.append(i)
        return np.array([0.25, 0.75])


@pytest.mark.parametrize("replace", ["subclass", "object"])
def test_step_view_scores_through_the_hosts_predict_rgbd(replace):
    taken, seen = [], []

    def predict_rgbd(*a, **kw):
        seen.append((a, sorted(kw), kw["rgbd"].width))
        return Taken(taken)

    if replace == "subclass":
        class Own(Scripted):
            def predict_rgbd(self, *a, **kw):
                return predict_rgbd(*a, **kw)
        s = Own(show_steps=True, angle_step=90)
    else:
        s = Scripted(show_steps=True, angle_step=90)
        s.predict_rgbd = predict_rgbd
    probs, grips = s.predict_point(frame(), (100, 50))
    # One call per candidate, the patch by keyword, item 0 of each result read;
    # the batched predict_rgbds is the only other classifier call.
    assert seen == [((), ["rgbd"], w) for _, w in s.calls[0]] and len(seen) == len(grips) == 50
    assert taken == [0] * len(grips) and len(s.calls) == 1
    np.testing.assert_array_equal(probs, Scripted(angle_step=90).predict_point(frame(), (100, 50))[0])


@pytest.mark.parametrize("result, exc", [([], IndexError), (None, TypeError), ([["high", "low"]], ValueError)])
def test_step_view_takes_its_score_from_what_predict_rgbd_returned(result, exc):
    class Own(Scripted):
        def predict_rgbd(self, rgbd):
            return result

    with pytest.raises(exc):
        Own(show_steps=True, angle_step=90).predict_point(frame(), (100, 50))
