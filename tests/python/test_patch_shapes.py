"""Single-channel classifier patches keep the form of the frame's `array`
(rows x columns x 1) wherever a detector cuts them into its poses or hands
them to a host's classifier, and score as they did in two dimensions."""
import json
import os
import types

import numpy as np
import pytest

from zorvex.platform import _daskel_classifier, scenes, velcor
from zorvex.processing import brannock, corvanel, hollerin, nimbrel, wistmoor

from test_brannock import det_args
from test_corvanel import PARAMS as SUCTION_PARAMS
from test_hollerin import BOX, CYLINDER, proposal_args
from test_nimbrel import frame as point_frame, scorer_args

DEPTH_ONLY = dict(input_shape=(32, 32, 1), get_rgb=False, get_depth=True, depth2norm=False)


@pytest.fixture(scope="module")
def scene():
    s = scenes.make_scene(seed=2, objects=[BOX, CYLINDER], depth_noise=1.0)
    return velcor.RGBD(rgb=s["color"], depth=s["depth"], depth_min=300, depth_max=1200,
                       workspace=velcor.WorkSpace(bbox=(100, 80, 540, 400)))


class Recording:
    """A host classifier that keeps the patches it is handed and scores them 0.5."""

    def predict_arrays(self, ims, Dataset=None, transform=None):
        self.seen.extend(ims)
        return np.full((len(ims), len(self.args.classes)), 0.5)


class RecordingSuctions(Recording, corvanel.SuctionDetector):
    pass


class RecordingGrips(Recording, brannock.GripDetector):
    pass


class RecordingPoints(Recording, nimbrel.GripScorer):
    pass


def suction_detector(cls=corvanel.SuctionDetector):
    return cls(args=types.SimpleNamespace(**dict(SUCTION_PARAMS, **DEPTH_ONLY)))


def wistmoor_grips(f):
    root = os.environ.get("ZORVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(root, "data", "samples", "wistmoor_params.json")) as fh:
        params = json.load(fh)  # the shipped depth-only settings
    grips = wistmoor.EdgePairFinder().find_grip_candidates_from_edges(f, params, debug_mode=1)
    return [g.arrays[0] for g in grips]


def hollerin_grips(f):
    grips = hollerin.EdgePairFinder().find_grip_candidates_from_edges(f, proposal_args())
    return [g.arrays[0] for g in grips]


def suction_candidates(f):
    cands = suction_detector().get_suction_candidates(f, locs=([40, 100, 150], [60, 200, 300]))
    return [a for c in cands for a in c.arrays]


def get_suctions_(f):
    d = suction_detector()
    crop = f.crop()
    arrays = [crop.resize(size=(crop.height, crop.width)).array(get_rgb=False, get_depth=True),
              crop.resize(size=(int(32 / 40 * crop.height), int(32 / 48 * crop.width))).array(
                  get_rgb=False, get_depth=True)]
    cands = corvanel.get_suctions_(d.args, crop, crop.get_rgb_edges(), arrays, [(1.0, 1.0), (32 / 48, 32 / 40)],
                                   [60, 200], [40, 100], (0, 2))
    return [a for c in cands for a in c.arrays]


def suction_search(f):
    d = suction_detector(RecordingSuctions)
    d.seen = []
    d.find_suction_pose_multiscale(f)
    return d.seen


def grip_search(f):
    d = RecordingGrips(args=det_args())
    d.seen = []
    d.find_grip_pose_from_edges(f)
    return d.seen


def point_scoring(f):
    d = RecordingPoints(args=scorer_args())
    d.seen = []
    d.predict_point(point_frame(), (100, 50))
    return d.seen


@pytest.mark.parametrize("patches, size", [
    (wistmoor_grips, (32, 32)),  # GRIP.arrays of the image-scanning proposal
    (hollerin_grips, (32, 32)),  # GRIP.arrays of the edge-pair proposal
    (suction_candidates, (32, 32)),  # SUCTION.arrays of the multiscale suction detector
    (get_suctions_, (32, 32)),
    (suction_search, (32, 32)),  # the patches a host predict_arrays is handed
    (grip_search, (32, 32)),
    (point_scoring, (8, 8)),  # frames made into classifier arrays by predict_rgbds
])
def test_single_channel_patches_keep_their_channel_axis(scene, patches, size, capsys):
    got = patches(scene)
    assert got
    assert {p.shape for p in got} == {size + (1,)}


def test_a_suction_patch_is_the_cut_of_the_frames_array(scene):
    # location (x, y) = (200, 100), window (32, 32): the patch starts at (184, 84) of the unscaled array
    crop = scene.crop()
    whole = crop.resize(size=(crop.height, crop.width)).array(get_rgb=False, get_depth=True)
    (cand,) = suction_detector().get_suction_candidates(scene, locs=([100], [200]))
    assert np.array_equal(cand.arrays[0], whole[84:116, 184:216])


def test_the_classifier_scores_them_as_it_scored_two_dimensional_patches(scene):
    patches = suction_candidates(scene)
    clf = _daskel_classifier.BasCifarClassfier(args=det_args())  # a 32 x 32 x 1 network
    flat = clf.predict_arrays([p[:, :, 0] for p in patches])
    assert np.array_equal(clf.predict_arrays(patches), flat)
    assert not np.array_equal(flat[0], flat[-1])  # patches that differ score differently
