"""The patch classifier: predictions, overrides reached from C++, training,
weights and the suction classifier script."""
import os
import subprocess
import sys
import textwrap
import types

import numpy as np
import pytest

from zorvex.dataset import dataset as registry
from zorvex.dataset import gorlith
from zorvex.platform import _daskel_classifier as daskel
from zorvex.platform import velcor, vision

BasCifarClassfier = daskel.BasCifarClassfier


def small_args(**over):
    a = dict(classes=["a", "b", "c"], input_shape=(8, 8, 3), net_channels=(4, 8), net_hidden=8,
             db_mean=(0.5, 0.4, 0.3), db_std=(0.2, 0.25, 0.3), dataset="SuctionCifar10",
             get_rgb=True, get_depth=False, depth2norm=False, seed=3)
    a.update(over)
    return types.SimpleNamespace(**a)


def patches(n, shape=(8, 8, 3), seed=0):
    rng = np.random.default_rng(seed)
    return [rng.integers(0, 256, shape, dtype=np.uint8) for _ in range(n)]


@pytest.fixture
def clf():
    return BasCifarClassfier(args=small_args())


def test_predict_arrays_gives_one_normalised_row_per_patch_in_order(clf):
    ims = patches(37)
    probs = clf.predict_arrays(ims=ims, Dataset=registry.Dataset)
    assert probs.shape == (37, 3) and probs.dtype == np.float64
    np.testing.assert_allclose(probs.sum(axis=1), 1.0, atol=1e-12)
    assert len({tuple(np.round(r, 6)) for r in probs}) > 30  # rows really differ
    order = [5, 0, 36, 17]
    np.testing.assert_allclose(clf.predict_arrays([ims[i] for i in order]), probs[order], rtol=1e-5, atol=1e-6)
    # Batching does not change a row: batches of 5 give what one pass gives.
    chunked = BasCifarClassfier(args=small_args(predict_batch=5))
    np.testing.assert_allclose(chunked.predict_arrays(ims, registry.Dataset), probs, rtol=1e-5, atol=1e-6)
    assert clf.predict_arrays([]).shape == (0, 3)


def test_registry_transform_and_resizing_paths_agree(clf):
    ims = patches(6, shape=(8, 8, 3), seed=1)
    base = clf.predict_arrays(ims)
    T = vision.transforms
    explicit = T.Compose([T.ToTensor(), T.Normalize((0.5, 0.4, 0.3), (0.2, 0.25, 0.3))])
    np.testing.assert_allclose(clf.predict_arrays(ims, Dataset=registry.Dataset, transform=explicit), base,
                               rtol=1e-5, atol=1e-6)
    host = clf.predict_arrays(ims, transform=lambda im: explicit(im))
    np.testing.assert_allclose(host, base, rtol=1e-5, atol=1e-6)
    flat = clf.predict_arrays(ims, transform=lambda im: np.zeros((3, 8, 8), np.float32))
    np.testing.assert_allclose(flat, np.repeat(flat[:1], 6, axis=0), rtol=1e-6)
    # Patches cut from a bigger array, or channel-reversed, score as their copies do.
    frame = np.random.default_rng(7).integers(0, 256, (20, 30, 3), dtype=np.uint8)
    for cut in ([frame[i:i + 8, 2 * i:2 * i + 8] for i in range(4)],
                [frame[i:i + 8, i:i + 8, ::-1] for i in range(4)],
                [frame[i:i + 16:2, 3:19:2] for i in range(4)]):
        packed = [np.ascontiguousarray(c) for c in cut]
        np.testing.assert_allclose(clf.predict_arrays(cut, Dataset=registry.Dataset), clf.predict_arrays(packed),
                                   rtol=1e-5, atol=1e-6)
        assert registry.Dataset("SuctionCifar10", data=cut, im_shape=(8, 8, 3)).data.dtype == np.uint8
    big = [np.kron(im, np.ones((2, 2, 1), np.uint8)) for im in ims]  # 16 x 16, resized on the way
    assert clf.predict_arrays(big).shape == (6, 3)
    with pytest.raises(ValueError, match="channels"):
        clf.predict_arrays(patches(2, shape=(8, 8, 4)))
    with pytest.raises(ValueError, match="tensor"):
        clf.predict_arrays(ims, transform=lambda im: np.zeros((3, 4, 4), np.float32))


def test_the_classifier_builds_its_dataset_through_the_factory_it_is_handed(clf):
    seen = []

    def factory(name, **kwargs):
        seen.append((name, sorted(kwargs), len(kwargs["data"]), kwargs["train"], kwargs["im_shape"]))
        return registry.Dataset(name, **kwargs)

    probs = clf.predict_arrays(patches(4), Dataset=factory)
    assert seen == [("SuctionCifar10", ["data", "im_shape", "train", "transform"], 4, False, (8, 8, 3))]
    np.testing.assert_allclose(probs, clf.predict_arrays(patches(4)), rtol=1e-5, atol=1e-6)

    class Items:  # a host dataset of ready tensors
        def __init__(self, n):
            self.n = n

        def __len__(self):
            return self.n

        def __getitem__(self, i):
            return np.full((3, 8, 8), 0.1 * i, np.float32), -1

    host = clf.predict_arrays(patches(3), Dataset=lambda name, **kw: Items(3))
    assert host.shape == (3, 3)


def test_overrides_are_reached_from_cpp():
    class Scripted(BasCifarClassfier):
        def __init__(self, **kw):
            self.calls = []
            super().__init__(**kw)

        def predict_arrays(self, ims, Dataset=None, transform=None):
            self.calls.append((len(ims), Dataset, transform))
            rows = np.arange(len(ims), dtype=float)
            return np.stack([rows / 100, 1 - rows / 100, 0 * rows], axis=1)

    s = Scripted(args=small_args())
    ims = patches(5)
    np.testing.assert_allclose(s.class_scores(ims, "b"), 1 - np.arange(5) / 100)
    assert s.calls == [(5, registry.Dataset, None)]

    def factory(name, **kw):
        return registry.Dataset(name, **kw)

    t = vision.transforms.ToTensor()
    s.class_scores(ims, "a", Dataset=factory, transform=t)
    assert s.calls[-1] == (5, factory, t)

    # A detector without a transform calls predict_arrays(ims=, Dataset=) only;
    # one with a transform adds transform=.
    class Keywords(BasCifarClassfier):
        def predict_arrays(self, **kw):
            self.seen = sorted(kw)
            return np.full((len(kw["ims"]), 3), 1 / 3)

    k = Keywords(args=small_args())
    for transform, keys in ((None, ["Dataset", "ims"]), (t, ["Dataset", "ims", "transform"])):
        k.class_scores(ims, "a", transform=transform)
        assert k.seen == keys

    frames = [velcor.RGBD(rgb=np.zeros((h, w, 3), np.uint8)) for h, w in ((5, 9), (12, 30))]
    np.testing.assert_allclose(s.predict_rgbds(frames)[:, 0], [0.0, 0.01])
    assert s.calls[-1][0] == 2
    with pytest.raises(TypeError, match="one row per patch"):
        Scripted.predict_arrays = lambda self, ims, Dataset=None, transform=None: np.zeros((1, 3))
        s.class_scores(ims, "a")


def test_predict_rgbds_scores_frames_of_any_size_and_predict_rgbd_goes_through_it(clf):
    rng = np.random.default_rng(2)
    frames = [velcor.RGBD(rgb=rng.integers(0, 256, (h, w, 3), dtype=np.uint8),
                          depth=rng.integers(400, 900, (h, w)).astype(np.uint16))
              for h, w in ((7, 21), (8, 8), (30, 11))]
    probs = clf.predict_rgbds(frames)
    assert probs.shape == (3, 3)
    arrays = [f.resize((8, 8)).array(get_rgb=True, get_depth=False, depth2norm=False) for f in frames]
    np.testing.assert_allclose(probs, clf.predict_arrays(arrays), rtol=1e-5, atol=1e-6)
    one = clf.predict_rgbd(rgbd=frames[2])
    assert one.shape == (1, 3)
    np.testing.assert_allclose(one[0], probs[2], rtol=1e-5, atol=1e-6)

    class Frames(BasCifarClassfier):
        def predict_rgbds(self, rgbds):
            self.handed = rgbds
            return np.array([[0.25, 0.5, 0.25]] * len(rgbds))

    scripted = Frames(args=small_args())
    np.testing.assert_allclose(scripted.predict_rgbd(frames[0])[0], [0.25, 0.5, 0.25])
    assert type(scripted.handed) is list and scripted.handed[0] is frames[0]
    with pytest.raises(TypeError, match="RGBD"):
        clf.predict_rgbds([np.zeros((8, 8, 3), np.uint8)])


def test_parameter_object_and_construction():
    a = small_args()
    clf = BasCifarClassfier(args=a)
    assert clf.args is a
    bare = BasCifarClassfier()
    with pytest.raises(AttributeError, match="args"):
        bare.predict_arrays(patches(1))

    loaded = []

    class Detector(BasCifarClassfier):
        def load_params(self, args):
            super().load_params(args=args)
            loaded.append(args)
            self.gidx = args.classes.index("c")

    d = Detector(args=a)
    assert loaded == [a] and d.gidx == 2 and d.args is a
    for bad, match in ((dict(classes=[]), "classes"), (dict(input_shape=(3, 3, 3)), "too small"),
                       (dict(input_shape=(8, 8, 5)), "channels"), (dict(net_hidden=0), "net_hidden")):
        with pytest.raises(ValueError, match=match):
            BasCifarClassfier(args=small_args(**bad))


@pytest.mark.parametrize("module, name, shape", [
    ("zorvex.processing.corvanel", "SuctionDetector", (10000, 10000, 3)),
    ("zorvex.processing.brannock", "GripDetector", (5000, 5000, 1)),
    ("zorvex.platform._daskel_classifier", "BasCifarClassfier", (257, 256, 3)),  # one row too many
    ("zorvex.platform._daskel_classifier", "BasCifarClassfier", (1e300, 8, 3)),  # no int at all
])
def test_patch_sizes_beyond_memory_are_refused_naming_input_shape(module, name, shape):
    import importlib
    cls = getattr(importlib.import_module(module), name)
    with pytest.raises(ValueError, match=r"^input_shape \(.*\) asks for patches of [\d.e+]+ pixels, more than 65536$"):
        cls(args=small_args(input_shape=shape))


def test_the_largest_patch_still_makes_a_network():
    clf = BasCifarClassfier(args=small_args(input_shape=(256, 256, 1), db_mean=0.5, db_std=0.2))
    assert clf.predict_arrays(patches(1, (256, 256, 1))).shape == (1, 3)


def write_two_class_set(root, n_train=40, n_test=12):
    """Bright and dark patches: a set any working classifier separates."""
    rng = np.random.default_rng(4)
    for split, n in (("train", n_train), ("test", n_test)):
        for name, level in (("bright", 190), ("dark", 60)):
            arrays = [np.clip(rng.normal(level, 25, (8, 8, 3)), 0, 255).astype(np.uint8) for _ in range(n)]
            gorlith.write_patches(str(root), "set", split, name, arrays)


CONFIG = """\
[network]
classes = dark, bright
input_shape = 8, 8, 3
get_rgb = true
get_depth = false
depth2norm = false
db_mean = 0.5
db_std = 0.3
net_channels = 4, 8
net_hidden = 8
weights = {weights}

[dataset]
dataset = SuctionCifar10
dataset_root = {root}
base_folder = set

[train]
epochs = 4
batch_size = 16
learning_rate = 0.01
"""


def test_trainval_trains_evaluates_and_writes_weights_that_load_back(tmp_path, capsys):
    write_two_class_set(tmp_path / "patches")
    cfg = tmp_path / "configs" / "net.cfg"
    cfg.parent.mkdir()
    cfg.write_text(CONFIG.format(weights="../models/net.zvw", root="../patches"))
    clf = BasCifarClassfier(cfg_path=str(cfg))
    assert clf.args.classes == ["dark", "bright"] and clf.args.input_shape == [8, 8, 3]
    report = clf.trainval()
    out = capsys.readouterr().out
    assert "epoch 4/4" in out and "held-out accuracy" in out
    assert report["train_size"] == 80 and report["test_size"] == 24
    assert report["test_accuracy"] >= 0.9
    assert sum(map(sum, report["confusion"])) == 24
    weights = tmp_path / "models" / "net.zvw"
    assert report["weights"] == str(weights) and weights.is_file()
    assert weights.stat().st_size < 64 * 1024
    assert weights.read_bytes()[:8] == b"ZVXWGTS1"

    probe = patches(6, seed=9)
    again = BasCifarClassfier(cfg_path=str(cfg))
    np.testing.assert_allclose(again.predict_arrays(probe), clf.predict_arrays(probe), rtol=1e-5, atol=1e-6)
    bright = np.full((8, 8, 3), 200, np.uint8)
    assert again.class_scores([bright], "bright")[0] > 0.5  # taken for bright

    cfg.write_text(CONFIG.format(weights="../models/net.zvw", root="../patches").replace(
        "net_channels = 4, 8", "net_channels = 4, 6"))
    with pytest.raises(ValueError, match="does not fit the network"):
        BasCifarClassfier(cfg_path=str(cfg))


def test_kestrow_runs_as_a_program_and_does_nothing_on_import(tmp_path, capsys):
    import zorvex.model.kestrow as kestrow
    assert not hasattr(kestrow, "evaluator") and not hasattr(kestrow, "cfg_path")
    assert capsys.readouterr().out == ""

    write_two_class_set(tmp_path / "data" / "patches", n_train=10, n_test=4)
    cfg = tmp_path / "configs" / "belmarch" / "suction_net.cfg"
    cfg.parent.mkdir(parents=True)
    cfg.write_text(CONFIG.format(weights="../../data/models/suction_net.zvw", root="../../data/patches")
                   .replace("epochs = 4", "epochs = 1"))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-m", "zorvex.model.kestrow"], cwd=str(tmp_path), env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert "held-out accuracy" in run.stdout
    assert (tmp_path / "data" / "models" / "suction_net.zvw").is_file()

    empty = tmp_path / "elsewhere"
    empty.mkdir()
    run = subprocess.run([sys.executable, "-m", "zorvex.model.kestrow"], cwd=str(empty), env=env,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode != 0 and "configs/belmarch/suction_net.cfg" in run.stderr


def test_shipped_configurations_load_their_weights(source_dir):
    for name, classes in (("suction_net.cfg", ["background", "suction"]), ("grip_net.cfg", ["background", "grip"])):
        clf = BasCifarClassfier(cfg_path=os.path.join(source_dir, "configs", "belmarch", name))
        assert clf.args.classes == classes
        assert os.path.isfile(clf.args.weights)
        shape = tuple(clf.args.input_shape)
        probs = clf.predict_arrays(patches(3, shape=shape if shape[2] > 1 else shape[:2]))
        np.testing.assert_allclose(probs.sum(axis=1), 1.0, atol=1e-12)
    # The patch datasets' own statistics are those of the three-channel suction patches.
    suction = daskel.read_config(os.path.join(source_dir, "configs", "belmarch", "suction_net.cfg"))
    mean, std = registry.get_mean_std("SuctionCifar10")
    assert mean == tuple(suction.db_mean) and std == tuple(suction.db_std)
