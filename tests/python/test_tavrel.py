"""The multi-pose grip detector through its host module: the class and its
argument binding, the region search (slots, size gate, collision test, depth
report, absurd sizes), and the per-frame road (mapping writes, crop, gates,
drawing, files, messages) on hand-made frames and a generated scene."""
import configparser
import os
import time

import numpy as np
import pytest
from region_helpers import H, W, Recording, first_reads, road_detections, road_frame, run_through

from zorvex.platform import proc_utils, scenes, toolkit
from zorvex.processing import tavrel

MARGIN = 3
PARAMS = dict(
    show_steps=False, min_size=100, max_size=100000, check_size=True, depth_mask=False,
    grip_w_margin=MARGIN, auto_cluster_depth=False, close_size=1, angle_step=90, npose=3, grip_h=7,
    dy=4, grip_w_min=5, grip_w_max=30, marker_size=5, marker_thick=1, center_prior=False,
    grip_d_sigma=50.0, check_collision=False, grip_deep=0,
    crop_rect=(0, 0, 120, 160), crop_im=False, depth_matting=False, rpn_theta=0.5,
    depth_matting_eps=1e-3, line_thick=1, classes=["__background__", "object"], show_mask=False,
    text_scale=0.5, text_thick=1, min_depth=300, max_depth=1500, max_bg_rate=0.5, check_depth=True)


def params(**changes):
    p = dict(PARAMS)
    p.update(changes)
    return p


def detector(**changes):
    d = tavrel.GripDetector()
    d.load_params(params(**changes))
    return d


def box_region(rows=60, cols=40, r0=10, c0=10, height=40, width=20, margin=MARGIN, table=600, top=500):
    """A box standing on a table: its mask and the depth of the box grown by `margin`."""
    mask = np.zeros((rows, cols), np.uint8)
    mask[r0:r0 + height, c0:c0 + width] = 255
    depth = np.full((rows + 2 * margin, cols + 2 * margin), table, np.uint16)
    depth[margin:margin + rows, margin:margin + cols][mask == 255] = top
    return mask, depth


# ---- the module and the class ------------------------------------------------------------

def test_module_names_and_class():
    assert tavrel.rotate is toolkit.rotate_mask
    assert tavrel.configparser is configparser
    assert tavrel.time is time.time
    assert tavrel.os is os
    for name in proc_utils.__all__:
        assert getattr(tavrel, name) is getattr(proc_utils, name)
    # no base of the package's own (the binding's object root only)
    assert [c.__name__ for c in tavrel.GripDetector.__mro__] == ["GripDetector", "pybind11_object", "object"]
    methods = [n for n in vars(tavrel.GripDetector) if n in
               ("__int__", "load_params", "find_grip_loc", "find_grip_pose")]
    assert methods == ["__int__", "load_params", "find_grip_loc", "find_grip_pose"]
    with pytest.raises(TypeError):
        tavrel.GripDetector(params())
    d = tavrel.GripDetector()
    assert not hasattr(d, "args")
    m, z = box_region()
    with pytest.raises(AttributeError):
        d.find_grip_loc(m, 0, z)


def test_load_params_and_int_keep_the_very_mapping():
    m, _ = box_region()
    for name in ("load_params", "__int__"):
        d = tavrel.GripDetector()
        cfg = params(have_depth=False)
        assert getattr(d, name)(cfg) is None
        assert d.args is cfg
        assert getattr(d, name)(args=cfg) is None and d.args is cfg
        cfg["npose"] = 1  # not copied: the next call sees the change
        assert len(d.find_grip_loc(m, 0)[0]) == 1
    with pytest.raises(TypeError, match=r"^load_params\(\) takes exactly 2 positional arguments \(1 given\)$"):
        tavrel.GripDetector().load_params()
    with pytest.raises(TypeError, match=r"^__int__\(\) takes exactly 2 positional arguments \(3 given\)$"):
        tavrel.GripDetector().__int__({}, {})


FRAME = {"im": np.zeros((20, 20, 3), np.uint8)}
DETS = {"boxes": [np.zeros((0, 5))], "masks": [[]]}
ARGUMENT_ERRORS = [
    (lambda d, m: d.find_grip_loc(m), "find_grip_loc() takes at least 3 positional arguments (2 given)"),
    (lambda d, m: d.find_grip_loc(), "find_grip_loc() takes at least 3 positional arguments (1 given)"),
    (lambda d, m: d.find_grip_loc(m, 0, None, 1), "find_grip_loc() takes at most 4 positional arguments (5 given)"),
    (lambda d, m: d.find_grip_loc(m, 0, None, 1, ind=0),
     "find_grip_loc() takes at most 4 positional arguments (5 given)"),
    # the missing number is reported before the repeated mask
    (lambda d, m: d.find_grip_loc(m, in_mask=m), "find_grip_loc() takes at least 3 positional arguments (2 given)"),
    (lambda d, m: d.find_grip_loc(m, depth_margin=None),
     "find_grip_loc() takes at least 3 positional arguments (2 given)"),
    (lambda d, m: tavrel.GripDetector.find_grip_loc(in_mask=m, ind=0),
     "find_grip_loc() takes at least 3 positional arguments (0 given)"),
    (lambda d, m: d.find_grip_loc(m, 0, in_mask=m), "find_grip_loc() got multiple values for keyword argument 'in_mask'"),
    (lambda d, m: d.find_grip_loc(m, 0, depth=None), "find_grip_loc() got an unexpected keyword argument 'depth'"),
    (lambda d, m: tavrel.GripDetector.find_grip_loc(d, m, 0, **{1: 2}), "find_grip_loc() keywords must be strings"),
    (lambda d, m: d.find_grip_pose(FRAME), "find_grip_pose() takes at least 3 positional arguments (2 given)"),
    (lambda d, m: d.find_grip_pose(FRAME, DETS, "a", 1), "find_grip_pose() takes at most 4 positional arguments (5 given)"),
    (lambda d, m: d.find_grip_pose(FRAME, DETS, "a", filename="b"),
     "find_grip_pose() got multiple values for keyword argument 'filename'"),
    (lambda d, m: d.find_grip_pose(inputs=FRAME), "find_grip_pose() takes at least 3 positional arguments (2 given)"),
    (lambda d, m: d.find_grip_pose(FRAME, DETS, name="a"),
     "find_grip_pose() got an unexpected keyword argument 'name'"),
]


@pytest.mark.parametrize("call, text", ARGUMENT_ERRORS)
def test_argument_errors_do_nothing(tmp_path, call, text, capsys):
    steps = tmp_path / "steps"
    d = detector(show_steps=True, out_steps=str(steps), have_depth=False)
    m, _ = box_region()
    with pytest.raises(TypeError) as e:
        call(d, m)
    assert str(e.value) == text
    assert not steps.exists()
    assert d.args["have_depth"] is False
    assert capsys.readouterr().out == ""


def test_call_forms_bind_alike(tmp_path):
    m, z = box_region()
    d = detector(have_depth=True)
    want = d.find_grip_loc(m, 0, z)
    assert want[0] is not None
    calls = [d.find_grip_loc(m, ind=0, depth_margin=z), d.find_grip_loc(in_mask=m, ind=0, depth_margin=z),
             tavrel.GripDetector.find_grip_loc(self=d, in_mask=m, ind=0, depth_margin=z),
             tavrel.GripDetector.find_grip_loc(d, m, 0, z, **{})]
    for got in calls:
        assert got[:2] == want[:2] and got[2] is m


# ---- the region search -----------------------------------------------------------------------

def test_found_result_forms():
    m, z = box_region()
    d = detector(have_depth=True)
    poses, rects, mask = d.find_grip_loc(m, 0, z)
    assert mask is m
    assert type(poses) is list and type(rects) is list and len(poses) == len(rects) == 3
    for pose, rect in zip(poses, rects):
        assert type(pose) is tuple and len(pose) == 5 and all(type(v) is int for v in pose)
        assert pose[2] == 20 + 2 * (MARGIN - 1) and pose[3] == 7
        assert type(rect) is list and len(rect) == 4 and all(type(c) is tuple and len(c) == 2 for c in rect)
    # The box is 20 wide and 40 tall: at 0 (and 180) degrees the plates close
    # across its width, so every pose is upright at angle 0 or 180.
    assert {p[4] for p in poses} <= {0, 180}
    # a real step gives real angles; grip_h comes back as the set holds it
    d.args.update(angle_step=90.0, grip_h=7.0)
    poses, _, _ = d.find_grip_loc(m, 0, z)
    assert all(type(p[4]) is float and type(p[3]) is float and p[3] == 7.0 for p in poses)
    # no gap fits: the no-grip form, with the mask as given
    d.args["grip_w_max"] = 10
    got = d.find_grip_loc(m, 0, z)
    assert got[:2] == (None, None) and got[2] is m


def bars(widths):
    """Bars 10 rows tall of the given widths, 5 columns apart: with grip_h 12
    each upright side keeps one outline pixel, so at angle 0 one row holds
    the bars' gaps, left to right. The sweep's second angle (1000 degrees)
    turns them so that no gap is wide enough."""
    cols = 5 + sum(w + 5 for w in widths)
    m = np.zeros((20, cols), np.uint8)
    c, starts = 5, []
    for w in widths:
        m[5:15, c:c + w] = 255
        starts.append(c)
        c += w + 5
    return m, starts


@pytest.mark.parametrize("npose, widths, kept", [
    (2, [20, 20, 25], [0, 1]),           # slots fill in order; a costlier gap is turned away
    (2, [30, 20, 20], [2, 1]),           # a gap of the largest held cost replaces it in place
    (3, [16, 17], [0, 1]),               # empty slots are dropped
    (3, [20, 18, 18, 18], [3, 1, 2]),    # ties go to the first slot of the largest cost
    (1, [20, 20, 25], [1]),              # one slot: the last of the least cost wins
])
def test_slot_table_order_and_ties(npose, widths, kept):
    m, starts = bars(widths)
    d = detector(have_depth=False, npose=npose, angle_step=1000, grip_h=12, grip_w_min=15, grip_w_max=60,
                 grip_w_margin=1, min_size=1)
    poses, rects, _ = d.find_grip_loc(m, 0)
    assert [p[4] for p in poses] == [0] * len(kept)
    assert [p[2] for p in poses] == [widths[k] for k in kept]
    # slot order, not cost order: the plate columns name the bars
    assert [r[0][1] for r in rects] == [starts[k] for k in kept]
    assert all(r[0][0] == 10 - 6 and r[1][0] == 10 + 6 for r in rects)


SIZE_CASES = [
    # (pixels of 255, other pixels, min_size, max_size, check_size, removed[, other value, mask type])
    (100, 50, 100, 200, True, False),   # min_size itself passes; pixels of 1 do not count
    (99, 50, 100, 200, True, True),
    (201, 0, 100, 200, True, True),
    (200, 0, 100, 200, True, False),
    (99, 0, 100, 200, False, False),
    (99, 50, 100, 200, True, True, 300, np.int32),    # only 255 itself counts, in any element type
    (100, 50, 100, 200, True, False, 255.0, np.float64),
    (99, 50, 100, 200, True, True, 254.6, np.float64),
]


@pytest.mark.parametrize("n255, n1, lo, hi, check, removed, other, dtype",
                         [c if len(c) == 8 else c + (1, np.uint8) for c in SIZE_CASES])
def test_size_gate(tmp_path, capsys, n255, n1, lo, hi, check, removed, other, dtype):
    m = np.zeros((30, 30), dtype)
    flat = m.reshape(-1)
    flat[:n255] = 255
    flat[n255:n255 + n1] = other
    if other == 255:  # those count too
        n255 += n1
    d = detector(have_depth=False, min_size=lo, max_size=hi, check_size=check, show_steps=True,
                 out_steps=str(tmp_path), grip_w_max=100)
    got = d.find_grip_loc(m, 7)
    out = capsys.readouterr().out
    assert os.path.isfile(tmp_path / "7_in_mask.png")
    if removed:
        assert got[:2] == (None, None) and got[2] is m
        assert out == "Detected region size: %d >> removed\n" % n255
        assert not os.path.isfile(tmp_path / "7_org_mask.png")
    else:
        assert "removed" not in out and os.path.isfile(tmp_path / "7_org_mask.png")


def test_size_gate_reads_check_size_only_outside_the_limits():
    m, _ = box_region()
    for changes, reads in ((dict(), ["min_size", "max_size"]),
                           (dict(min_size=5000), ["min_size", "check_size"]),
                           (dict(max_size=700), ["min_size", "max_size", "check_size"])):
        a = Recording(params(have_depth=False, **changes))
        d = tavrel.GripDetector()
        d.load_params(a)
        d.find_grip_loc(m, 0)
        gate = [k for k in first_reads(a.log) if k in ("min_size", "max_size", "check_size")]
        assert gate == reads


@pytest.mark.parametrize("changes, found", [
    (dict(check_collision=False, grip_deep=10 ** 6), True),   # test off: depth never read
    (dict(grip_deep=100), True),                             # 500 + 100 <= 600 at both plates
    (dict(grip_deep=101), False),                            # one unit nearer: refused
    (dict(grip_deep=100, have_depth=False), True),           # no depth: the test does not run
])
def test_collision_test_samples_under_the_plates(changes, found):
    # A box 100 above its table: sampled under the plate points (outside the
    # object) the ends read the table, so the box can be gripped down to 100.
    m, z = box_region()
    a = dict(have_depth=True, check_collision=True)
    a.update(changes)
    d = detector(**a)
    poses = d.find_grip_loc(m, 0, z)[0]
    assert (poses is not None) == found


def test_collision_samples_outside_the_depth_window_refuse_the_gap():
    # A depth window of the box's own size, without its margin: the right
    # plate's sample falls past the window's last column, so the gap is
    # refused instead of reading past the window, whatever the depths say.
    m = np.full((20, 12), 255, np.uint8)
    d = detector(have_depth=True, grip_w_min=3, min_size=1, check_collision=True, grip_deep=-10 ** 6)
    assert d.find_grip_loc(m, 0, np.full((20 + 2 * MARGIN, 12 + 2 * MARGIN), 600, np.uint16))[0] is not None
    assert d.find_grip_loc(m, 0, np.full((20, 12), 600, np.uint16))[0] is None
    d.args["check_collision"] = False
    assert d.find_grip_loc(m, 0, np.full((20, 12), 600, np.uint16))[0] is not None


def test_stale_have_depth_without_a_depth_window_counts_as_no_depth(tmp_path, capsys):
    m, z = box_region()
    d = detector(have_depth=True, check_collision=True, grip_deep=101, depth_mask=True,
                 show_steps=True, out_steps=str(tmp_path))
    poses, _, mask = d.find_grip_loc(m, 0)  # collision test and refinement skipped
    assert poses is not None and mask is m
    assert capsys.readouterr().out == ""
    assert not os.path.isfile(tmp_path / "0_depth_margin.png")
    assert d.find_grip_loc(m, 0, z)[0] is None  # with the window the test refuses every gap


def test_depth_report_lines_and_step_images(tmp_path, capsys):
    m, z = box_region()
    z = z.astype(np.float32)
    z[z == 500] = 500.9  # a real sample is printed truncated
    d = detector(have_depth=True, show_steps=True, out_steps=str(tmp_path), angle_step=45)
    poses, _, _ = d.find_grip_loc(m, 3, z)
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["depth1: 600, depth: 500, depth2: 600"] * len(poses)
    names = set(os.listdir(tmp_path))
    for a in ("0.00", "45.00", "90.00", "135.00", "180.00"):
        assert {"3_%s_bound.png" % a, "3_%s_bound_erode.png" % a} <= names
    assert {"3_0.00_mask_color.png", "3_90.00_mask_color.png", "3_180.00_mask_color.png"} <= names
    assert {"3_in_mask.png", "3_depth_margin.png", "3_org_mask.png", "3_optimal_mask_color.png"} <= names
    # without depth: no report, and a region without a gap says so
    d.args.update(have_depth=False, grip_w_max=10)
    assert d.find_grip_loc(m, 4, z)[0] is None
    assert capsys.readouterr().out == "Cannot find grip pose\n"
    # step images need a folder key; the search itself writes nothing into the set
    del d.args["out_steps"]
    with pytest.raises(KeyError, match="out_steps"):
        d.find_grip_loc(m, 5, z)
    assert "out_steps" not in d.args


def test_depth_refinement_returns_the_narrowed_mask():
    # The right 10 of 24 columns lie 300 behind the rest: the keep-mask drops them.
    m, z = box_region(cols=44, width=24)
    z[MARGIN + 10:MARGIN + 50, MARGIN + 24:MARGIN + 34] = 800
    before = m.copy()
    d = detector(have_depth=True, depth_mask=True)
    poses, _, mask = d.find_grip_loc(m, 1, z)
    assert mask is not m and np.array_equal(m, before)
    assert np.count_nonzero(mask == 255) == 40 * 14 and np.count_nonzero(mask) == 40 * 14
    assert {p[2] for p in poses} == {14 + 2 * (MARGIN - 1)}


@pytest.mark.parametrize("key, value", [("npose", 0), ("dy", 0), ("grip_h", 0), ("angle_step", 0),
                                        ("close_size", 0), ("grip_h", 10 ** 18)])
def test_parameters_that_would_break_the_search_name_their_key(key, value):
    m, _ = box_region()
    with pytest.raises(ValueError, match=key):
        detector(have_depth=False, **{key: value}).find_grip_loc(m, 0)


@pytest.mark.parametrize("sigma, error", [
    (0, ValueError),          # the prior's division has no value
    (-0.01, OverflowError),   # a negative scale grows the factor past the double range
    (-1000.0, None),          # ... or, not that far, just favours distant gaps
])
def test_centre_prior_scales_that_break_the_cost(sigma, error):
    m, _ = box_region()
    d = detector(have_depth=False, center_prior=True, grip_d_sigma=sigma)
    if error:
        with pytest.raises(error):
            d.find_grip_loc(m, 0)
    else:
        assert len(d.find_grip_loc(m, 0)[0]) == 3


def test_absurd_sizes_answer_as_the_plain_search():
    m, _ = box_region()

    def loc(**changes):
        return detector(have_depth=False, **changes).find_grip_loc(m, 0)[:2]

    every = loc(npose=10 ** 5, dy=1)
    assert len(every[0]) > 3
    assert loc(npose=10 ** 9, dy=1) == every
    assert loc(dy=10 ** 9) == loc(dy=1000)
    assert loc(grip_h=10 ** 6) == (None, None)
    assert loc(close_size=10 ** 6) == loc(close_size=200)


# ---- the per-frame road --------------------------------------------------------------------------

def test_road_messages_results_and_files(in_scratch, capsys):
    im, depth = road_frame()
    steps = in_scratch / "steps"
    d = detector(show_steps=True, out_steps=str(steps), crop_im=True, crop_rect=[0, 0, H, W])
    out = d.find_grip_pose({"im": im, "depth": depth}, road_detections(background=[]))
    assert list(out) == ["im", "params"]
    scores, centers, thetas, widths = out["params"]
    assert scores == [0.88] * 3 and widths == [24 + 2 * (MARGIN - 1)] * 3
    assert set(thetas) <= {0, 180} and all(type(t) is int for t in thetas)
    for x, y in centers:  # every centre on the box, across its width
        assert 20 <= x < 44 and 30 <= y < 90 and abs(x - 31.5) <= 1
    assert d.args["have_depth"] is True
    assert d.crop_rect is d.args["crop_rect"]
    lines = capsys.readouterr().out.splitlines()
    assert lines[:4] == ["---------------------------->>>>>>>>>> Find Grip Pose",
                         "Reg 0: rpn score: 0.30 >> removed",
                         "Reg 1: Ratio of bg pixels out of range: 1.00>> removed",
                         "Reg 0: "]
    assert lines[4:7] == ["depth1: 600, depth: 500, depth2: 600"] * 3
    assert lines[7].startswith("Runtime: ") and lines[7].endswith(" s") and len(lines) == 8
    assert {"in.png", "depth.png", "depth_crop.png", "0_in_mask.png", "0_optimal_mask_color.png"} \
        <= set(os.listdir(steps))
    assert sorted(os.listdir(in_scratch / "results")) == ["all_masks.png", "grip_out.png"]


def test_road_mapping_writes_and_step_folder(in_scratch, capsys):
    im, depth = road_frame()
    a = params(show_steps=True)  # no out_steps: the road adds "../steps" and makes it
    d = tavrel.GripDetector()
    d.__int__(a)
    d.find_grip_pose({"im": im, "depth": depth}, road_detections(background=[]), filename="x")
    assert a["have_depth"] is True and a["out_steps"] == "../steps"
    assert (in_scratch / "steps" / "in.png").is_file()
    # a depth of None counts as no depth; without step images nothing is added
    b = params()
    d.load_params(b)
    out = d.find_grip_pose({"im": im, "depth": None}, road_detections(background=[]))
    assert b["have_depth"] is False and "out_steps" not in b
    # without depth no region meets the background gate: the patch is gripped too
    assert out["params"][0] == [0.8] * 3 + [0.88] * 3
    assert out["params"][3] == [20 + 2 * (MARGIN - 1)] * 3 + [24 + 2 * (MARGIN - 1)] * 3
    assert d.crop_rect == (0, 0, H, W) and all(type(v) is int for v in d.crop_rect)
    d.find_grip_pose({"im": im}, road_detections(background=[]))
    assert b["have_depth"] is False
    assert capsys.readouterr().out.count("Find Grip Pose") == 3


@pytest.mark.parametrize("folder, error", [
    ("file", None),                # a file stands there: nothing made, the step images not written
    ("", OSError),                 # an empty path names no folder
    ("file/sub", OSError),         # a path through a file
])
def test_road_step_folder_that_cannot_be_made(in_scratch, capsys, folder, error):
    run = in_scratch / "run"
    (run / "file").write_text("")
    im, depth = road_frame()
    d = detector(show_steps=True, out_steps=folder)
    call = lambda: d.find_grip_pose({"im": im, "depth": depth}, road_detections(background=[]))
    if error:
        with pytest.raises(error):
            call()
        assert capsys.readouterr().out == ""  # refused before the banner
    else:
        assert len(call()["params"][0]) == 3
    assert d.args["have_depth"] is True
    assert sorted(os.listdir(run)) == ["file"]


def test_road_reads_keys_where_they_are_used(in_scratch):
    im, depth = road_frame()
    a = Recording(params(crop_im=True, crop_rect=[0, 0, H, W]))
    d = tavrel.GripDetector()
    d.load_params(a)
    d.find_grip_pose({"im": im, "depth": depth}, road_detections(background=[]))
    box = ["rpn_theta", "grip_w_margin", "grip_w_margin", "have_depth", "show_mask", "show_steps",
           "show_steps", "have_depth"]
    # the flag is read back before the depth is taken, and again when the depth is reduced to one channel
    assert a.log[:10] == ["show_steps", "have_depth", "show_steps", "have_depth", "crop_rect", "crop_im",
                          "have_depth", "depth_matting", "show_steps", "line_thick"]
    assert a.log[10:13] == ["classes", "rpn_theta", "show_steps"]  # the box below the score
    assert a.log[13:21] == box
    # the patch without depth: no valid sample, so neither depth limit is read
    assert a.log[21:23] == ["max_bg_rate", "check_depth"]
    # the last reads: each grip's tint test and its four sides
    assert a.log[-5:] == ["show_steps"] + ["line_thick"] * 4


@pytest.mark.parametrize("channels", [0, 3])
def test_road_result_images_labels_and_drawing(in_scratch, channels):
    im, depth = road_frame(channels)
    im_before, depth_before = im.copy(), depth.copy()
    crop = [5, 5, 115, 155]
    d = detector(crop_im=True, crop_rect=crop)
    out = d.find_grip_pose({"im": im, "depth": depth}, road_detections(background=[]))
    assert len(out["params"][0]) == 3
    assert np.array_equal(im, im_before) and np.array_equal(depth, depth_before)
    import cv2
    labels = cv2.imread(str(in_scratch / "results" / "all_masks.png"), cv2.IMREAD_UNCHANGED)
    expected = np.full((H, W), 255, np.uint8)
    expected[30:90, 20:44] = 2      # the box index within its class
    expected[30:60, 110:130] = 1    # the region removed by the depth gate keeps its label
    assert np.array_equal(labels, expected)
    drawn = cv2.imread(str(in_scratch / "results" / "grip_out.png"))
    assert np.array_equal(drawn, out["im"])
    assert tuple(out["im"][5, 60]) == (0, 0, 255)  # the workspace's top side
    colour = tuple(int(v) for v in proc_utils.get_color(0))
    assert (out["im"] == colour).all(axis=2).sum() > 40  # the grips' sides in the region colour


@pytest.mark.parametrize("matting", [False, True])
def test_workspace_reaching_before_the_image(in_scratch, matting):
    # The part before the image holds no pixel: the same grips, and a
    # workspace beginning a billion pixels before it costs nothing. (A numpy
    # array serves as the rectangle as well as a list.)
    im, depth = road_frame()
    want = detector(crop_im=True, crop_rect=[0, 0, H, W], depth_matting=matting).find_grip_pose(
        {"im": im, "depth": depth}, road_detections(background=[]))["params"]
    assert len(want[0]) == 3
    for rect in ([-10, -10, H, W], [-10 ** 9, -10 ** 9, H, W], np.array([0, 0, H, W])):
        d = detector(crop_im=True, crop_rect=rect, depth_matting=matting)
        got = d.find_grip_pose({"im": im, "depth": depth}, road_detections(background=[]))["params"]
        assert got == want and d.crop_rect is rect, rect


def test_tint_runs_once_per_grip(in_scratch):
    # Three grips of one region: with step images on, an object pixel that no
    # side covers is blended three times: black (0, 0, 0) ends as (0, 166, 0).
    im = np.zeros((H, W, 3), np.uint8)
    mask = np.zeros((66, 30), np.uint8)
    mask[3:63, 3:27] = 255
    dets = {"boxes": [[], np.array([[17, 27, 47, 93, 0.9]])], "masks": [[], [mask]]}
    d = detector(show_steps=True, out_steps=str(in_scratch / "steps"), line_thick=1)
    out = d.find_grip_pose({"im": im}, dets)
    assert len(out["params"][0]) == 3
    assert tuple(out["im"][88, 22]) == (0, 166, 0)


def test_label_image_skips_indices_past_254(in_scratch):
    im = np.zeros((40, 300, 3), np.uint8)
    boxes = np.array([[k, 0, k + 1, 1, 0.1] for k in range(256)] + [[0, 0, 2, 2, 0.9]], float)
    masks = [np.full((1, 1), 255, np.uint8)] * 256 + [np.full((2, 2), 255, np.uint8)]
    d = detector(min_size=1000)  # every region kept by the gates, none gripped
    d.find_grip_pose({"im": im}, {"boxes": [[], boxes], "masks": [[], masks]})
    import cv2
    labels = cv2.imread(str(in_scratch / "results" / "all_masks.png"), cv2.IMREAD_UNCHANGED)
    assert labels[0, 1] == 255 and labels.max() == 255  # index 256 wrote no label


def test_road_failures():
    im, depth = road_frame()
    d = detector()
    with pytest.raises(KeyError):
        d.find_grip_pose({"depth": depth}, road_detections(background=[]))
    with pytest.raises(KeyError):
        d.find_grip_pose({"im": im}, {"boxes": []})
    with pytest.raises(TypeError, match="not iterable"):  # "depth" in 5
        d.find_grip_pose(5, road_detections(background=[]))
    # a class without its mask list fails when the walk reaches it
    with pytest.raises(IndexError):
        d.find_grip_pose({"im": im}, {"boxes": [[], road_detections(background=[])["boxes"][1]], "masks": [[]]})


# ---- a generated scene --------------------------------------------------------------------------

def truth_detections(scene):
    boxes, masks = [], []
    labels = scene["labels"]
    standing = [o for o in scene["objects"] if o["standing"]]
    for o in standing:
        x1, y1, x2, y2 = o["box"]
        boxes.append([x1, y1, x2, y2, 0.9])
        masks.append(np.where(labels[y1:y2, x1:x2] == o["id"], 255, 0).astype(np.uint8))
    return standing, {"boxes": [np.zeros((0, 5)), np.array(boxes, float).reshape(-1, 5)],
                      "masks": [[], masks]}


@pytest.mark.parametrize("seed, prior", [(3, False), (11, True)])
def test_every_object_gets_npose_grips_spanning_it(in_scratch, seed, prior):
    scene = scenes.make_scene(seed=seed, num_objects=4)
    standing, dets = truth_detections(scene)
    assert standing
    npose, margin = 4, 5
    d = detector(npose=npose, grip_w_margin=margin, angle_step=15, grip_h=7, dy=6, close_size=3,
                 grip_w_max=150, center_prior=prior, grip_d_sigma=30, check_collision=True, grip_deep=5,
                 crop_rect=(0, 0, 480, 640))
    out = d.find_grip_pose({"im": scene["color"], "depth": scene["depth"]}, dets)
    scores, centers, thetas, widths = out["params"]
    assert len(centers) == npose * len(standing)
    assert scores == [0.9] * len(centers)
    for k, o in enumerate(standing):
        for (x, y), theta, width in zip(centers[k * npose:(k + 1) * npose], thetas[k * npose:(k + 1) * npose],
                                        widths[k * npose:(k + 1) * npose]):
            assert scene["labels"][y, x] == o["id"]
            gap = width - 2 * (margin - 1)
            run = run_through(scene["labels"], o["id"], x, y, 180 - theta)
            assert abs(gap - run) <= 2.5, (o["kind"], gap, run)


SEARCH = ["close_size", "angle_step", "npose", "grip_h", "dy", "grip_w_min", "grip_w_max"]
LOC_KEY_ORDER = [
    (dict(have_depth=False), ["show_steps", "min_size", "max_size", "have_depth"] + SEARCH
     + ["center_prior", "check_collision", "grip_w_margin"]),
    (dict(have_depth=True), ["show_steps", "min_size", "max_size", "have_depth", "grip_w_margin", "depth_mask"]
     + SEARCH + ["center_prior", "check_collision"]),
    (dict(have_depth=True, depth_mask=True, check_collision=True, center_prior=True),
     ["show_steps", "min_size", "max_size", "have_depth", "grip_w_margin", "depth_mask", "auto_cluster_depth"]
     + SEARCH + ["center_prior", "grip_d_sigma", "check_collision", "grip_deep"]),
    (dict(have_depth=True, show_steps=True),
     ["show_steps", "out_steps", "have_depth", "min_size", "max_size", "grip_w_margin", "depth_mask"]
     + SEARCH + ["marker_size", "marker_thick", "center_prior", "check_collision"]),
]


@pytest.mark.parametrize("changes, order", LOC_KEY_ORDER)
def test_find_grip_loc_reads_keys_where_they_are_used(tmp_path, capsys, changes, order):
    m, z = box_region()

    def args():
        a = Recording(params(**changes))
        if changes.get("show_steps"):
            a["out_steps"] = str(tmp_path)
        return a

    a = args()
    d = tavrel.GripDetector()
    d.load_params(a)
    want = d.find_grip_loc(m, 0, z)[:2]
    assert want[0] is not None
    assert first_reads(a.log) == order
    # every key left unread may be missing; the first key read fails where it is read
    for key in set(PARAMS) - set(order):
        b = args()
        del b[key]
        d.load_params(b)
        assert d.find_grip_loc(m, 0, z)[:2] == want, key
    for i, key in enumerate(order):
        b = args()
        del b[key]
        d.load_params(b)
        with pytest.raises(KeyError, match=key):
            d.find_grip_loc(m, 0, z)
        assert first_reads(b.log) == order[:i + 1]
    capsys.readouterr()


@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (5, 0)])
def test_empty_masks_give_the_no_grip_result(capsys, tmp_path, shape):
    m = np.zeros(shape, np.uint8)
    d = detector(have_depth=True, check_size=False, show_steps=True, out_steps=str(tmp_path))
    got = d.find_grip_loc(m, 0, np.zeros((6, 6), np.uint16))
    assert got[:2] == (None, None) and got[2] is m
    assert capsys.readouterr().out == "Cannot find grip pose\n"


def test_road_without_depth_reads_no_depth_key(in_scratch):
    # No depth: neither the matting, the depth crop's step image nor the
    # background gate runs, and the search is asked without a depth window.
    im, _ = road_frame()
    a = Recording(params(crop_im=True, crop_rect=[0, 0, H, W], depth_matting=True, check_collision=True))
    for key in ("depth_matting", "rpn_theta", "depth_matting_eps", "min_depth", "max_depth", "max_bg_rate",
                "check_depth", "grip_deep"):
        a.pop(key, None)
    a["rpn_theta"] = 0.5  # the score gate's key
    d = tavrel.GripDetector()
    d.load_params(a)
    out = d.find_grip_pose({"im": im}, road_detections(background=[]))
    assert a.log[:8] == ["show_steps", "have_depth", "show_steps", "have_depth", "crop_rect", "crop_im",
                         "have_depth", "line_thick"]
    # the patch and the box: both searched, three grips each
    assert out["params"][0] == [0.8] * 3 + [0.88] * 3


def test_depth_report_skips_a_slot_whose_samples_leave_the_window(tmp_path, capsys):
    # A region filling its box: at 180 degrees the second plate's sample lies
    # one column before the depth window (the plates stand margin - 1 outside
    # the outline, the samples one more pixel up and left), so that slot
    # prints no depth line; with the collision test on it is refused instead.
    m = np.full((20, 12), 255, np.uint8)
    z = np.full((20 + 2 * MARGIN, 12 + 2 * MARGIN), 600, np.uint16)
    d = detector(have_depth=True, grip_w_min=3, min_size=1, show_steps=True, out_steps=str(tmp_path))
    poses = d.find_grip_loc(m, 0, z)[0]
    assert [p[4] for p in poses] == [180, 0, 0]
    assert capsys.readouterr().out.splitlines() == ["depth1: 600, depth: 600, depth2: 600"] * 2
    # one slot, the one at 180: no report at all, so the depth image stays the one handed in
    d.args["npose"] = 1
    assert [p[4] for p in d.find_grip_loc(m, 0, z)[0]] == [180]
    assert capsys.readouterr().out == ""
    import cv2
    assert cv2.imread(str(tmp_path / "0_depth_margin.png"), cv2.IMREAD_UNCHANGED).shape == z.shape
    d.args.update(check_collision=True, show_steps=False, npose=3)
    assert [p[4] for p in d.find_grip_loc(m, 0, z)[0]] == [0, 0, 0]


class OneGrip(tavrel.GripDetector):
    """A host subclass whose search keeps the first grip of the detector's own."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def find_grip_loc(self, in_mask, ind, depth_margin=None):
        self.calls.append((in_mask.shape, ind, None if depth_margin is None else depth_margin.shape))
        poses, rects, mask = super().find_grip_loc(in_mask, ind, depth_margin)
        if poses is None:
            return poses, rects, mask
        x, y, w, h, a = poses[0]
        return [(x + 0.75, y, w, h, float(a))], rects[:1], mask


def test_road_calls_a_host_subclass_search(in_scratch):
    im, depth = road_frame()
    d = OneGrip()
    d.load_params(params(crop_im=True, crop_rect=[0, 0, H, W]))
    plain = detector(crop_im=True, crop_rect=[0, 0, H, W])
    want = plain.find_grip_pose({"im": im, "depth": depth}, road_detections(background=[]))["params"]
    got = d.find_grip_pose({"im": im, "depth": depth}, road_detections(background=[]))["params"]
    # mask, running index and the depth window grown by the margin on each side
    assert d.calls == [((66, 30), 0, (66 + 2 * MARGIN, 30 + 2 * MARGIN))]
    assert got[0] == want[0][:1] and got[3] == want[3][:1]
    # plain addition: the centre keeps its fraction, the row stays an int
    (x, y), = got[1]
    assert (x, y) == (want[1][0][0] + 0.75, want[1][0][1]) and type(x) is float and type(y) is int
    assert got[2] == [float(want[2][0])] and type(got[2][0]) is float
    d.find_grip_pose({"im": im}, road_detections(background=[]))
    assert d.calls[-2:] == [((30, 20), 0, None), ((66, 30), 1, None)]


class TextCentre(tavrel.GripDetector):
    """A host search whose pose holds a text where a number belongs."""

    def find_grip_loc(self, in_mask, ind, depth_margin=None):
        return [("12", 7, 30, 7, 0)], [[(0, 0), (6, 0), (6, 30), (0, 30)]], in_mask


def test_road_refuses_a_host_pose_that_is_no_number(in_scratch):
    im, depth = road_frame()
    d = TextCentre()
    d.load_params(params())
    with pytest.raises(TypeError):  # as "12" + 17 would
        d.find_grip_pose({"im": im}, road_detections(background=[]))


def test_road_writes_the_mapping_before_reading_its_inputs(in_scratch):
    a = params(show_steps=True)
    d = tavrel.GripDetector()
    d.load_params(a)
    with pytest.raises(KeyError, match="im"):
        d.find_grip_pose({"depth": np.zeros((4, 4), np.uint16)}, {"boxes": [], "masks": []})
    assert a["have_depth"] is True and a["out_steps"] == "../steps"
    assert (in_scratch / "steps").is_dir()


def test_step_image_names_stay_in_their_folder(tmp_path):
    m, z = box_region()
    d = detector(have_depth=True, show_steps=True, out_steps=str(tmp_path / "steps"))
    with pytest.raises(ValueError):
        d.find_grip_loc(m, "../x", z)
    assert not (tmp_path / "x_in_mask.png").exists()
    d.args["show_steps"] = False  # without step images the index names nothing
    assert d.find_grip_loc(m, "../x", z)[0] is not None
