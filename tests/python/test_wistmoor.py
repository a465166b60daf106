"""The image-scanning edge-pair proposal through its host module: signatures,
the remote task against the direct search, the entry's paths and messages."""
import json
import os
import types

import numpy as np
import pytest

from zorvex.platform import pool, scenes, velcor
from zorvex.processing import wistmoor
from zorvex.utils import pellatrix


@pytest.fixture(scope="module")
def params():
    root = os.environ.get("ZORVEX_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
    with open(os.path.join(root, "data", "samples", "wistmoor_params.json")) as f:
        return json.load(f)


@pytest.fixture(scope="module")
def frame():
    s = scenes.make_scene(seed=3, num_objects=4, depth_noise=1.0, holes=10)
    return velcor.RGBD(rgb=np.ascontiguousarray(s["color"][:, :, ::-1]), depth=s["depth"], depth_min=300,
                       depth_max=1500, workspace=velcor.WorkSpace(bbox=(60, 40, 600, 460))), s


def square(rgbd, grad_rad):
    """The padded workspace square as the entry makes it."""
    crop = rgbd.crop()
    left, top, right, bottom, diag = crop.get_diag_pad_params()
    pad = crop.pad(left=left, top=top, right=right, bottom=bottom)
    mask = np.full((diag, diag), 255, np.uint8)
    b = 2 * grad_rad
    mask[top + b:top + crop.height - b, left + b:left + crop.width - b] = 0
    mid = (diag - 1) / 2
    return pad, mask, left, top, (mid, mid)


def summary(grips):
    return [(g.im_center, g.angle, g.grip_w) for g in grips]


@pytest.mark.parametrize("call, text", [
    (lambda: wistmoor.find_grip_pts(1, 2, 3), "find_grip_pts() takes at least 7 positional arguments (3 given)"),
    (lambda: wistmoor.find_grip_pts(*range(9)), "find_grip_pts() takes at most 8 positional arguments (9 given)"),
    (lambda: wistmoor.find_grip_pts(*range(7), debug=True),
     "find_grip_pts() got an unexpected keyword argument 'debug'"),
    (lambda: wistmoor.EdgePairFinder().find_grip_candidates_from_edges(None),
     "find_grip_candidates_from_edges() takes at least 3 positional arguments (2 given)"),
    (lambda: wistmoor.EdgePairFinder(1), "EdgePairFinder() takes no arguments"),
    (lambda: wistmoor.EdgePairFinder(debug_mode=True), "EdgePairFinder() takes no arguments"),
    (lambda: wistmoor.find_grip_pts_ray(*range(7)),
     "Remote functions cannot be called directly. Instead of running 'find_grip_pts_ray()', try "
     "'find_grip_pts_ray.remote()'."),
])
def test_signatures(call, text):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == text


def test_module_names_its_components():
    from zorvex.platform import toolkit
    assert wistmoor.GRIP is pellatrix.GRIP
    assert wistmoor.ArrayUtils is velcor.ArrayUtils and wistmoor.ProcUtils is velcor.ProcUtils
    assert wistmoor.rotate is toolkit.rotate_mask
    assert wistmoor.find_grip_pts.__module__ == "zorvex.processing.wistmoor"
    assert wistmoor.EdgePairFinder.__module__ == "zorvex.processing.wistmoor"


def test_remote_task_returns_what_the_search_returns(params, frame):
    rgbd, _ = frame
    pad, mask, left, top, center = square(rgbd, params["grad_rad"])
    angles = list(range(0, 190, 10))
    direct = wistmoor.find_grip_pts(params, pad, mask, angles, left, top, center)
    assert direct and all(isinstance(g, pellatrix.GRIP) for g in direct)
    assert all(len(g.arrays) == 1 and g.arrays[0].shape[:2] == (32, 32) for g in direct)
    ids = [pool.put(params), pool.put(pad), pool.put(mask)]
    parts = [angles[:7], angles[7:12], angles[12:]]
    joined = []
    for part in pool.get([wistmoor.find_grip_pts_ray.remote(*ids, p, left, top, center) for p in parts]):
        joined += part
    assert summary(joined) == summary(direct)
    # an angle list whose only angle has no edges: None, from the task as from the search
    flat = velcor.RGBD(depth=np.full((60, 60), 800, np.uint16))
    fp, fm, fl, ft, fc = square(flat, 2)
    assert wistmoor.find_grip_pts(params, fp, fm, [0], fl, ft, fc) is None
    assert pool.get(wistmoor.find_grip_pts_ray.remote(params, fp, fm, [0], fl, ft, fc)) is None
    assert wistmoor.find_grip_pts(params, fp, fm, [], fl, ft, fc) == []


def test_entry_pool_and_serial_paths_agree(params, frame, capsys):
    rgbd, s = frame
    finder = wistmoor.EdgePairFinder()
    on_pool = finder.find_grip_candidates_from_edges(rgbd, params)
    line = capsys.readouterr().out
    assert line == "Ray processing with %d cpus ... \n" % min(pool.cpu_count(), 12)
    serial = finder.find_grip_candidates_from_edges(rgbd, params, debug_mode=1)  # any true value
    assert capsys.readouterr().out == ""
    assert summary(on_pool) == summary(serial)
    standing = {o["id"] for o in s["objects"] if o["standing"]}
    hit = set()
    for g in on_pool:
        for x, y in g.pts:  # both plates in the workspace box, in frame pixels
            assert 60 <= x < 600 and 40 <= y < 460
        hit.add(int(s["labels"][int(g.im_center[1]), int(g.im_center[0])]))
    assert standing <= hit


def test_hostile_arguments(params):
    flat = velcor.RGBD(depth=np.full((40, 40), 800, np.uint16))
    pad, mask, left, top, center = square(flat, 2)
    with pytest.raises(TypeError, match="rgbd must be an RGBD frame"):
        wistmoor.EdgePairFinder().find_grip_candidates_from_edges(None, params, True)
    with pytest.raises(TypeError, match="rgbd_pad must be an RGBD frame"):
        wistmoor.find_grip_pts(params, mask, mask, [0], left, top, center)
    with pytest.raises(ValueError, match="pad_x"):
        wistmoor.find_grip_pts(params, pad, mask, [0], 2 ** 40, top, center)
    with pytest.raises(ValueError, match="pad mask"):
        wistmoor.find_grip_pts(params, pad, mask[:5, :5], [0], left, top, center)
    # angles that are no turn at all find nothing rather than fail
    assert wistmoor.find_grip_pts(params, pad, mask, [float("nan"), float("inf")], left, top, center) is None
    # a square without pixels has no edge at any angle
    empty = velcor.RGBD(depth=np.zeros((0, 0), np.uint16))
    assert wistmoor.find_grip_pts(params, empty, np.zeros((0, 0), np.uint8), [0, 90], 0, 0, (0, 0)) is None
    assert wistmoor.find_grip_pts(params, empty, np.zeros((0, 0), np.uint8), [], 0, 0, (0, 0)) == []
    finder = wistmoor.EdgePairFinder()
    with pytest.raises(ValueError, match="the frame has no depth image"):
        finder.find_grip_candidates_from_edges(velcor.RGBD(rgb=np.zeros((30, 30, 3), np.uint8)), params, True)
    with pytest.raises(ValueError, match="too large to search"):
        finder.find_grip_candidates_from_edges(velcor.RGBD(depth=np.zeros((2, 20000), np.uint16)), params, True)


def test_entry_without_candidates(params, frame, capsys):
    flat = velcor.RGBD(depth=np.full((80, 100), 800, np.uint16))
    assert wistmoor.EdgePairFinder().find_grip_candidates_from_edges(flat, params, True) is None
    assert capsys.readouterr().out == "No grip candidates found ...\n"
    # a gradient radius of 0 measures no change: legal, and nothing is found on a scene
    assert wistmoor.EdgePairFinder().find_grip_candidates_from_edges(frame[0], dict(params, grad_rad=0), True) is None
    assert capsys.readouterr().out == "No grip candidates found ...\n"
    with pytest.raises(ValueError, match="grad_rad"):
        wistmoor.EdgePairFinder().find_grip_candidates_from_edges(frame[0], dict(params, grad_rad=-1), True)
    with pytest.raises(ValueError, match="angle_step"):
        wistmoor.EdgePairFinder().find_grip_candidates_from_edges(flat, dict(params, angle_step=1e-9), True)
    # the keys are read as the proposal needs them: the pad band, the angle step, then the search's
    for missing, named in ((("angle_step", "test_grip_hs"), "angle_step"), (("grad_rad", "angle_step"), "grad_rad")):
        args = types.SimpleNamespace(**{k: v for k, v in params.items() if k not in missing})
        with pytest.raises(AttributeError, match=named):
            wistmoor.EdgePairFinder().find_grip_candidates_from_edges(flat, args, True)
    with pytest.raises(ValueError, match="angle_step"):
        wistmoor.EdgePairFinder().find_grip_candidates_from_edges(flat, dict(params, angle_step=0, erode_h=0), True)
