"""The shared geometry and host toolkit as a host sees them."""
import os
import sys

import numpy as np
import pytest

from zorvex.platform import toolkit

GOLDEN = os.path.join(os.path.dirname(__file__), "..", "data", "rotation_golden.npz")


def golden_cases():
    data = np.load(GOLDEN)
    for key in data.files:
        if key.startswith("out_"):
            _, kind, shape, angle = key.split("_")
            yield pytest.param(data["in_%s_%s" % (kind, shape)], float(angle), data[key], id=key)


@pytest.mark.parametrize("src,angle,expected", list(golden_cases()))
def test_rotate_mask_matches_reference(src, angle, expected):
    out = toolkit.rotate_mask(src, angle)
    assert out.dtype == expected.dtype
    assert out.shape == expected.shape
    np.testing.assert_array_equal(out, expected)


def test_rotate_mask_leaves_input_and_accepts_views():
    src = np.arange(120, dtype=np.uint8).reshape(10, 12)
    keep = src.copy()
    view = src[:, ::2]  # not contiguous: converted copy
    out = toolkit.rotate_mask(view, 90)
    assert out.shape == view.shape
    np.testing.assert_array_equal(src, keep)
    np.testing.assert_array_equal(toolkit.rotate_mask(view, 0), view)
    for dtype in (np.uint8, np.uint16, np.float32):  # a strided view keeps its type
        strided = np.arange(120, dtype=dtype).reshape(10, 12)[:, ::2]
        assert toolkit.rotate_mask(strided, 0).dtype == dtype


def test_angle_lists_int_and_real():
    a = toolkit.arange_angles(10)
    assert a[0] == 0 and a[-1] == 180 and len(a) == 19
    assert all(type(v) is int for v in a)
    r = toolkit.arange_angles(0.3)
    assert len(r) == len(np.arange(0, 180 + 0.3, 0.3)) == 602
    assert all(type(v) is float for v in r)
    with pytest.raises(ValueError, match="angle_step"):
        toolkit.arange_angles(0)


@pytest.mark.parametrize("x", [0.1, 1.0, 2.675, 1e16, 1.5e-5, 123456.789, -0.0, 1e-4, 3.0e22, 0.3])
def test_python_number_forms(x):
    assert toolkit.py_repr(x) == repr(x)
    assert toolkit.format_fixed(x, 2) == "%.2f" % x
    assert toolkit.py_round(x, 2) == round(x, 2)


def test_sink_follows_sys_stdout(capsys):
    print("before")
    toolkit.echo("from the core")
    toolkit.echo_released("without the lock")
    print("after")
    assert capsys.readouterr().out == "before\nfrom the core\nwithout the lock\nafter\n"


class Attrs:
    pass


def test_params_mapping_and_attributes():
    assert toolkit.read_params({"a": 1, "b": 2.5, "c": "x", "d": (1, 2)}, ["a", "b", "c", "d"]) == \
        [1, 2.5, "x", (1.0, 2.0)]
    with pytest.raises(KeyError):
        toolkit.read_params({"a": 1}, ["missing"])
    o = Attrs()
    o.a = np.int64(3)
    assert toolkit.read_params(o, ["a"]) == [3]
    with pytest.raises(AttributeError):
        toolkit.read_params(o, ["missing"])


BIND = [
    # (positional, named, expected error or bound values)
    ((1, 2, 3, 4), {}, [1, 2, 3, 4]),
    ((1, 2, 3), {"ind": 4}, [1, 2, 3, 4]),
    ((1,), {"in_mask": 2, "depth_margin": 3, "ind": 4}, [1, 2, 3, 4]),
    ((1, 2, 3), {}, "find_grip_loc() takes exactly 4 positional arguments (3 given)"),
    ((1, 2, 3, 4, 5), {}, "find_grip_loc() takes exactly 4 positional arguments (5 given)"),
    ((1, 2, 3, 4, 5), {"ind": 1}, "find_grip_loc() takes exactly 4 positional arguments (5 given)"),
    ((1,), {"ind": 4}, "find_grip_loc() takes exactly 4 positional arguments (1 given)"),
    ((1,), {"in_mask": 2, "ind": 4}, "find_grip_loc() takes exactly 4 positional arguments (2 given)"),
    ((1, 2, 3, 4), {"foo": 1}, "find_grip_loc() got an unexpected keyword argument 'foo'"),
    ((1, 2, 3, 4), {"in_mask": 1}, "find_grip_loc() got multiple values for keyword argument 'in_mask'"),
    ((1, 2, 3), {"ind": 4, "zz": 1}, "find_grip_loc() got an unexpected keyword argument 'zz'"),
]


@pytest.mark.parametrize("pos,named,expected", BIND)
def test_argument_binding_texts(pos, named, expected):
    params = ["self", "in_mask", "depth_margin", "ind"]
    if isinstance(expected, str):
        with pytest.raises(TypeError) as e:
            toolkit.bind_arguments("find_grip_loc", params, 4, *pos, **named)
        assert str(e.value) == expected
    else:
        assert toolkit.bind_arguments("find_grip_loc", params, 4, *pos, **named) == expected


def test_optional_parameters_use_at_least_and_at_most():
    params = ["self", "inputs", "detect_rets", "filename"]
    with pytest.raises(TypeError, match=r"takes at least 3 positional arguments \(2 given\)"):
        toolkit.bind_arguments("find_grip_pose", params, 3, 1, 2)
    with pytest.raises(TypeError, match=r"takes at most 4 positional arguments \(5 given\)"):
        toolkit.bind_arguments("find_grip_pose", params, 3, 1, 2, 3, 4, 5)
    assert toolkit.bind_arguments("find_grip_pose", params, 3, 1, 2, 3) == [1, 2, 3, None]


@pytest.mark.parametrize("bad", ["..", "a/b", "../x", "x\\y", "."])
def test_file_parts_never_leave_their_folder(bad):
    with pytest.raises(ValueError):
        toolkit.check_file_part(bad)
    assert toolkit.check_file_part("3_") == "3_"


def test_display_off_by_default():
    assert toolkit.display_enabled() is False


def test_lists_and_temporaries_are_copied_not_viewed():
    # A nested list becomes a temporary array inside the call; the result must
    # not read freed memory. The list is large enough that the freed buffer is
    # handed back to the system, so reading it would fault.
    rows = [[(r * 7 + c) / 3.0 for c in range(400)] for r in range(300)]  # float64: no conversion
    for _ in range(3):
        out = toolkit.rotate_mask(rows, 0)
        np.testing.assert_array_equal(out, np.array(rows))
