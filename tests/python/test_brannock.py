"""The edge-pair grip detector: one classifier call over the proposal's
patches, the cell-wise top-n selection (scripted classifiers), messages,
the array entry, the drawing and the shipped weights on generated scenes."""
import json
import os
import re
import types

import numpy as np
import pytest

from zorvex.dataset import dataset as registry
from zorvex.platform import _daskel_classifier, pool, scenes, velcor, vision
from zorvex.processing import brannock, hollerin, nimbrel
from zorvex.utils import pellatrix

from test_hollerin import BOX, CYLINDER, frame, proposal_args, scene  # noqa: F401 (fixture)



def det_args(**over):
    # the proposal's values of test_hollerin, the classifier's and the detector's own
    a = vars(proposal_args())
    a.update(classes=["background", "grip"], input_shape=(32, 32, 1), net_channels=(4, 8), net_hidden=8,
             db_mean=0.4, db_std=0.2, dataset="GripCifar10", seed=1, use_ray=False, partitions=(2, 2),
             top_n=2, grip_det_thresh=0.7, depth_min=300, depth_max=1200, line_thick=2)
    a.update(over)
    return types.SimpleNamespace(**a)


class Scripted(brannock.GripDetector):
    """Gives the k-th patch the grip probability script[k] (cycled); records calls."""

    def __init__(self, script, **over):
        super().__init__(args=det_args(**over))
        self.script = script
        self.calls = []

    def predict_arrays(self, ims, Dataset=None, transform=None):
        self.calls.append((len(ims), Dataset, transform))
        p = np.array([self.script[k % len(self.script)] for k in range(len(ims))], float)
        cols = [None] * len(self.args.classes)
        g = list(self.args.classes).index("grip")
        for c in range(len(cols)):
            cols[c] = p if c == g else (1 - p) / max(1, len(cols) - 1)
        return np.stack(cols, axis=1)


def proposal(s, args):
    return hollerin.EdgePairFinder().find_grip_candidates_from_edges(frame(s), args)


def test_class_layout():
    assert brannock.GripDetector.__bases__ == (nimbrel.GripScorer, velcor.DetGui)
    mro = brannock.GripDetector.__mro__
    assert mro.index(_daskel_classifier.BasCifarClassfier) < mro.index(velcor.DetGui)
    assert issubclass(brannock.GripDetector, _daskel_classifier.BasCifarClassfier)
    assert brannock.GRIPS is pellatrix.GRIPS and brannock.EdgePairFinder is hollerin.EdgePairFinder
    assert brannock.Dataset is registry.Dataset and brannock.ray is pool


def test_one_call_scores_every_patch_and_cells_keep_their_best(scene, capsys):
    script = [0.3, 0.95, 0.1, 0.8, 0.55, 0.6, 0.2]
    det = Scripted(script)
    grips = proposal(scene, det.args)
    capsys.readouterr()
    out = det.find_grip_pose_from_edges(frame(scene))
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Found %d grip candidates ..." % len(grips)
    assert re.match(r"Timer: Find_candidates \S+s, Scoring \S+s, Select_best \S+s \| total", lines[1])
    assert len(lines) == 2
    assert len(det.calls) == 1 and det.calls[0][0] == len(grips)
    assert det.calls[0][1] is registry.Dataset and det.calls[0][2] is det.transform
    # The rule: cells (column outer, row inner), best first, at most top_n each.
    scores = np.array([script[k % len(script)] for k in range(len(grips))])
    cols, rows = velcor.ArrayUtils().meshgrid_locs(pts=[g.im_center for g in grips], partitions=(2, 2))
    want = []
    for xp in range(2):
        for yp in range(2):
            inds = [k for k in range(len(grips)) if cols[k] == xp and rows[k] == yp]
            ranked = sorted(inds, key=lambda k: -scores[k])
            want += [scores[k] for k in ranked[:2]]
    assert list(out.scores) == want
    assert out.high_score == 0.7
    assert [c for c in out.disp_colors].count((255, 0, 0)) == 1
    for s, c in zip(out.scores, out.disp_colors):
        if c != (255, 0, 0):
            assert c == ((0, 255, 0) if s >= 0.7 else (0, 0, 255))
    # the kept poses are the proposal's own objects
    assert all(isinstance(g, pellatrix.GRIP) and len(g.arrays) == 1 for g in out.grips)


def test_one_cell_keeps_the_second_then_the_third(scene):
    det = Scripted([0.2, 0.9, 0.5] + [0.1] * 5000, partitions=(1, 1), top_n=2)
    out = det.find_grip_pose_from_edges(frame(scene))
    assert list(out.scores) == [0.9, 0.5]
    grips = proposal(scene, det.args)
    assert [g.im_center for g in out.grips] == [grips[1].im_center, grips[2].im_center]


def test_cell_with_fewer_candidates_than_top_n_gives_all(scene):
    det = Scripted([0.5, 0.7, 0.6] * 3000, partitions=(1, 1), top_n=10 ** 6)
    out = det.find_grip_pose_from_edges(frame(scene))
    assert out.len == len(proposal(scene, det.args))
    assert list(out.scores) == sorted(out.scores, reverse=True)


def test_grip_column_follows_the_classes_between_frames(scene):
    det = Scripted([0.25, 0.75])
    a = det.find_grip_pose_from_edges(frame(scene))
    assert det.gidx == 1
    det.args.classes = ["grip", "background", "grip"]
    b = det.find_grip_pose_from_edges(frame(scene))
    assert det.gidx == 0
    assert list(a.scores) == list(b.scores)  # the scripted grip column moves with it
    det.args.classes = ["a", "b"]
    with pytest.raises(ValueError):
        det.find_grip_pose_from_edges(frame(scene))


def test_nothing_found_is_none_with_two_lines(capsys):
    det = Scripted([0.5])
    flat = scenes.make_scene(seed=0, objects=[])
    assert det.find_grip_pose_from_edges(frame(flat)) is None
    assert capsys.readouterr().out == "No grip candidates found ...\nGrip pairing found no grip ...\n"
    assert det.calls == []


def test_pool_gives_the_same_result(scene):
    a = Scripted([0.3, 0.9, 0.5, 0.7]).find_grip_pose_from_edges(frame(scene))
    b = Scripted([0.3, 0.9, 0.5, 0.7], use_ray=True).find_grip_pose_from_edges(frame(scene))
    assert [(g.im_center, g.angle) for g in a.grips] == [(g.im_center, g.angle) for g in b.grips]
    assert list(a.scores) == list(b.scores)


def test_bad_selection_values_name_their_key(scene):
    for k, v in (("top_n", 0), ("partitions", (2,)), ("partitions", (0, 2)), ("partitions", (1.5, 2))):
        with pytest.raises(ValueError, match=k):
            Scripted([0.5], **{k: v}).find_grip_pose_from_edges(frame(scene))


def test_load_params_builds_the_normalising_transform():
    det = brannock.GripDetector(args=det_args(db_mean=0.5, db_std=0.25))
    assert isinstance(det.transform, vision.transforms.Compose)
    patch = np.full((32, 32, 1), 255, np.uint8)
    np.testing.assert_allclose(det.transform(patch), np.full((1, 32, 32), 2.0), rtol=1e-6)
    det.load_params(det_args(db_mean=0.0, db_std=0.5))
    np.testing.assert_allclose(det.transform(patch), np.full((1, 32, 32), 2.0), rtol=1e-6)
    np.testing.assert_allclose(det.transform(patch * 0), np.zeros((1, 32, 32)), atol=1e-6)


# ---- array entry and drawing ---------------------------------------------------------


def test_array_entry_builds_the_frame_with_the_workspace(scene):
    det = Scripted([0.4, 0.8])
    x1, y1, x2, y2 = scene["objects"][0]["box"]
    bbox = (x1 - 25, y1 - 25, x2 + 25, y2 + 25)
    out = det.find_grip_pose_rgb_depth(scene["color"], scene["depth"], bbox=bbox, disp_mode="depth")
    ref = det.find_grip_pose_from_edges(frame(scene, bbox))
    assert [g.im_center for g in out.grips] == [g.im_center for g in ref.grips]
    for g in out.grips:
        for px, py in g.pts:
            assert bbox[0] <= px < bbox[2] and bbox[1] <= py < bbox[3]
    whole = det.find_grip_pose_rgb_depth(rgb=scene["color"], depth=scene["depth"])
    assert any(not (bbox[0] <= g.im_center[0] < bbox[2]) for g in whole.grips)  # the cylinder too


def line_grips():
    g1 = pellatrix.GRIP(pts=[(10, 10), (40, 10)])
    g2 = pellatrix.GRIP(pts=[(10, 30), (40, 30)])
    g3 = pellatrix.GRIP(pts=[(10, 50), (40, 50)])
    return g1, g2, g3


def test_show_grips_colours_and_lengths(scene):
    det = Scripted([0.5])
    rgb = np.zeros((60, 60, 3), np.uint8)
    f = velcor.RGBD(rgb=rgb, depth=np.full((60, 60), 700, np.uint16), depth_min=300, depth_max=1200)
    assert (det.show_grips(f, None) == 0).all()
    g1, g2, g3 = line_grips()
    S = pellatrix.GRIPS(grips=[g1, g2, g3], scores=[0.9, 0.85, 0.1])
    im = det.show_grips(rgbd=f, Grips=S)
    assert tuple(im[10, 25]) == (0, 255, 0)  # the best, drawn as a high-scored grip
    assert tuple(im[30, 25]) == (0, 255, 0)
    assert tuple(im[50, 25]) == (0, 0, 255)
    S.disp_colors = [(7, 8, 9)]  # shorter colour list: only the first is drawn
    im = det.show_grips(f, S)
    assert tuple(im[10, 25]) == (7, 8, 9) and (im[30] == 0).all() and (im[50] == 0).all()
    S.grips = []
    assert (det.show_grips(f, S) == 0).all()
    depth_view = det.show_grips(f, None, disp_mode="depth")
    assert depth_view.shape == (60, 60, 3) and depth_view.any()


def test_show_grips_rgb_depth_is_show_grips_on_the_built_frame(scene):
    det = Scripted([0.5])
    g1, g2, g3 = line_grips()
    S = pellatrix.GRIPS(grips=[g1, g2, g3], scores=[0.2, 0.9, 0.75])
    bbox = (5, 5, 300, 200)
    a = det.show_grips_rgb_depth(scene["color"], scene["depth"], S, bbox, None, "depth_jet")
    f = velcor.RGBD(rgb=scene["color"], depth=scene["depth"], depth_min=300, depth_max=1200,
                    workspace=velcor.WorkSpace(bbox=bbox))
    np.testing.assert_array_equal(a, det.show_grips(f, S, "depth_jet"))


# ---- shipped weights on generated scenes ------------------------------------------------


@pytest.fixture(scope="module")
def shipped():
    from conftest import SOURCE_DIR
    args = _daskel_classifier.read_config(os.path.join(SOURCE_DIR, "configs", "belmarch", "grip_net.cfg"))
    with open(os.path.join(SOURCE_DIR, "data", "samples", "brannock_params.json")) as f:
        vars(args).update(json.load(f))
    return brannock.GripDetector(args=args)


@pytest.mark.parametrize("seed", [2, 5])
def test_shipped_detector_straddles_boxes_and_cylinders(shipped, seed):
    s = scenes.make_scene(seed=seed, objects=[BOX, CYLINDER], depth_noise=1.0, holes=6)
    out = shipped.find_grip_pose_rgb_depth(s["color"], s["depth"])
    assert out is not None
    labels = s["labels"]
    h, w = labels.shape
    for obj in s["objects"]:
        good = 0
        for g, score in zip(out.grips, out.scores):
            x, y = g.im_center
            if labels[y, x] != obj["id"] or score < shipped.args.grip_det_thresh:
                continue
            ends = [labels[min(max(int(round(py)), 0), h - 1), min(max(int(round(px)), 0), w - 1)]
                    for px, py in g.pts]
            good += all(e != obj["id"] for e in ends)
        assert good > 0, (seed, obj["kind"])


def test_show_grips_refuses_what_is_no_grip_set(scene):
    det = Scripted([0.5])
    with pytest.raises(AttributeError, match="'list' object has no attribute 'grips'"):
        det.show_grips(frame(scene), [])


def test_show_grips_draws_any_set_by_its_grips_and_colours():
    # only grips, disp_colors and each pose's pts are read; the best colour is
    # the tuple (255, 0, 0) by the host's own ==, and line_thick is read only
    # when a line is drawn
    det = Scripted([0.5])
    f = velcor.RGBD(rgb=np.zeros((60, 60, 3), np.uint8), depth=np.full((60, 60), 700, np.uint16),
                    depth_min=300, depth_max=1200)
    g1, g2, g3 = line_grips()
    own = types.SimpleNamespace(grips=[g1, g2, g3], disp_colors=[(255, 0, 0), [255, 0, 0], (9, 9, 9)])
    im = det.show_grips(f, own)
    assert tuple(im[10, 25]) == (0, 255, 0)
    assert tuple(im[30, 25]) == (255, 0, 0)  # a list is not the tuple
    assert tuple(im[50, 25]) == (9, 9, 9)
    del det.args.line_thick
    assert (det.show_grips(f, types.SimpleNamespace(grips=[g1], disp_colors=[])) == 0).all()
    with pytest.raises(AttributeError, match="line_thick"):
        det.show_grips(f, own)


def test_grip_column_is_the_hosts_own_lookup(scene):
    det = Scripted([0.25, 0.75])
    with pytest.raises(AttributeError, match="'Scripted' object has no attribute 'gidx'"):
        det.gidx  # no frame yet
    det.find_grip_pose_from_edges(frame(scene))
    assert det.gidx == 1
    for classes, text in ((["a", "b"], "'grip' is not in list"),
                          (("a", "b"), r"tuple.index\(x\): x not in tuple"),
                          (["bg", 3, "grip"], None)):
        det.args.classes = classes
        if text is None:
            det.find_grip_pose_from_edges(frame(scene))
            assert det.gidx == 2  # any entries, as list.index takes them
        else:
            with pytest.raises(ValueError, match="^%s$" % text):
                det.find_grip_pose_from_edges(frame(scene))
            assert det.gidx == 1  # a failed lookup leaves the last column


def test_result_set_holds_a_new_list_and_the_threshold_as_given(scene):
    out = Scripted([0.3, 0.9, 0.5], grip_det_thresh=1).find_grip_pose_from_edges(frame(scene))
    assert type(out.scores) is list and all(type(s) is float for s in out.scores)
    assert out.high_score == 1 and type(out.high_score) is int
    assert (0, 255, 0) not in out.disp_colors  # nothing reaches 1


def test_attributes_and_errors_before_and_after_load(scene):
    bare = brannock.GripDetector()
    with pytest.raises(AttributeError, match=r"GripDetector' object has no attribute 'transform'"):
        bare.transform  # load_params builds it

    class OneColumn(brannock.GripDetector):
        def predict_arrays(self, ims, Dataset=None, transform=None):
            return np.zeros((len(ims), 1))

    with pytest.raises(IndexError, match="index 1 is out of bounds for axis 1 with size 1"):
        OneColumn(args=det_args()).find_grip_pose_from_edges(frame(scene))


def test_fine_grid_visits_only_the_cells_with_candidates(scene):
    # a grid of 10^18 cells: every candidate (nearly) alone in its cell, each kept
    det = Scripted([0.3, 0.9, 0.5], partitions=(10 ** 9, 10 ** 9), top_n=1)
    out = det.find_grip_pose_from_edges(frame(scene))
    grips = proposal(scene, det.args)
    assert 0.9 * len(grips) <= out.len <= len(grips)
    cells = [(g.im_center[0], g.im_center[1]) for g in out.grips]
    assert cells == sorted(cells)  # column outer, row inner
