"""Parameter values given as numpy arrays (any dimension, any numeric
element type, 0-d included) or numpy scalars read as the equal plain lists,
lists of lists and numbers, wherever a detector reads its parameters."""
import numpy as np
import pytest

from test_corvanel import by_center, frame, scripted
from zorvex.platform import toolkit
from zorvex.processing import fenwold
from test_fenwold import params as fenwold_params

READS = [
    # (numpy value, the equal plain value)
    (np.array([[32, 32], [48, 40]]), [[32, 32], [48, 40]]),
    (np.array([[0.5, 1.0], [2.0, 0.25]], np.float32), [[0.5, 1.0], [2.0, 0.25]]),
    (np.array([[1, 0]], np.uint8), [[1, 0]]),
    (np.zeros((2, 0)), [[], []]),
    (np.array([3, 4, 5], np.int16), [3, 4, 5]),
    (np.array([True, False]), [True, False]),
    (np.array([]), []),
    (np.array(7), 7),
    (np.array(2.5), 2.5),
    (np.array(True), True),
    (np.int64(16), 16),
    (np.uint64(2 ** 63 + 5), 2 ** 63 + 5),
    (np.float32(0.5), 0.5),
    (np.bool_(False), False),
]


@pytest.mark.parametrize("value, plain", READS)
def test_numpy_values_read_as_their_plain_equals(value, plain):
    got, want = toolkit.read_params({"k": value, "p": plain}, ["k", "p"])
    assert got == want and type(got) is type(want)
    if isinstance(want, tuple):
        assert [type(x) for x in got] == [type(x) for x in want]


@pytest.mark.parametrize("value", [np.zeros((2, 2, 2)), [[[0.0, 0.0]], [[0.0, 0.0]]], np.array([["a", "b"]])])
def test_values_that_are_no_numbers_are_refused_naming_the_key(value):
    with pytest.raises(TypeError, match="parameter 'k': list values must be numbers"):
        toolkit.read_params({"k": value}, ["k"])


CORVANEL = [
    # (key, plain value, the same as a numpy array or scalar)
    ("pad_sizes", [[32, 32], [48, 40]], np.array([[32, 32], [48, 40]])),
    ("pad_sizes", [[32, 32], [48, 40]], np.array([[32, 32], [48, 40]], np.float32)),
    ("nb_kernel", [[0, 1, 0], [1, 2, 3], [0, 1, 0]], np.array([[0, 1, 0], [1, 2, 3], [0, 1, 0]], np.uint8)),
    ("nb_kernel", [[1, 2]], np.array([[1.0, 2.0]])),
    ("input_shape", [32, 32, 3], np.array([32, 32, 3])),
    ("stride", 16, np.int64(16)),
    ("stride", 16, np.array(16)),
    ("suc_det_thresh", 0.5, np.float32(0.5)),
]


@pytest.mark.parametrize("key, plain, value", CORVANEL)
def test_suction_grid_detector_reads_arrays_as_lists(key, plain, value):
    raw = np.arange(12, dtype=float) / 12
    seen = []
    for v in (plain, value):
        d = scripted(lambda p, im: raw[p // 2], **{key: v})
        res = d.find_suction_pose_multiscale(frame())
        seen.append((by_center(res), [im.shape for im in d.calls[0][0]]))
    assert seen[0] == seen[1] and seen[0][0]


@pytest.mark.parametrize("value", [np.array([500, 1500, 0, 255]), np.array([[500, 1500, 0, 255]])[0],
                                   np.array([500.0, 1500.0, 0.0, 255.0], np.float32)])
def test_depth_variance_detector_reads_a_scale_array_as_its_list(tmp_path, monkeypatch, value):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "results").mkdir()
    z = np.full((10, 12), 1000.0)
    z[0, 0] = 1234.7
    images = []
    for v in ([500, 1500, 0, 255], value):
        d = fenwold.SuctionDetector()
        d.load_params(fenwold_params(scale_depth=True, dp_scl_prm=v))
        d.calc_depth_var(z)
        images.append(open(tmp_path / "results" / "depth_scl.png", "rb").read())
    assert images[0] == images[1]
