"""Hostile arguments at the host entry points: each case must end in a Python
exception or a sound value, never in a crash, a hang or a write into memory
the caller cannot write.

Every case runs in a worker process, so that a segfault or an abort fails
that case instead of taking pytest down; the worker starts again after the
case that ended it. Each case sets R to the value the expectation looks at."""
import json
import os
import select
import subprocess
import sys
import textwrap
import time

import pytest

SETUP = textwrap.dedent("""
    import mmap, os, pickle, tempfile
    import numpy as np
    from zorvex.platform import daskel, proc_utils as pu, scenes, toolkit as tk, velcor, vision
    from zorvex.processing import morvik
    from zorvex.utils import calverd, osterly, pellatrix

    def read_only_map(shape, dtype, fill):
        # An array over memory the process cannot write (a read-only file map).
        fd, path = tempfile.mkstemp(dir=SCRATCH)
        os.write(fd, np.full(shape, fill, dtype).tobytes())
        os.close(fd)
        return np.asarray(np.memmap(path, dtype=dtype, mode="r", shape=shape))

    def plate_patch():
        d = np.full((7, 21), 600, np.uint16)
        d[:, 4:17] = 500
        return d

    def frame():
        return velcor.RGBD(rgb=np.full((20, 30, 3), 90, np.uint8), depth=np.full((20, 30), 600, np.uint16))

    ROAD = dict(
        show_steps=False, min_size=10, max_size=100000, check_size=True, depth_mask=False, grip_w_margin=3,
        auto_cluster_depth=False, close_size=3, angle_step=90, grip_h=7, grip_w_min=5, grip_w_max=150,
        marker_size=5, marker_thick=1, center_prior=False, grip_d_sigma=50.0, check_collision=False,
        grip_deep=0, crop_rect=(0, 0, 60, 80), crop_im=False, depth_matting=False, rpn_theta=0.5,
        depth_matting_eps=1e-3, line_thick=2, classes=["__background__", "object"], show_mask=True,
        text_scale=0.6, text_thick=2, min_depth=300, max_depth=1500, max_bg_rate=0.5, check_depth=True)

    def road(box=(28, 18, 52, 42), **changes):
        # One frame through the region grip detector with the given detection box.
        class Fixed(morvik.GripDetector):
            def predict_array(self, inputs):
                return {"boxes": [np.zeros((0, 5)), np.array([list(box) + [0.9]], float)],
                        "masks": [[], [np.full((24, 24), 255, np.uint8)]]}
        im = np.full((60, 80, 3), 90, np.uint8)
        depth = np.full((60, 80), 600, np.uint16)
        depth[20:40, 30:50] = 500
        return Fixed(args=dict(ROAD, **changes)).find_grip_pose({"im": im, "depth": depth})["params"]
""")

WORKER = textwrap.dedent("""
    import json, os, sys
    sys.stdout = open(os.devnull, "w")  # the library prints through sys.stdout
    out = sys.__stdout__
    cases = json.loads(sys.stdin.readline())
    first = int(sys.argv[1])
    ns = {"SCRATCH": os.environ["HOSTILE_SCRATCH"]}
    exec(cases["setup"], ns)
    for i in range(first, len(cases["codes"])):
        out.write(json.dumps({"start": i}) + "\\n"); out.flush()
        local = dict(ns)
        try:
            exec(cases["codes"][i], local)
            res = {"returns": repr(local.get("R"))}
        except Exception as e:
            res = {"raises": type(e).__name__, "text": str(e)}
        res["done"] = i
        out.write(json.dumps(res) + "\\n"); out.flush()
""")

# (id, code setting R, expected): expected is an exception class name, or
# ("returns", repr of R).
CASES = [
    # arrays the matrix conversion used to misread or could not hold
    ("big_endian_read_in_machine_order", "R = int(tk.rotate_mask(np.full((3, 3), 500, '>u2'), 0)[1, 1])",
     ("returns", "500")),
    ("uint64_beyond_int32", "R = tk.rotate_mask(np.full((3, 3), 2**63 + 5, np.uint64), 0)", "ValueError"),
    ("extent_beyond_int", "R = tk.rotate_mask(np.broadcast_to(np.ones(1, np.uint8), (2**31 + 1, 2)), 0)",
     "ValueError"),
    # a pose trimming a patch it was handed must not hand out a writable view of read-only memory
    ("trimmed_patch_of_read_only_memory",
     "d = read_only_map((7, 21), np.uint16, 600)\n"
     "g = pellatrix.GRIP(im_center=(10, 3), angle=0, depth=d, margin=3)\n"
     "v = g.depth\n"
     "if v.flags.writeable: v[0, 0] = 1\n"
     "R = int(d[0, 0])", ("returns", "600")),
    # None where a frame or a pose belongs
    ("grip_from_none_frame", "R = pellatrix.get_grip_from_rgbd(None, [(1, 1), (5, 1)], 3)", "TypeError"),
    ("grips_of_none", "R = pellatrix.GRIPS([None])", "TypeError"),
    ("grips_none_itself", "R = pellatrix.GRIPS(None)", "TypeError"),
    ("grips_add_none",
     "s = pellatrix.GRIPS([pellatrix.GRIP(im_center=(1, 1), angle=0, grip_w=4)], scores=[0.5])\n"
     "R = s.add_grip(None)", "TypeError"),
    ("suctions_of_none", "R = calverd.SUCTIONS([None])", "TypeError"),
    ("suctions_add_none",
     "s = calverd.SUCTIONS([calverd.SUCTION(im_center=(1, 1))], scores=[0.5])\nR = s.add_suction(None)",
     "TypeError"),
    ("first_suctions_of_none", "R = osterly.SUCTIONS(None)", "TypeError"),
    # pickling with the old protocols went through the shared base and aborted
    ("pickle_protocol_0", "R = pickle.dumps(frame(), protocol=0)", "TypeError"),
    ("pickle_protocol_1_grip",
     "R = pickle.loads(pickle.dumps(pellatrix.GRIP(im_center=(1, 1)), protocol=1)).im_center",
     ("returns", "(1, 1)")),
    ("pickle_protocol_2_still_works",
     "R = pickle.loads(pickle.dumps(frame(), protocol=2)).size", ("returns", "(20, 30)")),
    # drawn boxes with too few columns were read past their row
    ("draw_boxes_without_columns",
     "R = daskel.draw_instances(np.zeros((9, 9, 3), np.uint8), {'boxes': [np.zeros((2, 0))], 'masks': [[]]})",
     "ValueError"),
    ("draw_boxes_of_two_columns",
     "R = daskel.draw_instances(np.zeros((9, 9, 3), np.uint8), {'boxes': [np.ones((1, 2))], 'masks': [[]]})",
     "ValueError"),
    ("draw_boxes_at_no_place",
     "b = np.array([[np.nan, 1, 5, 5, 0.9], [-1e300, -1e300, 1e300, 1e300, 0.9]])\n"
     "R = daskel.draw_instances(np.zeros((9, 9, 3), np.uint8), {'boxes': [b], 'masks': [[]]}).shape",
     ("returns", "(9, 9, 3)")),
    ("fake_data_with_more_channels_than_a_matrix",
     "R = vision.datasets.FakeData(size=2, image_size=(600, 4, 4))[0]", "ValueError"),
    # points and sizes that have no pixel or no int
    ("rotate2D_nan", "R = pu.rotate2D((float('nan'), 1), 30, (0, 0))", "ValueError"),
    ("rotate2D_far", "R = tk.rotate2D((2.0**63, 1), 30, (0, 0))", "ValueError"),
    ("rotate2D_missing_centre_value", "R = velcor.ProcUtils().rotate2D((1, 1), 30, (0, None))", "ValueError"),
    ("diag_pad_negative", "R = tk.get_diag_pad_params(-5, 10)", "ValueError"),
    ("diag_pad_beyond_int", "R = tk.get_diag_pad_params(2**31 - 1, 2**31 - 1)", "ValueError"),
    ("pad_beyond_int", "R = frame().pad(2**31 - 1, 0, 0, 0)", "ValueError"),
    ("polygon_far_away", "R = velcor.WorkSpace(pts=[(1e300, 0), (0, -1e300), (5, 5)]).bbox",
     ("returns", "(0, -1000000000, 1000000001, 6)")),
    ("centre_bias_of_a_wide_box",
     "w = velcor.WorkSpace(bbox=(-1e9, -1e9, 1e9, 1e9))\n"
     "R = (w.center_bias(pt=(1000, 1000)) < 1e-5, w.center_bias(pt=(-1e9, -1e9)))", ("returns", "(True, 1.0)")),
    ("border_of_a_huge_box", "R = velcor.WorkSpace(bbox=(0, 0, 1e9, 1e9)).get_bound_mask_pts()", "ValueError"),
    ("gradient_reach_at_int_limit",
     "R = velcor.ArrayUtils().get_gradient(np.arange(12.0).reshape(3, 4), 2**31 - 1, 1)[1].tolist()",
     ("returns", "[-3.0, -3.0, -3.0, -3.0]")),
    ("sparsing_spacing_at_int64_limit",
     "R = velcor.ArrayUtils().sparsing_values([1, 2, 3, 10, 11], 2**63 - 1)", ("returns", "[1]")),
    ("connected_values_at_both_int64_limits",
     "R = velcor.ArrayUtils().reduce_connected_redundancy([-2**63, 2**63 - 1], 2)",
     ("returns", "[-9223372036854775808, 9223372036854775807]")),
    ("range_longer_than_int64", "R = velcor.ArrayUtils().get_range_partition(-2**63, 10, 3)", "ValueError"),
    ("meshgrid_nan", "R = velcor.ArrayUtils().meshgrid_locs([(float('nan'), 0), (1, 1)], (2, 2))", "ValueError"),
    # values that made a computation run for hours
    ("plane_fit_of_infinity", "R = velcor.ArrayUtils().plane_regress([1, 2, float('inf')], [1, 2, 3], [1, 2, 3])",
     "ValueError"),
    ("masked_mean_huge_window", "R = pu.box_mask_filter(np.ones((4, 4)), np.ones((4, 4)), 10**6)", "ValueError"),
    ("surface_normal_huge_window",
     "R = pellatrix.GRIP(im_center=(10, 3), angle=0, depth=plate_patch()).get_surface_norm(10**6)", "ValueError"),
    ("scene_huge_camera", "R = scenes.make_scene(seed=1, num_objects=1, camera={'width': 10**6})", "ValueError"),
    ("scene_nan_noise", "R = scenes.make_scene(seed=1, num_objects=1, depth_noise=float('nan'))", "ValueError"),
    ("number_colour_nan", "R = pu.show_order(np.zeros((9, 9, 3), np.uint8), (1, 1), 3, (float('nan'), 0, 0))",
     "ValueError"),
    # whole numbers past 64 bits in pose fields
    ("grip_centre_past_int64",
     "R = pellatrix.GRIP(im_center=(1e300, 3), angle=0, depth=plate_patch(), margin=3, grip_deep_max=50)"
     ".print_info()", "ValueError"),
    # the region detector's road with boxes and settings beyond any frame
    ("road_box_reaching_far_left", "R = road(box=(-1e300, 18, 52, 42))", ("returns", "([], [], [], [])")),
    ("road_margin_past_int", "R = road(grip_w_margin=2**40)", "ValueError"),
    ("road_line_past_int", "R = road(line_thick=2**40)", "ValueError"),
    ("road_size_past_int64", "R = road(min_size=1e300)", "ValueError"),
]

TIMEOUT = 20.0  # seconds one case may take before it counts as hanging


def run_cases(codes, scratch):
    """Outcome of each case: {'raises': name} / {'returns': repr} / {'crash': ...}."""
    # the worker runs in the scratch folder: it finds the package where this process found it
    import zorvex
    package_root = os.path.dirname(os.path.dirname(os.path.abspath(zorvex.__file__)))
    path = os.pathsep.join([package_root] + [p for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p])
    env = dict(os.environ, HOSTILE_SCRATCH=str(scratch), PYTHONDONTWRITEBYTECODE="1", PYTHONPATH=path)
    payload = json.dumps({"setup": SETUP, "codes": codes}) + "\n"
    outcomes = {}
    first = 0
    while first < len(codes):
        proc = subprocess.Popen([sys.executable, "-c", WORKER, str(first)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=str(scratch))
        proc.stdin.write(payload.encode())
        proc.stdin.close()
        current, last, buf = None, time.monotonic(), b""
        while True:
            ready, _, _ = select.select([proc.stdout], [], [], 0.5)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                buf += chunk
                last = time.monotonic()
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    msg = json.loads(line)
                    if "start" in msg:
                        current = msg["start"]
                    else:
                        outcomes[msg.pop("done")] = msg
                        current = None
            elif current is not None and time.monotonic() - last > TIMEOUT:
                proc.kill()
                outcomes[current] = {"crash": "no answer within %.0f s" % TIMEOUT}
                break
        proc.wait()
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
        proc.stdout.close()
        if current is None:
            if any(i not in outcomes for i in range(first, len(codes))):
                raise RuntimeError("the worker failed outside a case:\n" + err)
            break
        outcomes.setdefault(current, {"crash": "exit status %s: %s" % (proc.returncode, err[-800:])})
        first = current + 1
    return outcomes


@pytest.fixture(scope="module")
def outcomes(tmp_path_factory):
    return run_cases([code for _, code, _ in CASES], tmp_path_factory.mktemp("hostile"))


@pytest.mark.parametrize("index", range(len(CASES)), ids=[c[0] for c in CASES])
def test_hostile_case_ends_in_an_exception_or_a_sound_value(outcomes, index):
    _, code, expected = CASES[index]
    got = outcomes.get(index, {"crash": "never ran"})
    assert "crash" not in got, got["crash"]
    if isinstance(expected, str):
        assert got.get("raises") == expected, got
    else:
        assert got == {"returns": expected[1]}, got


def test_crashing_case_is_reported_and_the_rest_still_run(tmp_path):
    outcomes = run_cases(["R = 1", "import os; os.abort()", "R = 2"], tmp_path)
    assert outcomes[0] == {"returns": "1"} and outcomes[2] == {"returns": "2"}
    assert "crash" in outcomes[1]
