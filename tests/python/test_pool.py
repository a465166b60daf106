import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from zorvex.platform import pool


@pytest.mark.parametrize("value, count, capped", [
    ("32", 32, 12), ("12", 12, 12), ("4", 4, 4), ("1", 1, 1),
    ("0", None, None), ("-2", None, None), ("many", None, None),
])
def test_cpu_count_override(monkeypatch, value, count, capped):
    monkeypatch.delenv(pool.CPU_COUNT_ENV, raising=False)
    system = pool.cpu_count()
    monkeypatch.setenv(pool.CPU_COUNT_ENV, value)
    assert pool.cpu_count() == (count if count is not None else system)
    assert pool.capped_cpu_count() == (capped if capped is not None else min(system, 12))
    assert pool.capped_cpu_count(cap=2) == min(pool.cpu_count(), 2)


def _fresh_process(code, **env):
    full_env = dict(os.environ, **env)
    res = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env,
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    return res.stdout.split()


def test_start_with_the_capped_count_and_ignore_later_starts():
    out = _fresh_process("""
        from zorvex.platform import pool
        print(pool.is_initialized(), pool.num_workers())
        pool.init(num_cpus=pool.capped_cpu_count(12), ignore_reinit_error=True)
        print(pool.is_initialized(), pool.num_workers())
        pool.init(num_cpus=3, ignore_reinit_error=True)
        pool.init()
        print(pool.num_workers())
        try:
            pool.init(num_cpus=3, ignore_reinit_error=False)
        except RuntimeError:
            print("refused")
        print(pool.get([pool.sum_rows.remote([[1.0], [2.0]], 0, 2)])[0])
    """, ZORVEX_CPU_COUNT="32")
    assert out == ["False", "0", "True", "12", "12", "refused", "3.0"]


def test_first_task_starts_the_pool_with_the_processor_count():
    out = _fresh_process("""
        from zorvex.platform import pool
        print(pool.get(pool.sum_rows.remote([[1.0, 2.0]], 0, 1)), pool.num_workers())
    """, ZORVEX_CPU_COUNT="3")
    assert out == ["3.0", "3"]


def test_object_store_round_trip():
    pool.init(ignore_reinit_error=True)
    a = np.arange(24, dtype=np.uint16).reshape(4, 6)
    ref = pool.put(a)
    a[0, 0] = 999  # the store keeps its own copy
    got = pool.get(ref)
    assert got.dtype == np.uint16 and got.shape == (4, 6) and got[0, 0] == 0
    assert not got.flags.writeable
    assert pool.put(ref) is not None and pool.get(pool.put(ref))[0, 1] == 1

    for value in (np.arange(5, dtype=np.int64), np.ones((2, 2), bool),
                  np.zeros((2, 3, 4, 5), np.float32)):
        stored = pool.get(pool.put(value))
        assert stored.dtype == value.dtype and np.array_equal(stored, value)
        assert not stored.flags.writeable

    params = {"angle_step": 15, "grip_h": 20}
    assert pool.get(pool.put(params)) is params
    refs = [pool.put(i) for i in range(3)]
    assert pool.get(refs) == [0, 1, 2]
    assert len({r.id for r in refs}) == 3


def test_tasks_match_a_serial_loop_in_submission_order():
    pool.init(ignore_reinit_error=True)
    rng = np.random.RandomState(0)
    values = rng.rand(997, 3)
    ref = pool.put(values)
    bounds = np.linspace(0, 997, 13).astype(int)
    handles = [pool.sum_rows.remote(ref, int(a), int(b)) for a, b in zip(bounds[:-1], bounds[1:])]
    got = pool.get(handles)
    expected = [values[a:b].sum() for a, b in zip(bounds[:-1], bounds[1:])]
    np.testing.assert_allclose(got, expected, rtol=1e-12)
    assert sum(got) == pytest.approx(values.sum())
    # keywords and plain arrays work as well
    assert pool.get(pool.sum_rows.remote(values=values, first=0, end=1)) == pytest.approx(
        values[0].sum())


def test_task_errors_reach_the_caller_and_the_pool_stays_usable():
    pool.init(ignore_reinit_error=True)
    ref = pool.put(np.ones((10, 2)))
    handles = [pool.sum_rows.remote(ref, 0, 5), pool.sum_rows.remote(ref, 8, 30),
               pool.sum_rows.remote(ref, 5, 10), pool.sum_rows.remote(ref, -1, 2)]
    with pytest.raises(ValueError, match=r"rows 8\.\.30"):
        pool.get(handles)  # the first failing handle in list order
    with pytest.raises(ValueError, match=r"rows -1\.\.2"):
        pool.get(handles[3])
    assert pool.get([handles[0], handles[2]]) == [10.0, 10.0]
    assert all(h.ready() for h in handles)
    assert pool.get([pool.sum_rows.remote(ref, i, i + 1) for i in range(10)]) == [2.0] * 10


def test_misuse_is_refused():
    with pytest.raises(TypeError, match=r"sum_rows\.remote\(\)"):
        pool.sum_rows(np.ones((2, 2)), 0, 1)
    with pytest.raises(TypeError, match="takes exactly 3 positional arguments"):
        pool.sum_rows.remote(np.ones((2, 2)), 0)
    with pytest.raises(TypeError):
        pool.get(42)
    with pytest.raises(TypeError):
        pool.get([pool.put(1), "not a handle"])
    with pytest.raises(ValueError):
        pool.init(num_cpus=0)
