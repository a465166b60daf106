"""The frame library as the host sees it: keyword forms, frames that never
change in place, pixel alignment of turned frames, masks and points, the
workspace, the array helpers and the base classes."""
import pickle
import types
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from zorvex.platform import toolkit
from zorvex.platform import velcor as V


def numbered(h, w, bbox=None, pts=None, dmin=0, dmax=65535):
    depth = (np.arange(h * w, dtype=np.uint16) + 1).reshape(h, w)
    rgb = np.zeros((h, w, 3), np.uint8)
    rgb[..., 0] = np.arange(h, dtype=np.uint8)[:, None]
    rgb[..., 1] = np.arange(w, dtype=np.uint8)[None, :]
    rgb[..., 2] = 7
    ws = V.WorkSpace(bbox=bbox, pts=pts)
    return V.RGBD(rgb=rgb, depth=depth, depth_min=dmin, depth_max=dmax, workspace=ws), rgb, depth


@pytest.mark.parametrize("angle", [0, 10, 22.5, 45, 90, 135, 180, 270, -30])
def test_turned_frame_mask_and_points_stay_aligned(angle):
    frame, rgb, depth = numbered(21, 21)
    turned = frame.rotate(angle=angle)
    np.testing.assert_array_equal(turned.depth, toolkit.rotate_mask(depth, angle))
    np.testing.assert_array_equal(turned.rgb, toolkit.rotate_mask(rgb, angle))
    # a mask turned by the same angle covers exactly the turned object pixels
    mask = np.zeros((21, 21), np.uint8)
    mask[4:9, 12:18] = 255
    obj = np.where(mask > 0, depth, 0).astype(np.uint16)
    turned_obj = V.RGBD(depth=obj).rotate(angle=angle).depth
    np.testing.assert_array_equal(turned_obj > 0, toolkit.rotate_mask(mask, angle) > 0)
    # every turned pixel maps back with rotateXY(+angle) to the pixel it shows
    c = (10.0, 10.0)
    rows, cols = np.nonzero(turned.depth)
    for r, q in list(zip(rows, cols))[::7]:
        v = int(turned.depth[r, q]) - 1
        sx, sy = V.ProcUtils().rotateXY(x=float(q), y=float(r), theta=angle, org=c)
        assert abs(sx - v % 21) <= 0.5 + 1e-9 and abs(sy - v // 21) <= 0.5 + 1e-9
        # and rotate2D (row, column) gives that source pixel as whole numbers
        back = V.ProcUtils().rotate2D((r, q), angle, (10, 10))
        assert all(isinstance(k, int) for k in back)
        assert abs(back[0] - v // 21) <= 1 and abs(back[1] - v % 21) <= 1


def test_quarter_turns_are_exact_and_counter_clockwise():
    depth = np.zeros((5, 5), np.uint16)
    depth[2, 4] = 900  # right of the centre
    turned = V.RGBD(depth=depth).rotate(angle=90).depth
    assert turned[0, 2] == 900 and np.count_nonzero(turned) == 1
    for angle, point in [(90, (0, 2)), (180, (2, 0)), (270, (4, 2))]:
        assert V.ProcUtils().rotate2D(point, angle, (2, 2)) == (2, 4)
        x, y = V.ProcUtils().rotateXY(4, 2, -angle, (2, 2))
        assert (round(y), round(x)) == point


@pytest.mark.parametrize("left,top,right,bottom", [(0, 0, 0, 0), (1, 0, 0, 0), (0, 1, 0, 0),
                                                   (0, 0, 1, 0), (0, 0, 0, 1), (3, 5, 2, 4)])
def test_pad_places_pixels_at_the_offset(left, top, right, bottom):
    frame, rgb, depth = numbered(6, 9, bbox=(1, 2, 8, 5))
    padded = frame.pad(left=left, top=top, right=right, bottom=bottom)
    assert padded.size == (6 + top + bottom, 9 + left + right)
    np.testing.assert_array_equal(padded.depth[top:top + 6, left:left + 9], depth)
    np.testing.assert_array_equal(padded.rgb[top:top + 6, left:left + 9], rgb)
    assert padded.depth.sum() == depth.sum()
    assert padded.workspace.bbox == (1 + left, 2 + top, 8 + left, 5 + top)


def test_diag_pad_gives_the_odd_square():
    frame, _, _ = numbered(37, 120)
    left, top, right, bottom, diag = frame.get_diag_pad_params()
    assert (left, top, right, bottom, diag) == (2, 44, 3, 44, 125)
    assert frame.pad(left=left, top=top, right=right, bottom=bottom).size == (125, 125)


@pytest.mark.parametrize("bounds,rows,cols", [
    (dict(left=2, right=7, top=3, bottom=9), slice(3, 9), slice(2, 7)),
    (dict(left=-4, right=5, top=-2, bottom=4), slice(0, 4), slice(0, 5)),
    (dict(left=8, right=40, top=6, bottom=30), slice(6, 10), slice(8, 12)),
    (dict(left=7, right=3, top=5, bottom=2), slice(5, 5), slice(7, 7)),
    (dict(left=-5, right=-1, top=0, bottom=10), slice(0, 10), slice(0, 0)),
    (dict(left=2.9, right=6.99, top=-0.5, bottom=3.2), slice(0, 3), slice(2, 6)),
])
def test_crop_clamps_and_never_wraps(bounds, rows, cols):
    frame, rgb, depth = numbered(10, 12)
    for cut in (frame.crop(**bounds), frame.crop_rgb(**bounds)):
        np.testing.assert_array_equal(cut.depth, depth[rows, cols])
        np.testing.assert_array_equal(cut.rgb, rgb[rows, cols])
        assert cut.size == depth[rows, cols].shape


def test_workspace_crop_and_viewer_paste_sizes():
    frame, _, depth = numbered(20, 30, bbox=(4, 5, 24, 15))
    cut = frame.crop()
    assert cut.size == (10, 20)
    assert cut.disp(mode="rgb").shape == (10, 20, 3)
    np.testing.assert_array_equal(cut.depth, depth[5:15, 4:24])
    assert cut.workspace.bbox == (0, 0, 20, 10)


def test_frames_never_change_in_place_nor_share_the_callers_arrays():
    frame, rgb, depth = numbered(15, 18, bbox=(2, 2, 16, 13))
    rgb0, depth0 = rgb.copy(), depth.copy()
    rgb[:] = 1  # the caller changes its arrays after building the frame
    depth[:] = 2
    np.testing.assert_array_equal(frame.rgb, rgb0)
    np.testing.assert_array_equal(frame.depth, depth0)
    with pytest.raises(ValueError):
        frame.depth[0, 0] = 5  # the frame's images are read-only views
    made = [frame.crop(), frame.crop(left=1, right=9, top=1, bottom=9), frame.pad(left=2, top=2),
            frame.rotate(angle=33), frame.resize((7, 9)), frame.array()]
    shown = frame.disp(mode="rgb")
    shown[:] = 9  # the display image belongs to the caller
    assert shown.flags.writeable
    np.testing.assert_array_equal(frame.rgb, rgb0)
    np.testing.assert_array_equal(frame.depth, depth0)
    assert frame.workspace.bbox == (2, 2, 16, 13)
    assert len(made) == 6


def test_resize_array_and_depth_rate():
    depth = np.array([[0, 100, 550, 1000], [1001, 50, 300, 999]], np.uint16)
    rgb = np.full((2, 4, 3), 30, np.uint8)
    frame = V.RGBD(rgb=rgb, depth=depth, depth_min=100, depth_max=1000)
    assert frame.invalid_depth_rate() == pytest.approx(3 / 8)
    for kw, channels in [(dict(get_rgb=True, get_depth=False), 3),
                         (dict(get_rgb=False, get_depth=True), 1),
                         (dict(get_rgb=True, get_depth=True, depth2norm=False), 4),
                         (dict(get_rgb=False, get_depth=True, depth2norm=True), 3)]:
        a = frame.array(**kw)
        assert a.shape == (2, 4, channels) and a.dtype == np.uint8
    assert list(frame.array(get_rgb=False, get_depth=True)[0, :, 0]) == [0, 0, 128, 255]
    small = frame.resize((32, 32))
    assert small.size == (32, 32) and small.depth.dtype == np.uint16
    with pytest.raises(ValueError):
        frame.array(get_rgb=False, get_depth=False)


@pytest.mark.parametrize("v,x,y", [(-3.7, 0, 0), (4.9, 4, 4), (10, 10, 10), (15.2, 15, 10), (99, 20, 10)])
def test_cx_cy_clip_into_usable_bounds(v, x, y):
    frame, _, _ = numbered(10, 20)
    assert (frame.cx(v), frame.cy(v)) == (x, y)


def test_display_modes_and_errors():
    frame, _, _ = numbered(6, 8)
    for mode in ("rgb", "depth", "depth_jet", "norm"):
        im = frame.disp(mode=mode)
        assert im.shape == (6, 8, 3) and im.dtype == np.uint8
    with pytest.raises(ValueError):
        frame.disp(mode="colour")
    with pytest.raises(ValueError):
        V.RGBD(rgb=np.zeros((4, 4, 3), np.uint8), depth=np.zeros((4, 5), np.uint16))
    with pytest.raises(ValueError):
        V.RGBD(rgb=np.zeros((4, 4), np.uint8))
    frame.show(title="rgbd_rot", args=None, grips={"plates": (1, 2, 5, 2)})  # headless: no window


@pytest.mark.parametrize("ws,points,expected", [
    (dict(bbox=(10, 20, 30, 40)), [(10, 20), (29.9, 39.9), (30, 25), (15, 40), (9.99, 25)],
     [True, True, False, False, False]),
    (dict(pts=[(0, 0), (20, 0), (0, 20)]), [(1, 1), (10, 10), (10.5, 10.5), (-1, 5)],
     [True, True, False, False]),
    (dict(bbox=(0, 0, 8, 30), pts=[(0, 0), (20, 0), (0, 20)]), [(5, 5), (12, 2), (5, 16)],
     [True, False, False]),
    (dict(bbox=(0, 0, 5, 5)), [], []),
])
def test_workspace_containment(ws, points, expected):
    w = V.WorkSpace(**ws)
    got = w.contain_points(pts=points)
    assert got.dtype == bool and list(got) == expected
    if points:
        both = w.contain_points(pts=points) & w.contain_points(pts=points[::-1])[::-1]
        assert list(both) == expected


def test_workspace_box_bias_and_border():
    w = V.WorkSpace(bbox=(0, 0, 11, 21), pts=None)
    assert (w.left, w.top, w.right, w.bottom, w.width, w.height) == (0, 0, 11, 21, 11, 21)
    assert w.center_bias(pt=(5, 10)) == 0.0
    assert w.center_bias(pt=(0, 0)) == 1.0
    biases = w.center_bias(pts=[(5, 10), (7.5, 15), (100, 100)])
    np.testing.assert_allclose(biases, [0.0, 0.5, 1.0])
    assert isinstance(w.center_bias(pts=[(5, 10)]), np.ndarray)
    with pytest.raises(TypeError):
        w.center_bias(pt=(1, 1), pts=[(1, 1)])
    border = V.WorkSpace(bbox=(2, 3, 6, 6)).get_bound_mask_pts()
    assert len(border) == 10
    assert (2.0, 3.0) in border and (5, 5) in border and (3, 4) not in border
    # polygon only: the box is its bounding box; neither: the frame decides
    assert V.WorkSpace(pts=[(1.5, 2), (9, 2), (4, 7.2)]).bbox == (1, 2, 10, 8)
    assert V.WorkSpace().bbox is None
    frame = V.RGBD(depth=np.ones((7, 9), np.uint16), workspace=V.WorkSpace())
    assert frame.workspace.bbox == (0, 0, 9, 7)


def test_array_helpers_host_forms():
    au = V.ArrayUtils()
    marker = 2.5
    assert au.truncate(marker, vmin=0, vmax=3) is marker
    assert au.truncate(7, vmin=0, vmax=3) == 3 and au.truncate(-1, vmin=0, vmax=3) == 0
    clipped = au.truncate(1 - np.array([[0.0, 500.0], [1500.0, 250.0]]) / 1000.0, vmin=0, vmax=1)
    np.testing.assert_allclose(clipped, [[1.0, 0.5], [0.0, 0.75]])
    assert au.truncate(np.array([-2, 5, 9], np.int32), vmin=0, vmax=6).dtype == np.int32

    grad = au.get_gradient(np.array([[500, 500, 500, 300, 300, 300]], np.uint16), 1, axis=1)
    assert list(grad[0]) == [0, 0, 200, 200, 0, 0] and grad.flags.writeable
    assert au.sparsing_values(np.array([1, 2, 3, 4, 5, 6, 7]), 3) == [1, 4, 7]
    assert au.reduce_connected_redundancy([3, 4, 5, 9, 10, 20], value=2) == [4, 9, 20]
    assert au.get_list_partition([0, 45, 90, 135, 180], n=3) == [[0, 45], [90, 135], [180]]
    assert au.get_range_partition(0, 10, n=3) == [(0, 4), (4, 7), (7, 10)]
    cols, rows = au.meshgrid_locs(pts=[(0, 0), (99, 0), (50, 49), (100, 100)], partitions=(2, 4))
    assert list(cols == 1) == [False, True, True, True] and list(rows) == [0, 0, 1, 3]

    centres = np.array([[1, 2], [3, 4], [5, 6]])
    tiled = au.repmat(centres, (1, 1, 4))
    assert tiled.shape == (3, 2, 4) and (tiled[:, :, 3] == centres).all()
    inst = np.array([[10, 20], [30, 40]]).T.reshape(1, 2, 2)
    tiled2 = au.repmat(inst, (3, 1, 1))
    assert tiled2.shape == (3, 2, 2) and (tiled2[2] == inst[0]).all()

    t = np.arange(6.0)
    line = au.line3Dregress(2 * t, -t, 3 * t + 1)
    np.testing.assert_allclose(line, np.array([2, -1, 3]) / np.sqrt(14))
    line[0] = 0.0  # the caller may change the vector it got
    normals, mean = au.get_mat_normals(np.tile(3.0 * np.arange(5), (4, 1)))
    assert normals.shape == (4, 5, 3) and mean[0] == pytest.approx(3 / np.sqrt(10))
    normal = au.get_3points_normal([(0, 0, 5), (1, 0, 5), (0, 1, 7)])
    np.testing.assert_allclose(normal, np.array([0, 2, -1]) / np.sqrt(5))
    params, sse = au.piecewise_linear_regress(X=np.array([]), Y=np.array([]))
    assert len(params) == 0 and sse == 0.0


def test_sparse_mask_and_timer():
    mask = np.zeros((7, 9), np.uint8)
    mask[1:6, 1:8] = 200
    thin = V.MaskUtils().sparse_mask(mask, stride=3)
    assert thin.shape == mask.shape and thin.dtype == mask.dtype
    assert list(zip(*np.nonzero(thin))) == [(3, 3), (3, 6)]
    timer = V.Timer()
    for label in ("detect", "get_pose", "select_pose"):
        timer.pin_time(label)
    text = timer.pin_times_str()
    assert text.startswith("Timer: detect ") and text.index("get_pose") < text.index("select_pose")
    assert [s[0] for s in timer.stages] == ["detect", "get_pose", "select_pose"]


def test_frames_pickle_and_work_on_threads():
    frame, _, _ = numbered(31, 41, bbox=(3, 4, 30, 25), pts=[(3, 4), (29, 4), (29, 24), (3, 24)])
    again = pickle.loads(pickle.dumps(frame))
    np.testing.assert_array_equal(again.depth, frame.depth)
    assert again.workspace.bbox == frame.workspace.bbox and again.workspace.pts == frame.workspace.pts
    angles = list(range(0, 181, 10))
    serial = [frame.rotate(angle=a).depth for a in angles]
    with ThreadPoolExecutor(4) as pool:
        parallel = list(pool.map(lambda a: frame.rotate(angle=a).depth, angles))
    for s, p in zip(serial, parallel):
        np.testing.assert_array_equal(s, p)


def test_detector_bases_keep_args_and_reach_python_overrides(tmp_path):
    class Viewer(V.BasDetect, V.DetGuiObj):  # no __init__ of its own
        loads = 0

        def get_model(self):
            Viewer.loads += 1

        def gui_process_single(self, rgbd, method_ind=0, filename="unnamed", disp_mode="rgb"):
            out = rgbd.disp(mode=disp_mode)
            out[:] = self.args.fill
            return out

    args = types.SimpleNamespace(fill=7)
    viewer = Viewer(args=args)
    assert viewer.args is args
    frames = [numbered(4, 6)[0], numbered(5, 3)[0]]
    shown = V.gui_run(viewer, frames, disp_mode="depth")
    assert Viewer.loads == 1
    assert [im.shape for im in shown] == [(4, 6, 3), (5, 3, 3)]
    assert all((im == 7).all() for im in shown)

    class Loader(V.BasDetect):
        def load_params(self, args):
            super().load_params(args)
            self.thick = args.line_thick

    det = Loader()
    a = types.SimpleNamespace(line_thick=3)
    det.load_params(a)
    assert det.args is a and det.thick == 3

    cfg = tmp_path / "det.cfg"
    cfg.write_text("[det]\nclasses = ['grip']\ninput_shape = (32, 32, 3)\nuse_ray = False\nname = grip\n")
    from_file = V.BasDetect(cfg_path=str(cfg))
    assert from_file.args.classes == ["grip"] and from_file.args.input_shape == (32, 32, 3)
    assert from_file.args.use_ray is False and from_file.args.name == "grip"

    class ThreeBases(Loader, V.DetGuiObj, V.DetGui):  # Python base first, bound bases after
        pass

    three = ThreeBases(args=a)
    assert three.args is a and isinstance(three, V.DetGui)
    assert V.gui_run(three, frames[:1])[0].shape == (4, 6, 3)

    class Pose(V.BasDataObj):
        def __init__(self, x):
            super().__init__()
            self.x = x

    assert isinstance(Pose(3), V.BasDataObj) and Pose(3).x == 3
    with pytest.raises(ValueError):
        V.DetGuiObj().gui_process_single(frames[0], method_ind=1)
