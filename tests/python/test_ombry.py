"""The ombry layer through its host module: frames built on velcor, the grip
candidate and its mapping, the parameter base and the helpers."""
import os

import numpy as np
import pytest

from zorvex.platform import ombry, velcor


def ramp(rows=6, cols=8):
    return (100 * np.arange(rows)[:, None] + np.arange(cols)[None, :] + 1).astype(np.uint16)


def test_frame_is_a_velcor_frame_with_ombry_cuts():
    f = ombry.RGBD(depth=ramp())
    assert isinstance(f, velcor.RGBD)
    assert f.size == (6, 8)
    assert (f.depth_min, f.depth_max) == (300.0, 1500.0)
    # crop takes (top, bottom, left, right) and clamps: no wrap of negative bounds
    c = f.crop(top=-3, bottom=2, left=-2, right=3)
    assert isinstance(c, ombry.RGBD)
    np.testing.assert_array_equal(c.depth, ramp()[0:2, 0:3])
    p = f.pad(top=1, bottom=2, left=3, right=4)
    assert isinstance(p, ombry.RGBD) and p.size == (9, 15)
    assert p.depth[1, 3] == 1 and p.depth[0, 0] == 0
    assert isinstance(f.rotate(angle=30), ombry.RGBD)
    rgb = np.zeros((6, 8, 3), np.uint8)
    f.set_rgb(rgb=rgb)
    assert f.rgb.shape == (6, 8, 3)
    with pytest.raises(ValueError):
        ombry.RGBD()


@pytest.mark.parametrize("make, text", [
    (lambda f: f.pad(top=10**9), r"^pad top=1000000000 would make a frame of 1000000006 x 8 pixels, more than"),
    (lambda f: f.pad(left=2**27, right=2**27), r"^pad left=134217728, right=134217728 would make a frame of"),
    (lambda f: f.resize(size=(10**6, 10**6)), r"^size \(1000000, 1000000\) would make a frame of more than"),
])
def test_frames_too_large_to_make_are_refused_naming_the_argument(make, text):
    with pytest.raises(ValueError, match=text):
        make(ombry.RGBD(depth=ramp()))


def test_grip_mapping_prior_and_score():
    d = np.full((5, 18), 1000, np.uint16)
    d[:, 4:14] = 850
    g = ombry.Grip(im_center=(10, 20), angle=0, rgb=None, depth_im=d, margin=5, grip_w_max=50,
                   grip_deep_max=100)
    assert g.score is None and g.width == 9
    assert g.eval() == pytest.approx(1.0)
    pt1, pt2 = g.getpts()
    assert pt1 + pt2 == [5.5, 20.0, 14.5, 20.0]
    g.set_score(score=0.75)
    assert g.todict() == {"center": (10, 20), "angle": 0, "width": 9, "plates": (5.5, 20.0, 14.5, 20.0),
                          "depth": 850.0, "prior": pytest.approx(1.0), "score": 0.75}
    with pytest.raises(TypeError):
        ombry.Grip((1, 2), 0, None, d, 5, 50, 100)  # keywords only


@pytest.mark.parametrize("angle, kind", [(0, int), (15, int), (np.int64(30), int), (15.0, float),
                                         (7.5, float), (np.float64(0.0), float)])
def test_grip_keeps_the_kind_of_its_angle(angle, kind):
    g = ombry.Grip(im_center=(1, 2), angle=angle, depth_im=np.ones((3, 5), np.uint16), margin=2,
                   grip_w_max=9, grip_deep_max=10)
    assert type(g.angle) is kind and type(g.todict()["angle"]) is kind
    assert g.angle == float(angle)


def test_parameter_base(tmp_path):
    args = {"npose": 3}
    assert ombry.BasObj(args=args).args is args
    cfg = tmp_path / "det.cfg"
    cfg.write_text("[grip]\nclasses = background, grip\nnpose = 4\ninput_shape = 32, 32, 1\n")
    a = ombry.BasObj(cfg_path=str(cfg)).args
    assert (a.classes, a.npose, tuple(a.input_shape)) == (["background", "grip"], 4, (32, 32, 1))
    assert ombry.BasObj(args=args, cfg_path=str(cfg)).args is args
    with pytest.raises(ValueError, match="args or cfg_path"):
        ombry.BasObj()
    o = ombry.BasObj(args=args)
    other = {"npose": 5}
    o.args = other  # an ordinary attribute
    assert o.args is other


def test_helpers():
    d = np.array([[500, 500, 500, 300, 300, 300]], np.uint16)
    np.testing.assert_array_equal(ombry.get_gradient(d, 1, axis=1)[0], [0, 0, 200, 200, 0, 0])
    assert ombry.sparsing_values([1, 2, 3, 4, 7, 8]) == [1, 3, 7]
    assert ombry.sparsing_values([1, 2, 3, 4, 7, 8], 3) == [1, 4, 7]
    with pytest.raises(OverflowError):
        ombry.sparsing_values([1, 2 ** 70])
    with pytest.raises(TypeError):
        ombry.sparsing_values([1, None])
    x, y = ombry.rotateXY(11, 10, 90, (10, 10))
    assert (x, y) == pytest.approx((10, 11))
    out = ombry.reval(np.array([[0, 500, 1000, 2000]], np.uint16), (500, 1000))
    assert out.dtype == np.uint8 and out.tolist() == [[0, 0, 255, 255]]
    assert ombry.reval(np.array([[1000]], np.uint16), (0, 2000), data_type=np.float32)[0, 0] == 0.5
    with pytest.raises(TypeError):
        ombry.reval(d, None)


def test_step_view_goes_through_the_display_hook():
    f = ombry.RGBD(depth=np.full((10, 12), 1000, np.uint16))
    f.set_disp_param(depth_scale_params=(500, 1500), grip_params={"plates": [1, 5, 10, 5]})
    f.show()  # headless: nothing happens
    with pytest.raises(TypeError):
        f.set_disp_param(depth_scale_params=(1, 2, 3))


def test_classifier_is_the_classifier_layers(source_dir):
    from zorvex.platform import daskel
    assert ombry.BasCifarClassfier is daskel.BasCifarClassfier
    with pytest.raises(AttributeError):
        ombry.NoSuchThing
