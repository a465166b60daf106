"""The multiscale suction detector through its host module: argument binding,
the candidate grid and patch order seen by a scripted classifier, averaging,
smoothing, the instance-mask filter, the hand-made score, the cell selection,
messages, drawing, and the shipped weights on a generated scene."""
import os
import re

import cv2
import numpy as np
import pytest

from zorvex.dataset import dataset
from zorvex.platform import daskel, pool, scenes, velcor
from zorvex.processing import corvanel
from zorvex.utils import calverd, osterly

# A 160 x 140 frame whose workspace box is 120 wide and 100 high at (10, 20):
# pad_sizes [(32, 32), (48, 40)] and stride 16 give a grid of 3 rows by 4
# columns at x = 34, 50, 66, 82 and y = 30, 46, 62 in the box.
BBOX = (10, 20, 130, 120)
XS = [34 + 10, 50 + 10, 66 + 10, 82 + 10]
YS = [30 + 20, 46 + 20, 62 + 20]
CENTERS = [(x, y) for y in YS for x in XS]

PARAMS = dict(
    classes=["background", "suction"], input_shape=(32, 32, 3), get_rgb=True, get_depth=False,
    depth2norm=False, use_ray=False, stride=16, pad_sizes=[(32, 32), (48, 40)], nb_kernel=[[1]],
    use_only_deep_score=True, depth_min=0, depth_max=1000, num_edge_px_max=32,
    max_mask_center_dis=20, partitions=(1, 1), top_n=12, suc_det_thresh=0.5, marker_size=5,
    marker_thick=1)


class Scripted(corvanel.SuctionDetector):
    """Scores patch p with script(p, patch); records every call."""

    def predict_arrays(self, ims, Dataset=None, transform=None):
        self.calls.append((list(ims), Dataset, transform))
        col = self.args["classes"].index("suction")
        out = np.zeros((len(ims), len(self.args["classes"])))
        for p, im in enumerate(ims):
            out[p, col] = self.script(p, im)
        return out


def scripted(script=lambda p, im: 0.5, **changes):
    args = dict(PARAMS)
    args.update(changes)
    d = Scripted(args=args)
    d.calls = []
    d.script = script
    return d


def frame(depth=500, rgb=None, bbox=BBOX, pts=None):
    if rgb is None:
        rgb = np.zeros((140, 160, 3), np.uint8)
        rgb[:, :, 0] = np.arange(160, dtype=np.uint8)[None, :]  # smooth: no colour edges
    d = np.full((140, 160), depth, np.uint16) if np.isscalar(depth) else depth
    return velcor.RGBD(rgb=rgb, depth=d, depth_min=0, depth_max=1000,
                       workspace=velcor.WorkSpace(bbox=bbox, pts=pts))


def by_center(res):
    return {tuple(s.im_center): (float(sc), float(e))
            for s, sc, e in zip(res.suctions, res.scores, res.exp_scores)}


def test_module_binds_its_neighbours():
    assert issubclass(corvanel.SuctionDetector, daskel.BasCifarClassfier)
    assert corvanel.SuctionDetector.__module__ == "zorvex.processing.corvanel"
    assert corvanel.SUCTIONS is calverd.SUCTIONS and corvanel.SUCTION is calverd.SUCTION
    assert corvanel.Dataset is dataset.Dataset
    assert corvanel.RGBD is velcor.RGBD and corvanel.WorkSpace is velcor.WorkSpace
    assert hasattr(corvanel.get_suctions, "remote")


ARGUMENT_ERRORS = [
    (lambda d, f: d.find_suction_pose_multiscale(),
     "find_suction_pose_multiscale() takes at least 2 positional arguments (1 given)"),
    (lambda d, f: d.find_suction_pose_multiscale(f, None, 1),
     "find_suction_pose_multiscale() takes at most 3 positional arguments (4 given)"),
    (lambda d, f: d.find_suction_pose_multiscale(f, masks=None),
     "find_suction_pose_multiscale() got an unexpected keyword argument 'masks'"),
    (lambda d, f: d.get_suction_candidates(f, rgbd=f),
     "get_suction_candidates() got multiple values for keyword argument 'rgbd'"),
    (lambda d, f: d.find_suction_pose_rgb_depth(f.rgb),
     "find_suction_pose_rgb_depth() takes at least 3 positional arguments (2 given)"),
    (lambda d, f: d.show_suctions(f), "show_suctions() takes at least 3 positional arguments (2 given)"),
    (lambda d, f: d.show_suctions_rgb_depth(f.rgb, f.depth, None, None, None, "rgb", 1),
     "show_suctions_rgb_depth() takes at most 7 positional arguments (8 given)"),
    (lambda d, f: d.find_suction_pose_multiscale(None), "rgbd must be an RGBD frame"),
]


@pytest.mark.parametrize("call, text", ARGUMENT_ERRORS)
def test_argument_errors_do_nothing(call, text, capsys):
    d = scripted()
    with pytest.raises(TypeError) as e:
        call(d, frame())
    assert str(e.value) == text
    assert d.calls == [] and capsys.readouterr().out == ""


def test_one_classifier_call_candidate_after_candidate():
    d = scripted()
    f = frame()
    res = d.find_suction_pose_multiscale(f)
    assert len(d.calls) == 1
    ims, factory, transform = d.calls[0]
    assert factory is dataset.Dataset and transform is None
    assert len(ims) == 24 and all(im.shape == (32, 32, 3) for im in ims)
    # the same patches as the candidates of the grid, window sizes together
    Y = np.repeat([30, 46, 62], 4)
    X = np.tile([34, 50, 66, 82], 3)
    cands = d.get_suction_candidates(f, locs=(Y, X))
    assert [tuple(c.im_center) for c in cands] == CENTERS
    expected = [a for c in cands for a in c.arrays]
    assert all(np.array_equal(a, b) for a, b in zip(ims, expected))
    assert sorted(tuple(s.im_center) for s in res.suctions) == sorted(CENTERS)
    assert d.gidx == 1


class OwnCandidates(Scripted):
    """Brings its candidates through an override of get_suction_candidates."""

    def get_suction_candidates(self, rgbd, mask=None, locs=None):
        self.asked.append((rgbd, mask, locs))
        return self.bring(super().get_suction_candidates(rgbd, mask=mask, locs=locs))


def own_candidates(bring, **changes):
    d = scripted(**changes)
    d.__class__ = OwnCandidates
    d.asked, d.bring = [], bring
    return d


def test_the_search_takes_its_candidates_through_self():
    # a host override sees the very frame and the grid's rows and columns, and
    # what it gives back is what gets scored
    def shift(cands):
        return [calverd.SUCTION(im_center=(c.im_center[0] + 1, c.im_center[1]), rgb=c.rgb, depth=c.depth,
                                edge=c.edge, arrays=c.arrays) for c in cands]
    d = own_candidates(shift)
    f = frame()
    res = d.find_suction_pose_multiscale(f)
    (rgbd, mask, (Y, X)), = d.asked
    assert rgbd is f and mask is None
    assert list(Y) == list(np.repeat([30, 46, 62], 4)) and list(X) == [34, 50, 66, 82] * 3
    assert sorted(tuple(s.im_center) for s in res.suctions) == sorted((x + 1, y) for x, y in CENTERS)
    assert len(d.calls) == 1 and len(d.calls[0][0]) == 24
    # calling the detector's own entry does not come back into the override
    assert len(d.get_suction_candidates(f, locs=([1], [2]))) == 1 and len(d.asked) == 2


def test_no_candidate_from_an_override(capsys):
    d = own_candidates(lambda cands: None)
    f = frame()
    res = d.find_suction_pose_multiscale(f)
    assert res[0] is f and res[1] is None and d.calls == []
    assert capsys.readouterr().out.splitlines() == ["Found no Suction ..."]


@pytest.mark.parametrize("bring, error", [
    (lambda cands: cands[:-1], ValueError),  # one pose short of the grid
    (lambda cands: cands + cands[:1], ValueError),
    (lambda cands: [], ValueError),
    (lambda cands: 5, TypeError),
    (lambda cands: cands[:-1] + [None], TypeError),
    (lambda cands: cands[:-1] + ["pose"], TypeError),
    (lambda cands: cands[:-1] + [calverd.SUCTION(im_center=(50, 50))], TypeError),  # no arrays
    (lambda cands: cands[:-1] + [calverd.SUCTION(arrays=cands[0].arrays)], TypeError),  # no centre
])
def test_bad_candidates_from_an_override_raise(bring, error):
    d = own_candidates(bring)
    with pytest.raises(error):
        d.find_suction_pose_multiscale(frame())
    assert d.calls == []


def test_candidates_without_depth_cannot_be_weighed():
    def no_depth(cands):
        return [calverd.SUCTION(im_center=c.im_center, arrays=c.arrays) for c in cands]
    assert own_candidates(no_depth).find_suction_pose_multiscale(frame()).len == 12
    with pytest.raises(TypeError):
        own_candidates(no_depth, use_only_deep_score=False).find_suction_pose_multiscale(frame())


def test_scores_are_the_mean_over_window_sizes():
    # patch p: candidate p // 2 at size p % 2
    d = scripted(lambda p, im: (p // 2) / 20 + (0.1 if p % 2 else 0.0))
    res = d.find_suction_pose_multiscale(frame())
    got = by_center(res)
    for k, c in enumerate(CENTERS):
        assert got[c][0] == pytest.approx(k / 20 + 0.05)
    # only deep scores: the hand-made scores are the scores themselves
    assert np.array_equal(res.exp_scores, res.scores)


@pytest.mark.parametrize("classes, col", [(["suction", "background"], 0),
                                          (["background", "suction", "suction"], 1)])
def test_score_column_is_the_first_suction_class(classes, col):
    d = scripted(lambda p, im: 0.25, classes=classes)
    res = d.find_suction_pose_multiscale(frame())
    assert d.gidx == col
    assert np.allclose(res.scores, 0.25)


def test_smoothing_correlates_the_grid_with_the_normalised_kernel():
    kernel = [[0, 1, 0], [1, 2, 3], [0, 1, 0]]
    raw = np.arange(12, dtype=float) / 12
    d = scripted(lambda p, im: raw[p // 2], nb_kernel=kernel)
    got = by_center(d.find_suction_pose_multiscale(frame()))
    k = np.array(kernel, float)
    want = cv2.filter2D(raw.reshape(3, 4), -1, k / k.sum()).ravel()
    for c, w in zip(CENTERS, want):
        assert got[c][0] == pytest.approx(w)


def test_mask_filter_reads_each_candidates_own_pixel():
    # masks cover everything except the candidates' own pixels, and one
    # candidate's pixel alone: only that candidate keeps its score
    masks = np.ones((2, 140, 160), np.uint8)
    for x, y in CENTERS:
        masks[:, y, x] = 0
    masks[1, YS[1], XS[2]] = 7
    det = {"masks": masks, "boxes": np.array([[0, 0, 160, 140], [70, 50, 82, 58]])}
    d = scripted(lambda p, im: 0.9)
    got = by_center(d.find_suction_pose_multiscale(frame(), mask_det=det))
    for c in CENTERS:
        assert got[c][0] == (pytest.approx(0.9) if c == (XS[2], YS[1]) else 0.0)


@pytest.mark.parametrize("det, error", [
    ({"masks": np.ones((1, 70, 80), np.uint8), "boxes": [[0, 0, 9, 9]]}, ValueError),  # not the frame's grid
    ({"masks": np.ones((1, 140, 160), np.uint8)}, KeyError),
    ({"boxes": [[0, 0, 9, 9]]}, KeyError),
    ({"masks": np.ones((1, 140, 160), np.uint8), "boxes": [[0, 0, 9]]}, IndexError),
])
def test_malformed_detections_raise(det, error):
    d = scripted()
    with pytest.raises(error):
        d.find_suction_pose_multiscale(frame(), mask_det=det)


def test_detections_without_instances_weigh_every_candidate_zero():
    det = {"masks": np.zeros((0, 140, 160), np.uint8), "boxes": np.zeros((0, 4))}
    d = scripted(lambda p, im: 0.9, use_only_deep_score=False)
    res = d.find_suction_pose_multiscale(frame(), mask_det=det)
    assert res.len >= 1
    assert np.all(res.scores == 0) and np.all(res.exp_scores == 0)


def test_hand_made_score():
    d = scripted(lambda p, im: 0.9, use_only_deep_score=False)
    f = frame(depth=500)
    res = d.find_suction_pose_multiscale(f)
    bias = f.workspace.center_bias(pts=[tuple(s.im_center) for s in res.suctions])
    for s, e, b in zip(res.suctions, res.exp_scores, bias):
        assert s.get_num_edge_px() == 0
        assert e == pytest.approx(0.5 * min(1.0, 1 - b) ** 0.1)
    # depth 100 or less is no valid depth; just above it is
    depth = np.full((140, 160), 500, np.uint16)
    depth[YS[0], XS[0]] = 100
    depth[YS[0], XS[1]] = 101
    got = by_center(d.find_suction_pose_multiscale(frame(depth=depth)))
    assert got[(XS[0], YS[0])][1] == 0.0
    assert got[(XS[1], YS[0])][1] > 0.8


def test_instance_centre_term():
    # box centres (floor of the mean) at (57, 54) and (2, 2); the candidate
    # (60, 50) lies 5 px from the first: mask weight 1 - 5 / 20
    masks = np.ones((2, 140, 160), np.uint8)
    det = {"masks": masks, "boxes": np.array([[50, 50, 65, 59, 0.9], [0, 0, 5, 5, 0.8]])}
    d = scripted(lambda p, im: 0.9, use_only_deep_score=False)
    plain = by_center(d.find_suction_pose_multiscale(frame()))
    masked = by_center(d.find_suction_pose_multiscale(frame(), mask_det=det))
    c = (XS[1], YS[0])
    assert masked[c][1] == pytest.approx(0.75 * plain[c][1])
    assert masked[(XS[3], YS[2])][1] == 0.0  # 20 px or more from every centre


def test_per_cell_selection_keeps_cell_order():
    # two cells along x: columns 44, 60 | 76, 92; the best of the left cell is
    # listed first although the right cell holds the higher scores
    raw = [0.1, 0.3, 0.9, 0.8, 0.2, 0.4, 0.7, 0.95, 0.15, 0.35, 0.6, 0.5]
    d = scripted(lambda p, im: raw[p // 2], partitions=(2, 1), top_n=1)
    res = d.find_suction_pose_multiscale(frame())
    assert [tuple(s.im_center) for s in res.suctions] == [(XS[1], YS[1]), (XS[3], YS[1])]
    assert list(res.scores) == pytest.approx([0.4, 0.95])
    assert res.high_score == 0.8  # a subset's threshold, whatever suc_det_thresh says


def test_messages_and_timer(capsys):
    d = scripted()
    res = d.find_suction_pose_multiscale(frame())
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Found 12 suction candidates ..."
    assert re.fullmatch(r"Timer: Find_candidates [0-9.]+s, Deep_scoring [0-9.]+s, nb_inter [0-9.]+s, "
                        r"Select_best [0-9.]+s \| total [0-9.]+s", lines[1])
    assert lines[2] == repr(res) and "SUCTIONS object at" in lines[2]
    assert len(lines) == 3
    d = scripted(use_only_deep_score=False)
    d.find_suction_pose_multiscale(frame(), mask_det={"masks": np.ones((1, 140, 160)), "boxes": [[0, 0, 9, 9]]})
    timer = capsys.readouterr().out.splitlines()[1]
    assert re.findall(r"(\w+) [0-9.]+s", timer.split("|")[0]) == [
        "Find_candidates", "Deep_scoring", "nb_inter", "check_mask", "Exp_scoring", "Select_best"]


def test_the_count_is_printed_before_the_classifier_call(capsys):
    class Printing(Scripted):
        def predict_arrays(self, ims, Dataset=None, transform=None):
            print("predict_arrays %d patches" % len(ims))
            return super().predict_arrays(ims, Dataset=Dataset, transform=transform)

    d = scripted()
    d.__class__ = Printing
    d.find_suction_pose_multiscale(frame())
    lines = capsys.readouterr().out.splitlines()
    assert lines[:2] == ["Found 12 suction candidates ...", "predict_arrays 24 patches"]


class CountedCalls(corvanel.SuctionDetector):
    """The shipped detector counting its candidate and classifier calls."""

    def get_suction_candidates(self, rgbd, mask=None, locs=None):
        self.asked.append(len(locs[0]))
        return super().get_suction_candidates(rgbd, mask=mask, locs=locs)

    def predict_arrays(self, ims, Dataset=None, transform=None):
        self.scored.append(len(ims))
        return np.tile([0.5, 0.5], (len(ims), 1))


@pytest.fixture(scope="module")
def sample_frame():
    root = os.environ.get("ZORVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    f = scenes.load_sample(os.path.join(root, "data", "samples"), "frame1")
    return np.ascontiguousarray(f["color"][:, :, ::-1]), f["depth"]


# The shipped settings (two 32 x 32 x 3 windows of 40 and 56 pixels: margins
# of 38) on a whole 640 x 480 frame: grids a user asks for are scored at once.
@pytest.mark.parametrize("stride, rows, cols", [(6, 68, 94), (4, 101, 141), (3, 135, 188)])
def test_a_grid_that_fits_is_one_call_of_each(source_dir, sample_frame, stride, rows, cols, capsys):
    import json
    d = CountedCalls(cfg_path=os.path.join(source_dir, "configs", "belmarch", "suction_net.cfg"))
    with open(os.path.join(source_dir, "data", "samples", "corvanel_params.json")) as f:
        vars(d.args).update(json.load(f))
    d.args.stride = stride
    d.asked, d.scored = [], []
    res = d.find_suction_pose_rgb_depth(*sample_frame)
    assert isinstance(res, calverd.SUCTIONS)
    assert d.asked == [rows * cols] and d.scored == [2 * rows * cols]
    assert capsys.readouterr().out.startswith("Found %d suction candidates ...\n" % (rows * cols))


def test_no_grid_gives_the_frame_and_none(capsys):
    d = scripted()
    f = frame(bbox=(10, 20, 130, 80))  # 60 high, windows up to 40: no row fits
    res = d.find_suction_pose_multiscale(f)
    assert type(res) is tuple and res[0] is f and res[1] is None
    assert capsys.readouterr().out.splitlines() == ["No suctions candidates found ...", "Found no Suction ..."]
    assert d.calls == []
    # the array entry: the frame it built, with the depth limits and workspace
    rgb, depth = f.rgb.copy(), f.depth.copy()
    d.args["depth_min"], d.args["depth_max"] = 200, 900
    built, none = d.find_suction_pose_rgb_depth(rgb, depth, bbox=(10, 20, 130, 80), disp_mode="depth")
    assert none is None and isinstance(built, velcor.RGBD)
    assert (built.depth_min, built.depth_max, built.workspace.bbox) == (200, 900, (10, 20, 130, 80))


def test_no_candidate_inside_the_workspace(capsys):
    # the polygon keeps a corner of the box that the grid never reaches
    d = scripted()
    f = frame(pts=[(10, 20), (30, 20), (10, 40)])
    res = d.find_suction_pose_multiscale(f)
    assert res[0] is f and res[1] is None
    out = capsys.readouterr().out.splitlines()
    assert out == ["Found 12 suction candidates ...", "Found no Suction ..."]


@pytest.mark.parametrize("change, key", [
    (dict(nb_kernel=[[1, -1]]), "nb_kernel"),
    (dict(stride=0), "stride"),
    (dict(stride=1, pad_sizes=[(2, 2)] * 300), "stride"),
    (dict(top_n=0), "top_n"),
    (dict(pad_sizes=[(0, 32)]), "pad_sizes"),
    (dict(partitions=(2, 2, 2)), "partitions"),
])
def test_parameter_errors_name_their_key(change, key):
    d = scripted(**change)
    with pytest.raises(ValueError, match=key):
        d.find_suction_pose_multiscale(frame())


@pytest.mark.parametrize("entry, missing, first", [
    ("get_suction_candidates", ("stride", "get_rgb"), "get_rgb"),
    ("get_suction_candidates", ("stride", "depth2norm"), "depth2norm"),
    ("find_suction_pose_multiscale", ("stride", "use_ray"), "stride"),
    ("find_suction_pose_multiscale", ("use_ray", "get_depth"), "use_ray"),
    ("find_suction_pose_multiscale", ("top_n", "suc_det_thresh"), "suc_det_thresh"),
    ("find_suction_pose_multiscale", ("partitions", "suc_det_thresh"), "partitions"),
])
def test_missing_keys_fail_in_reading_order(entry, missing, first):
    d = scripted()
    for key in missing:
        del d.args[key]
    with pytest.raises(Exception) as e:
        getattr(d, entry)(frame())
    assert first in str(e.value) and not any(k in str(e.value) for k in missing if k != first)


def test_worker_pool_gives_the_serial_candidates(capsys, monkeypatch):
    monkeypatch.setenv("ZORVEX_CPU_COUNT", "3")
    d = scripted(stride=4)
    f = frame()
    serial = d.get_suction_candidates(f)
    d.args["use_ray"] = True
    for _ in range(2):
        parallel = d.get_suction_candidates(f)
        assert capsys.readouterr().out.startswith("Ray processing with 3 cpus ... \n")
        assert len(parallel) == len(serial) == 30 * 25
        for a, b in zip(serial, parallel):
            assert a.im_center == b.im_center and a.suction_depth == b.suction_depth
            assert all(np.array_equal(x, y) for x, y in zip(a.arrays, b.arrays))
            assert np.array_equal(a.edge, b.edge) and np.array_equal(a.depth, b.depth)
    assert pool.is_initialized()


def test_candidate_locations():
    d = scripted(stride=4)
    f = frame(bbox=(20, 30, 27, 40))  # 10 rows by 7 columns
    got = [tuple(s.im_center) for s in d.get_suction_candidates(f)]
    assert got == [(20 + x, 30 + y) for x, y in [(0, 0), (4, 0), (0, 4), (4, 4), (0, 8), (4, 8)]]
    mask = np.zeros((140, 160), np.uint8)
    mask[30 + 4, 20 + 4] = mask[30 + 5, 20 + 5] = mask[0, 0] = 1
    assert [tuple(s.im_center) for s in d.get_suction_candidates(f, mask)] == [(24, 34)]
    # given locations win over a mask
    got = d.get_suction_candidates(f, mask=mask, locs=([1, 2], [3, 0]))
    assert [tuple(s.im_center) for s in got] == [(23, 31), (20, 32)]


def test_no_location_prints_and_gives_none(capsys):
    d = scripted()
    f = frame()
    assert d.get_suction_candidates(f, mask=np.zeros((140, 160), np.uint8)) is None
    assert d.get_suction_candidates(f, locs=([], [])) is None
    assert capsys.readouterr().out == "No suctions candidates found ...\n" * 2


def test_get_suctions_and_its_task_form():
    d = scripted()
    f = frame()
    crop = f.crop()
    edge = crop.get_rgb_edges()
    arrays = [crop.resize(size=(int(32 / 32 * 100), int(32 / 32 * 120))).array(get_rgb=True, get_depth=False),
              crop.resize(size=(int(32 / 40 * 100), int(32 / 48 * 120))).array(get_rgb=True, get_depth=False)]
    scales = [(1.0, 1.0), (32 / 48, 32 / 40)]
    X, Y = [34, 50, 66], [30, 30, 46]
    direct = corvanel.get_suctions_(d.args, crop, edge, arrays, scales, X, Y, (1, 3), org=(10, 20))
    assert [tuple(s.im_center) for s in direct] == [(60, 50), (76, 66)]
    assert corvanel.get_suctions_(d.args, crop, edge, arrays, scales, X, Y, (0, 0)) == []
    # offsets beyond 32 bits stay whole; the sum past 64 bits is refused
    far = corvanel.get_suctions_(d.args, crop, edge, arrays, scales, X, Y, (0, 1), org=(2 ** 40, -(2 ** 33)))
    assert tuple(far[0].im_center) == (34 + 2 ** 40, 30 - 2 ** 33)
    with pytest.raises(OverflowError):
        corvanel.get_suctions_(d.args, crop, edge, arrays, scales, X, Y, (0, 1), org=(2 ** 63 - 1, 0))
    for bad, error in [([(np.nan, 1.0), (1.0, 1.0)], ValueError), ([("a", 1.0), (1.0, 1.0)], TypeError),
                       ([(1.0, 1.0)], IndexError)]:
        with pytest.raises(error):
            corvanel.get_suctions_(d.args, crop, edge, arrays, bad, X, Y, (0, 1))
    refs = [pool.put(v) for v in (crop, edge, d.args, X, Y, arrays)]
    task = corvanel.get_suctions.remote(refs[2], refs[0], refs[1], refs[5], scales, refs[3], refs[4], (1, 3),
                                        (10, 20))
    remote = pool.get([task])[0]
    for a, b in zip(direct, remote):
        assert a.im_center == b.im_center
        assert all(np.array_equal(x, y) for x, y in zip(a.arrays, b.arrays))


def test_drawing():
    d = scripted(marker_size=9, marker_thick=1)
    f = frame(rgb=np.zeros((140, 160, 3), np.uint8))
    res = d.find_suction_pose_multiscale(f)
    im = d.show_suctions(f, res)
    assert im.shape == (140, 160, 3) and im.dtype == np.uint8
    for s, c in zip(res.suctions, res.disp_colors):
        x, y = s.im_center
        assert tuple(im[y, x]) == tuple(c)  # channels as given, no reordering
    assert np.array_equal(d.show_suctions_rgb_depth(f.rgb, f.depth, res, bbox=BBOX), im)
    # as many markers as colours
    part = calverd.SUCTIONS(res.suctions, scores=res.scores, disp_colors=[(1, 2, 3)])
    im = d.show_suctions(f, part, "rgb")
    assert np.count_nonzero(im.any(axis=2)) == np.count_nonzero(np.all(im == (1, 2, 3), axis=2)) > 0
    # a marker past the border is clipped
    off = calverd.SUCTIONS([calverd.SUCTION(im_center=(159, 0))], scores=[0.9])
    assert d.show_suctions(f, off).any()
    with pytest.raises(ValueError):
        d.show_suctions(f, calverd.SUCTIONS([calverd.SUCTION(im_center=(np.nan, 3))], scores=[0.9]))
    with pytest.raises(TypeError):
        d.show_suctions(f, None)
    with pytest.raises(TypeError):
        d.show_suctions(f, (f, None))


@pytest.mark.parametrize("size, thick", [(9, 1), (20, 3), (-9, 1), (0, 2), (30, 300)])
def test_markers_are_opencvs_tilted_crosses(size, thick):
    d = scripted(marker_size=size, marker_thick=thick)
    f = frame()
    sucs = calverd.SUCTIONS([calverd.SUCTION(im_center=(40, 60)), calverd.SUCTION(im_center=(150, 5))],
                            scores=[0.9, 0.1], disp_colors=[(10, 200, 30), (0, 0, 255)])
    want = f.disp(mode="depth")
    for (x, y), c in [((40, 60), (10, 200, 30)), ((150, 5), (0, 0, 255))]:
        want = cv2.drawMarker(want, (x, y), c, cv2.MARKER_TILTED_CROSS, size, thick)
    assert np.array_equal(d.show_suctions(f, sucs, disp_mode="depth"), want)
    # any suction set: its suctions and disp_colors are what is drawn
    other = osterly.SUCTIONS([osterly.SUCTION(im_center=s.im_center) for s in sucs.suctions], scores=[0.9, 0.1],
                             disp_colors=[(10, 200, 30), (0, 0, 255)])
    assert np.array_equal(d.show_suctions(f, other, disp_mode="depth"), want)


def test_array_entry_ignores_the_display_mode():
    d = scripted(lambda p, im: float(im.mean()) / 255)
    f = frame()
    a = by_center(d.find_suction_pose_rgb_depth(f.rgb, f.depth, bbox=BBOX, disp_mode="rgb"))
    b = by_center(d.find_suction_pose_rgb_depth(f.rgb, f.depth, BBOX, None, None, "depth"))
    assert a == b
    whole = d.find_suction_pose_rgb_depth(f.rgb, f.depth)  # no workspace: the whole frame
    xs = [s.im_center[0] for s in whole.suctions]
    assert min(xs) >= 34 and max(xs) < 160 - 34


# ---- the shipped suction weights on generated scenes ------------------------------

def top_face(scene, obj):
    """Pixels of the object whose 3-D point lies at its full height above the table."""
    cam = scene["camera"]
    a, b, c, dist = scene["table_plane"]
    v, u = np.mgrid[0:cam["height"], 0:cam["width"]]
    z = scene["depth"].astype(float)
    x = (u - cam["cx"]) / cam["fx"] * z
    y = (v - cam["cy"]) / cam["fy"] * z
    height = np.abs(a * x + b * y + c * z - dist)
    return (scene["labels"] == obj["id"]) & (np.abs(height - obj["height"]) < 4) & (z > 0)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_best_suction_of_each_box_lies_on_its_top_face(source_dir, seed):
    import json
    det = corvanel.SuctionDetector(cfg_path=os.path.join(source_dir, "configs", "belmarch", "suction_net.cfg"))
    with open(os.path.join(source_dir, "data", "samples", "corvanel_params.json")) as f:
        vars(det.args).update(json.load(f))
    det.args.partitions, det.args.top_n = (8, 6), 3
    scene = scenes.make_scene(seed=seed, num_objects=5, depth_noise=1.0)
    objs = scene["objects"]
    mask_det = {"masks": np.stack([scene["labels"] == o["id"] for o in objs]),
                "boxes": np.array([o["box"] for o in objs])}
    rgb = np.ascontiguousarray(scene["color"][:, :, ::-1])
    res = det.find_suction_pose_rgb_depth(rgb, scene["depth"], mask_det=mask_det)
    assert isinstance(res, calverd.SUCTIONS)
    boxes = [o for o in objs if o["kind"] == "box"]
    assert boxes
    for obj in boxes:
        on = [i for i, s in enumerate(res.suctions) if scene["labels"][s.im_center[1], s.im_center[0]] == obj["id"]]
        assert on, obj["id"]
        best = max(on, key=lambda i: res.scores[i] * res.exp_scores[i])
        x, y = res.suctions[best].im_center
        assert top_face(scene, obj)[y, x], (obj["id"], (x, y))
