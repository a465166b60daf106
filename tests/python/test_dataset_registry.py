"""Dataset registry, the patch dataset classes and the vision utilities."""
import os

import numpy as np
import pytest

from zorvex.dataset import dataset as registry
from zorvex.dataset import gorlith, ruvenna, tamsel
from zorvex.platform import vision

DEFAULTS = dict(root=None, train=True, transform=None, target_transform=None, download=False,
                im_shape=(32, 32, 3), indexing=False, base_folder="cifar10")
SETTING_NAMES = ("root", "train", "transform", "target_transform", "download", "im_shape",
                 "data", "indexing", "base_folder")


def settings_of(ds):
    return {k: getattr(ds, k) for k in DEFAULTS}


@pytest.fixture
def cifar_root(tmp_path):
    """Three CIFAR-10 test records and one training batch per file name."""
    folder = tmp_path / "cifar-10-batches-bin"
    folder.mkdir()
    rng = np.random.default_rng(3)
    images = [rng.integers(0, 256, (32, 32, 3), dtype=np.uint8) for _ in range(3)]
    vision.datasets.CIFAR10.write_batch(str(folder / "test_batch.bin"), images, [7, 0, 9])
    for i in range(1, 6):
        vision.datasets.CIFAR10.write_batch(str(folder / ("data_batch_%d.bin" % i)), images[:1], [i])
    return tmp_path, images


def test_export_list_holds_our_classes_then_the_vision_names():
    assert registry.__all__ == ("GripCifar10", "SuctionCifar10", "GraspCifar10") + \
        tuple(vision.datasets.__all__)
    assert vision.datasets.__all__ == ("CIFAR10", "FakeData")
    for name in registry.__all__:
        assert getattr(registry, name) is not None
    assert registry.GripCifar10 is tamsel.GripCifar10
    assert registry.SuctionCifar10 is ruvenna.SuctionCifar10
    assert registry.GraspCifar10 is gorlith.GraspCifar10


@pytest.mark.parametrize("name, cls", [("GripCifar10", tamsel.GripCifar10),
                                       ("SuctionCifar10", ruvenna.SuctionCifar10),
                                       ("GraspCifar10", gorlith.GraspCifar10)])
def test_name_alone_builds_the_class_with_its_defaults(name, cls):
    ds = registry.Dataset(name)
    assert type(ds) is cls
    assert settings_of(ds) == DEFAULTS
    assert len(ds) == 0
    by_keyword = registry.Dataset(name=name, train=False)
    assert type(by_keyword) is cls and by_keyword.train is False


def test_vision_name_loses_im_shape_without_touching_the_callers_mapping(cifar_root):
    root, images = cifar_root
    settings = {"root": str(root), "train": False, "im_shape": (32, 32, 3)}
    ds = registry.Dataset("CIFAR10", **settings)
    assert settings == {"root": str(root), "train": False, "im_shape": (32, 32, 3)}
    assert isinstance(ds, vision.datasets.CIFAR10)
    assert len(ds) == 3
    img, target = ds[0]
    assert target == 7
    np.testing.assert_array_equal(img, images[0])
    assert [t for _, t in (ds[1], ds[2])] == [0, 9]

    fake = registry.Dataset("FakeData", im_shape=None, size=5, image_size=(3, 8, 6), num_classes=4)
    assert len(fake) == 5
    img, target = fake[4]
    assert img.shape == (8, 6, 3) and 0 <= target < 4
    np.testing.assert_array_equal(fake[4][0], img)  # generated the same way every time


def test_vision_name_without_im_shape_fails_with_the_missing_key(cifar_root):
    root, _ = cifar_root
    with pytest.raises(KeyError) as err:
        registry.Dataset("CIFAR10", root=str(root))
    assert err.value.args == ("im_shape",)


@pytest.mark.parametrize("name", ["gripcifar10", "GRIPCIFAR10", "Gripcifar10", "cifar10", "fakedata",
                                  "GripCifar10 ", "GripCifar", "", "GripCifar10()", "__import__('os')",
                                  None, 3, ("GripCifar10",)])
def test_unregistered_names_fail_with_a_bare_assertion(name):
    for call in (lambda: registry.Dataset(name), lambda: registry.get_mean_std(name)):
        with pytest.raises(AssertionError) as err:
            call()
        assert err.value.args == ()


def test_dataset_argument_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'name'"):
        registry.Dataset(train=True)
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        registry.Dataset("GripCifar10", "x")
    with pytest.raises(TypeError, match="multiple values for argument 'name'"):
        registry.Dataset("GripCifar10", name="GripCifar10")


def test_mean_and_deviation():
    constant = ((0.4914, 0.4822, 0.4465), (0.2023, 0.1994, 0.2010))
    for name in vision.datasets.__all__:
        assert registry.get_mean_std(name) == constant
    for name in ("GripCifar10", "SuctionCifar10", "GraspCifar10"):
        mean, std = registry.get_mean_std(name)
        assert mean is gorlith.GraspCifar10.db_mean and std is gorlith.GraspCifar10.db_std
    assert len(gorlith.GraspCifar10.db_mean) == 3 and all(s > 0 for s in gorlith.GraspCifar10.db_std)


@pytest.mark.parametrize("cls", [tamsel.GripCifar10, ruvenna.SuctionCifar10])
def test_positional_settings_reach_the_base_under_their_own_names(cls):
    patches = [np.full((20, 24, 3), 10 * i, np.uint8) for i in range(3)]

    def tt(t):
        return t - 100

    t = vision.transforms.ToTensor()
    ds = cls(None, False, t, tt, False, (16, 16, 3), patches, True, "patches")
    assert settings_of(ds) == dict(root=None, train=False, transform=t, target_transform=tt, download=False,
                                   im_shape=(16, 16, 3), indexing=True, base_folder="patches")
    assert isinstance(ds, gorlith.GraspCifar10)
    assert ds.data.shape == (3, 16, 16, 3)
    tensor, target, index = ds[-1]
    assert (index, target) == (2, -101)
    assert tensor.shape == (3, 16, 16) and tensor.dtype == np.float32
    np.testing.assert_allclose(tensor, 20 / 255.0, rtol=1e-6)
    with pytest.raises(TypeError, match="__init__"):
        cls(*range(10))


SENTINEL = object()


@pytest.mark.parametrize("cls", [tamsel.GripCifar10, ruvenna.SuctionCifar10])
@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, dict(DEFAULTS, data=None)),
    (("r", False), {"base_folder": "b"}, dict(DEFAULTS, root="r", train=False, data=None, base_folder="b")),
    ((None, True, None, None, False, (8, 8, 1), SENTINEL, True), {},
     dict(DEFAULTS, im_shape=(8, 8, 1), data=SENTINEL, indexing=True)),
])
def test_initialiser_hands_the_base_exactly_nine_keywords(monkeypatch, cls, args, kwargs, expected):
    seen = []

    def base_init(self, *a, **kw):
        seen.append((a, list(kw.items())))

    monkeypatch.setattr(gorlith.GraspCifar10, "__init__", base_init)
    assert cls(*args, **kwargs) is not None
    assert seen == [((), [(k, expected[k]) for k in SETTING_NAMES])]


def test_initialiser_follows_the_objects_own_class_order():
    class Both(tamsel.GripCifar10, ruvenna.SuctionCifar10):
        pass

    reached = []

    class Spy(ruvenna.SuctionCifar10):
        def __init__(self, *a, **kw):
            reached.append((a, sorted(kw)))
            super().__init__(*a, **kw)

    class Chain(tamsel.GripCifar10, Spy):
        pass

    ds = Chain(None, False)
    assert reached == [((), sorted(SETTING_NAMES))]
    assert ds.train is False and len(ds) == 0
    assert Both(train=False).train is False


def test_patch_folders_round_trip(tmp_path):
    rng = np.random.default_rng(5)
    made = {}
    for split, count in (("train", 4), ("test", 2)):
        for cls_name in ("suction", "background"):
            arrays = [rng.integers(0, 256, (32, 32, 3), dtype=np.uint8) for _ in range(count)]
            gorlith.write_patches(str(tmp_path), "set", split, cls_name, arrays, prefix="p")
            made[split, cls_name] = arrays
    ds = gorlith.GraspCifar10(root=str(tmp_path), base_folder="set")
    assert ds.classes == ["background", "suction"]
    assert ds.targets == [0] * 4 + [1] * 4
    np.testing.assert_array_equal(ds.data, np.stack(made["train", "background"] + made["train", "suction"]))
    assert os.path.basename(ds.files[0]) == "p000000.png"
    test = ruvenna.SuctionCifar10(root=str(tmp_path), train=False, base_folder="set", im_shape=(8, 8, 3))
    assert len(test) == 4 and test.data.shape == (4, 8, 8, 3)

    with pytest.raises(OSError, match="channels"):
        gorlith.GraspCifar10(root=str(tmp_path), base_folder="set", im_shape=(32, 32, 1))
    # A missing folder names the command that makes it.
    with pytest.raises(OSError, match=r"no patch folder .*nowhere.*make_patch_dataset --out .*nowhere"):
        gorlith.GraspCifar10(root=str(tmp_path / "nowhere"), base_folder="set")
    with pytest.raises(ValueError, match="base_folder"):
        gorlith.GraspCifar10(root=str(tmp_path), base_folder="../set")
    with pytest.raises(ValueError, match="class name"):
        gorlith.write_patches(str(tmp_path), "set", "train", "../up", made["test", "suction"])


@pytest.mark.parametrize("make", [
    lambda: gorlith.GraspCifar10(download=True),
    lambda: tamsel.GripCifar10(root="/tmp", download=True),
    lambda: vision.datasets.CIFAR10("/tmp", download=True),
])
def test_download_is_refused(make):
    with pytest.raises(RuntimeError, match="download is not available"):
        make()


def test_cifar_reader_refuses_missing_and_cut_files(cifar_root, tmp_path_factory):
    root, _ = cifar_root
    assert len(vision.datasets.CIFAR10(str(root), train=True)) == 5
    with pytest.raises(OSError, match="cannot read"):
        vision.datasets.CIFAR10(str(tmp_path_factory.mktemp("empty")), train=False)
    path = root / "cifar-10-batches-bin" / "test_batch.bin"
    path.write_bytes(path.read_bytes()[:-5])
    with pytest.raises(OSError, match="whole number of records"):
        vision.datasets.CIFAR10(str(root), train=False)


def test_transforms():
    T = vision.transforms
    img = np.arange(2 * 3 * 3, dtype=np.uint8).reshape(2, 3, 3) * 10
    t = T.ToTensor()(img)
    assert t.shape == (3, 2, 3) and t.dtype == np.float32
    np.testing.assert_allclose(t, img.transpose(2, 0, 1) / 255.0, rtol=1e-6)
    floats = img.astype(np.float32)
    np.testing.assert_allclose(T.ToTensor()(floats), floats.transpose(2, 0, 1))  # no scaling
    norm = T.Normalize((0.5, 0.25, 0.0), (0.5, 2.0, 0.1))
    np.testing.assert_allclose(norm(t), (t - np.array([0.5, 0.25, 0.0])[:, None, None])
                               / np.array([0.5, 2.0, 0.1])[:, None, None], rtol=1e-5)
    both = T.Compose([T.ToTensor(), norm])
    np.testing.assert_allclose(both(img), norm(t), rtol=1e-6)
    host = T.Compose([T.ToTensor(), lambda x: x * 2])
    np.testing.assert_allclose(host(img), 2 * t, rtol=1e-6)
    assert repr(both) == "Compose(ToTensor(), Normalize(mean=(0.5, 0.25, 0.0), std=(0.5, 2.0, 0.1)))"
    with pytest.raises(ValueError, match="std"):
        T.Normalize((0.5,), (0.0,))
    with pytest.raises(ValueError, match="3 means for a tensor of 1 channels"):
        norm(np.zeros((1, 2, 2), np.float32))
    with pytest.raises(TypeError):
        T.Compose([T.ToTensor(), 5])
