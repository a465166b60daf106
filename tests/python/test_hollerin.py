"""The edge-pair grip proposal: the finder, the search function and its
remote form on the worker pool."""
import types

import numpy as np
import pytest

from zorvex.platform import pool, scenes, velcor
from zorvex.processing import hollerin
from zorvex.utils import pellatrix


def proposal_args(**over):
    a = dict(grad_rad=3, depth_grad_thresh=12.0, erode_h=5, dy=4, grip_w_min=10, grip_w_max=110,
             test_grip_hs=[7], test_grip_w_margins=[6], invalid_depth_thresh=0.3, input_shape=(32, 32, 1),
             get_rgb=False, get_depth=True, depth2norm=False, grip_deep_max=40, grip_deep_min=8,
             angle_step=30)
    a.update(over)
    return types.SimpleNamespace(**a)


BOX = {"kind": "box", "x": -80, "y": 0, "yaw": 20, "size": (70, 50, 60)}
CYLINDER = {"kind": "cylinder", "x": 90, "y": 20, "size": (60, 60, 70)}


@pytest.fixture(scope="module")
def scene():
    return scenes.make_scene(seed=2, objects=[BOX, CYLINDER], depth_noise=1.0)


def frame(s, bbox=None):
    return velcor.RGBD(rgb=s["color"], depth=s["depth"], depth_min=300, depth_max=1200,
                       workspace=velcor.WorkSpace(bbox=bbox))


def key(g):
    return (tuple(g.im_center), g.angle, g.grip_w, g.margin)


def test_finder_gives_grips_in_frame_pixels_with_one_patch_each(scene, capsys):
    grips = hollerin.EdgePairFinder().find_grip_candidates_from_edges(frame(scene), proposal_args())
    assert capsys.readouterr().out == ""
    assert isinstance(grips, list) and grips
    labels = scene["labels"]
    on = {1: 0, 2: 0}
    for g in grips:
        assert isinstance(g, pellatrix.GRIP)
        assert len(g.arrays) == 1 and g.arrays[0].shape[:2] == (32, 32)
        assert type(g.angle) is int and g.angle % 30 == 0
        assert g.get_grip_deep() > 8
        x, y = g.im_center
        lab = labels[y, x]
        if lab in on:
            on[lab] += 1
    assert on[1] > 0 and on[2] > 0


def test_pool_path_gives_the_serial_list_and_names_its_workers(scene, capsys, monkeypatch):
    f = frame(scene)
    serial = hollerin.EdgePairFinder().find_grip_candidates_from_edges(f, proposal_args())
    for cpus, shown in (("16", 12), ("3", 3)):
        monkeypatch.setenv("ZORVEX_CPU_COUNT", cpus)
        capsys.readouterr()
        pooled = hollerin.EdgePairFinder().find_grip_candidates_from_edges(rgbd=f, args=proposal_args(),
                                                                          use_ray=1)
        assert capsys.readouterr().out == "Ray processing with %d cpus ... \n" % shown
        assert [key(g) for g in pooled] == [key(g) for g in serial]


def test_nothing_found_is_none_with_one_message(capsys):
    flat = scenes.make_scene(seed=0, objects=[])
    f = frame(flat)
    assert hollerin.EdgePairFinder().find_grip_candidates_from_edges(f, proposal_args()) is None
    assert capsys.readouterr().out == "No grip candidates found ...\n"


def test_workspace_keeps_grips_with_both_plates_inside(scene):
    x1, y1, x2, y2 = scene["objects"][0]["box"]
    bbox = (x1 - 25, y1 - 25, x2 + 25, y2 + 25)
    grips = hollerin.EdgePairFinder().find_grip_candidates_from_edges(frame(scene, bbox), proposal_args())
    assert grips
    for g in grips:
        for px, py in g.pts:
            assert bbox[0] <= px < bbox[2] and bbox[1] <= py < bbox[3]


def padded(scene, grad_rad=3):
    f = frame(scene)
    left, top, right, bottom, diag = (f.get_diag_pad_params()[k] for k in range(5))
    pad = f.pad(top=top, bottom=bottom, left=left, right=right)
    mask = np.full((diag, diag), 255, np.uint8)
    g = grad_rad
    mask[top + 2 * g:top + f.height - 2 * g, left + 2 * g:left + f.width - 2 * g] = 0
    return pad, mask, left, top, ((diag - 1) / 2, (diag - 1) / 2)


def test_search_and_its_remote_form_agree_in_order(scene):
    pad, mask, left, top, center = padded(scene)
    args = proposal_args()
    angles = [0, 30, 60, 90, 120, 150, 180]
    whole = hollerin.find_grip_pts(args, pad, mask, angles, left, top, center)
    assert whole and all(g.angle in angles for g in whole)
    # angle order, then row order within an angle
    assert [g.angle for g in whole] == sorted(g.angle for g in whole)
    ids = [pool.put(pad), pool.put(mask), pool.put(args)]
    tasks = [hollerin.find_grip_pts_ray.remote(ids[2], ids[0], ids[1], part, left, top, center)
             for part in ([0, 30, 60], [90], [], [120, 150, 180])]
    joined = [g for part in pool.get(tasks) for g in part]
    assert [key(g) for g in joined] == [key(g) for g in whole]
    # crop pixels: the finder's grips are these moved by nothing (the frame is the crop)
    finder = hollerin.EdgePairFinder().find_grip_candidates_from_edges(frame(scene), proposal_args())
    assert {key(g) for g in finder} <= {key(g) for g in whole}


def test_search_takes_real_angles_as_given(scene):
    pad, mask, left, top, center = padded(scene)
    grips = hollerin.find_grip_pts(args=proposal_args(), rgbd_pad=pad, pad_mask=mask, angles=[0.0, 90.0],
                                   pad_x=left, pad_y=top, center=center)
    assert grips and all(type(g.angle) is float for g in grips)


def test_grad_rad_0_measures_no_gradient_and_finds_nothing(scene, capsys):
    out = hollerin.EdgePairFinder().find_grip_candidates_from_edges(frame(scene), proposal_args(grad_rad=0))
    assert out is None
    assert capsys.readouterr().out == "No grip candidates found ...\n"


def test_arguments_and_bad_values(scene):
    f = frame(scene)
    finder = hollerin.EdgePairFinder()
    with pytest.raises(TypeError, match=r"find_grip_candidates_from_edges\(\) takes"):
        finder.find_grip_candidates_from_edges(f)
    with pytest.raises(TypeError, match="rgbd must be an RGBD frame"):
        finder.find_grip_candidates_from_edges(None, proposal_args())
    with pytest.raises(TypeError, match=r"find_grip_pts\(\) takes"):
        hollerin.find_grip_pts(proposal_args(), f)
    for k, v in (("angle_step", 0), ("angle_step", 1e-9), ("dy", 0), ("erode_h", 0), ("grad_rad", -1),
                 ("test_grip_w_margins", [0]), ("test_grip_hs", [3, 0])):
        with pytest.raises(ValueError, match=k):
            finder.find_grip_candidates_from_edges(f, proposal_args(**{k: v}))
    with pytest.raises(AttributeError):
        args = proposal_args()
        del args.grip_deep_min
        finder.find_grip_candidates_from_edges(f, args)


def test_absurd_sizes_neither_hang_nor_allocate(scene):
    f = frame(scene, bbox=(200, 150, 300, 250))
    args = proposal_args(test_grip_hs=[10 ** 6], test_grip_w_margins=[10 ** 6], erode_h=10 ** 6,
                         angle_step=90)
    assert hollerin.EdgePairFinder().find_grip_candidates_from_edges(f, args) is None


def test_patches_follow_a_non_square_input_shape(scene):
    args = proposal_args(input_shape=(16, 24, 1), angle_step=90)
    grips = hollerin.EdgePairFinder().find_grip_candidates_from_edges(frame(scene), args)
    assert grips and all(g.arrays[0].shape[:2] == (16, 24) for g in grips)


@pytest.mark.parametrize("over,exc,text", [
    (dict(center=(float("nan"), 3.0)), ValueError, "cannot convert float NaN to integer"),
    (dict(center=(1e300, 1e300)), OverflowError, "too large"),
    (dict(pad_x="8"), TypeError, "pad_x must be a number, not str"),
    (dict(pad_y=None), TypeError, "pad_y must be a number, not NoneType"),
    (dict(angles=[0, "30"]), TypeError, "angles must be a number, not str"),
    (dict(center=5), TypeError, "has no len"),
])
def test_search_refuses_hostile_arguments_with_host_errors(scene, over, exc, text):
    # centres beyond any pixel raise as int() would, never wrap to garbage
    pad, mask, left, top, center = padded(scene)
    call = dict(args=proposal_args(), rgbd_pad=pad, pad_mask=mask, angles=[30], pad_x=left, pad_y=top,
                center=center)
    call.update(over)
    with pytest.raises(exc, match=text):
        hollerin.find_grip_pts(**call)


def test_search_takes_numpy_angles_and_real_offsets_as_numbers(scene):
    pad, mask, left, top, center = padded(scene)
    want = [key(g) for g in hollerin.find_grip_pts(proposal_args(), pad, mask, [0, 90], left, top, center)]
    got = hollerin.find_grip_pts(proposal_args(), pad, mask, np.array([0, 90]), float(left), np.int64(top),
                                 center)
    assert want and [key(g) for g in got] == want
    assert all(type(g.angle) is int for g in got)


def test_use_ray_truth_errors_reach_the_caller(scene):
    class NoTruth:
        def __bool__(self):
            raise RuntimeError("no truth here")

    with pytest.raises(RuntimeError, match="no truth here"):
        hollerin.EdgePairFinder().find_grip_candidates_from_edges(frame(scene), proposal_args(), NoTruth())


@pytest.mark.parametrize("step,error", [(45.0, TypeError), (7.5, TypeError), (np.int64(90), None), (90, None)])
def test_finder_sweeps_whole_degrees_only(scene, step, error):
    finder = hollerin.EdgePairFinder()
    if error:
        with pytest.raises(error, match="cannot be interpreted as an integer"):
            finder.find_grip_candidates_from_edges(frame(scene), proposal_args(angle_step=step))
    else:
        grips = finder.find_grip_candidates_from_edges(frame(scene), proposal_args(angle_step=step))
        assert {g.angle for g in grips} <= {0, 90, 180} and all(type(g.angle) is int for g in grips)


def test_finder_is_a_plain_object():
    with pytest.raises(TypeError, match=r"^EdgePairFinder\(\) takes no arguments$"):
        hollerin.EdgePairFinder(1)
    finder = hollerin.EdgePairFinder()
    finder.note = "the host's own"
    assert finder.note == "the host's own"
