"""The sample scene generator: determinism and ground truth that agrees with the pictures."""
import os

import numpy as np
import pytest

from zorvex.platform import scenes

NOISY = dict(depth_noise=1.5, color_noise=2.0, holes=15, edge_dropout=0.3)


def same_scene(a, b):
    for key in ("color", "depth", "labels"):
        np.testing.assert_array_equal(a[key], b[key])
    assert a["objects"] == b["objects"]


@pytest.mark.parametrize("options", [dict(seed=7), dict(seed=7, **NOISY), dict(seed=123, num_objects=9),
                                     dict(seed=7, realistic=True)])
def test_same_options_give_the_same_scene(options):
    same_scene(scenes.make_scene(**options), scenes.make_scene(**options))


def test_seed_moves_objects_and_sensor_effects_do_not():
    clean = scenes.make_scene(seed=4)
    noisy = scenes.make_scene(seed=4, **NOISY)
    other = scenes.make_scene(seed=5)
    np.testing.assert_array_equal(clean["labels"], noisy["labels"])
    assert [o["box"] for o in clean["objects"]] == [o["box"] for o in noisy["objects"]]
    assert (noisy["depth"] != clean["depth"]).mean() > 0.2
    assert (noisy["depth"] == 0).sum() > (clean["depth"] == 0).sum()
    assert not np.array_equal(clean["labels"], other["labels"])


@pytest.mark.parametrize("seed", [0, 1, 2, 3])
def test_masks_boxes_and_depth_agree(seed):
    s = scenes.make_scene(seed=seed, num_objects=6)
    depth = s["depth"].astype(float)
    table = s["table_depth"]
    labels = s["labels"]
    assert s["color"].shape == (480, 640, 3) and s["depth"].dtype == np.uint16
    # the bare table sits at the plane's depth (to the millimetre of the sensor)
    assert np.abs(depth[labels == 0] - table[labels == 0]).max() <= 0.5 + 1e-9
    assert len(s["objects"]) >= 3
    kinds = {o["kind"] for o in s["objects"]}
    assert kinds & {"slab", "rod", "tilted"}
    for o in s["objects"]:
        mask = labels == o["id"]
        assert mask.sum() == o["area"] > 0
        rows, cols = np.nonzero(mask)
        assert o["box"] == (cols.min(), rows.min(), cols.max() + 1, rows.max() + 1)
        # every object pixel stands in front of the table, most of them clearly
        above = table[mask] - depth[mask]
        assert above.min() >= -0.5
        assert (above > 5).mean() > 0.8
        # height above the table from the camera geometry: the ray rises
        # plane_d / table_depth per millimetre of depth
        height = above * s["table_plane"][3] / table[mask]
        assert o["height"] * 0.9 - 1 <= height.max() <= o["height"] + 1


def caliper(mask, angle):
    rows, cols = np.nonzero(mask)
    a = np.deg2rad(angle)
    proj = cols * np.cos(a) - rows * np.sin(a)
    return proj.max() - proj.min() + 1


@pytest.mark.parametrize("seed", [0, 9])
def test_widths_are_calipers_of_the_visible_mask(seed):
    s = scenes.make_scene(seed=seed)
    for o in s["objects"]:
        mask = s["labels"] == o["id"]
        x1, y1, x2, y2 = o["box"]
        widths = dict(o["widths"])
        assert sorted(widths) == list(range(0, 180, 15))
        assert widths[0] == x2 - x1 and widths[90] == y2 - y1
        for angle, width in o["widths"]:
            assert width == pytest.approx(caliper(mask, angle))
        assert o["min_width"][1] <= min(widths.values()) and o["max_width"][1] >= max(widths.values())
        assert o["min_width"][1] == pytest.approx(caliper(mask, o["min_width"][0]))


def test_intrinsics_give_the_expected_pixel_size():
    # A 60 mm disc 10 mm above the table, straight below the look-at point:
    # fx * 60 / depth pixels across.
    s = scenes.make_scene(objects=[dict(kind="cylinder", x=0, y=0, size=(60, 60, 10))])
    (o,) = s["objects"]
    depth_top = s["depth"][s["labels"] == 1].min()
    assert o["widths"][0][1] == pytest.approx(615.0 * 60 / depth_top, abs=2)
    cam = s["camera"]
    assert (cam["fx"], cam["fy"], cam["cx"], cam["cy"]) == (615.0, 615.0, 319.5, 239.5)
    # the optical axis meets the disc 10 / cos(tilt) mm before the table
    assert s["depth"][240, 320] == round(cam["distance"] - 10 / np.cos(np.deg2rad(cam["tilt"])))


@pytest.mark.parametrize("objects", [[], None])
def test_empty_table(objects):
    s = scenes.make_scene(num_objects=0, objects=objects, depth_noise=1.0)
    assert s["objects"] == [] and not s["labels"].any()
    assert (s["depth"] > 0).all()


def test_touching_objects_keep_their_own_labels():
    s = scenes.make_scene(objects=[dict(kind="box", x=-30, y=0, size=(60, 60, 80)),
                                   dict(kind="box", x=30, y=0, size=(60, 60, 40))])
    a, b = s["objects"]
    assert a["standing"] and b["standing"]
    assert not a["free_standing"] and not b["free_standing"]
    # they share a border: some pixel of one has a 4-neighbour of the other
    la = s["labels"] == 1
    lb = s["labels"] == 2
    assert (la[:, :-1] & lb[:, 1:]).any() or (la[:-1, :] & lb[1:, :]).any()


@pytest.mark.parametrize("kwargs,error,text", [
    (dict(objects=[dict(kind="pyramid", size=(1, 1, 1))]), ValueError, "pyramid"),
    (dict(objects=[dict(kind="box")]), KeyError, "size"),
    (dict(objects=[dict(kind="box", size=(10, 0, 10))]), ValueError, "size"),
    (dict(objects=[dict(kind="box", size=(10, 10, 10), colour=(1, 2, 3))]), ValueError, "colour"),
    (dict(camera=dict(width=0)), ValueError, "width"),
    (dict(edge_dropout=1.5), ValueError, "edge_dropout"),
    (dict(num_objects=300), ValueError, "254"),
    (dict(objects=[dict(kind="box", size=(10, 10, 10), material="glass")]), ValueError, "glass"),
    (dict(realism=dict(touch_rate=1.5)), ValueError, "realism"),
    (dict(realism=dict(blur=0.5)), ValueError, "blur"),
    (dict(realism=dict(ragged=1)), ValueError, "ragged"),
    (dict(realism=dict(vary_camera=True, distance_min=900, distance_max=600)), ValueError, "camera"),
])
def test_bad_options(kwargs, error, text):
    with pytest.raises(error, match=text):
        scenes.make_scene(**kwargs)


FRAME3 = [("box", -120, 40, 0, (70, 60, 90)), ("box", -50, 40, 0, (70, 60, 45)),
          ("cylinder", 60, -60, 0, (60, 60, 70)), ("box", 135, -60, 0, (90, 70, 40)),
          ("rod", 150, 150, 30, (130, 22, 22)), ("slab", -160, -120, 60, (90, 16, 60)),
          ("tilted", -30, 170, 20, (70, 50, 60), 20)]
SAMPLES = {
    "frame1": dict(seed=1, num_objects=6, depth_noise=1.0, holes=12),
    "frame2": dict(seed=4, num_objects=7, depth_noise=2.0, holes=25, edge_dropout=0.25),
    "frame3": dict(seed=3, depth_noise=1.0, holes=8, objects=[
        dict(kind=k[0], x=k[1], y=k[2], yaw=k[3], size=k[4], tilt=k[5] if len(k) > 5 else 0) for k in FRAME3]),
    "real1": dict(seed=1, num_objects=6, realistic=True),
    "real2": dict(seed=8, num_objects=6, realistic=True),
    "real3": dict(seed=14, num_objects=6, realistic=True),
}


@pytest.mark.parametrize("name", sorted(SAMPLES))
def test_sample_frames_are_what_the_generator_makes(source_dir, name):
    sample = scenes.load_sample(os.path.join(source_dir, "data", "samples"), name)
    made = scenes.make_scene(**SAMPLES[name])
    for key in ("color", "depth", "labels"):
        np.testing.assert_array_equal(sample[key], made[key])
    assert sample["truth"]["depth_unit"] == "mm"
    for stored, fresh in zip(sample["objects"], made["objects"]):
        assert tuple(stored["box"]) == fresh["box"] and stored["standing"] == fresh["standing"]
        assert stored["min_width"] == pytest.approx(list(fresh["min_width"]))
    with pytest.raises(ValueError):
        scenes.load_sample(os.path.join(source_dir, "data", "samples"), "../samples/" + name)


def test_realistic_frames():
    """The realistic road: irregular kinds, drawn camera poses, lost depth;
    explicit noise levels still win, and the clean options stay clean."""
    kinds, missing, poses = set(), [], set()
    for seed in range(6):
        s = scenes.make_scene(seed=seed, num_objects=6, realistic=True)
        kinds |= {o["kind"] for o in s["objects"]}
        missing.append(s["depth_missing"])
        poses.add((round(s["camera"]["distance"]), round(s["camera"]["tilt"]), round(s["camera"]["roll"])))
        assert s["depth_missing"] == pytest.approx((s["depth"] == 0).mean())
        for o in s["objects"]:
            mask = s["labels"] == o["id"]
            assert o["depth_missing"] == pytest.approx((s["depth"][mask] == 0).mean())
    assert kinds & {"bottle", "cup", "tool", "clamp", "rounded"}
    assert len(poses) == 6
    assert 0.01 < min(missing) and max(missing) < 0.35
    defaults = scenes.realism_defaults()
    assert defaults["vary_camera"] is True and defaults["projector_baseline"] > 0
    # one effect at a time: only shadows, nothing else moves
    plain = scenes.make_scene(seed=2, objects=[dict(kind="bottle", size=(60, 60, 160))])
    shade = scenes.make_scene(seed=2, objects=[dict(kind="bottle", size=(60, 60, 160))],
                              realism=dict(projector_baseline=75))
    np.testing.assert_array_equal(plain["labels"], shade["labels"])
    lost = (shade["depth"] == 0) & (plain["depth"] > 0)
    assert lost.sum() > 50 and ((shade["depth"] != plain["depth"]) == lost).all()
    # explicit noise levels win over the realistic ones
    quiet = scenes.make_scene(seed=3, realistic=True, depth_noise=0.0, holes=0, edge_dropout=0.0,
                              realism=dict(dropout_max=0, ragged_edges=0, mixed_pixels=0, projector_baseline=0,
                                           dark_rate=0, shiny_rate=0, depth_step_1m=0))
    assert (quiet["depth"] > 0).all()
