"""int32 vector arguments (the constructor's ids, the id windows lb1, ub1, lb2,
ub2): values that do not fit int32 are refused naming the argument; values that
fit convert as before, whatever the dtype."""

import numpy as np
import pytest

import _bvh
from helpers import ball_cloud

D = _bvh.SphereBVH_double
E = np.eye(4)
S = np.array([E, E])


@pytest.fixture(scope="module")
def trees():
    rng = np.random.default_rng(8)
    return D(ball_cloud(rng, 60, radius=2.0)), D(ball_cloud(rng, 50, radius=2.0))


def call_with(trees, arg, value):
    b1, b2 = trees
    if arg == "ids":
        return D(np.zeros((len(value), 3)), ids=value)
    if arg.startswith("collect "):
        return _bvh.bvh_collect_pairs_range_vec(b1, b2, S, S, 1.0, **{arg.split()[1]: value})
    return _bvh.bvh_isect_fixed_range_vec(b1, b2, S, S, 1.0, **{arg: value})


ARGS = ["ids", "lb1", "ub1", "lb2", "ub2", "collect lb1", "collect ub1", "collect lb2", "collect ub2"]
TOO_WIDE = {
    "int64 above": (np.array([2**32 + 5, 1], np.int64), "4294967301"),
    "int64 below": (np.array([0, -(2**31) - 1], np.int64), "-2147483649"),
    "uint32": (np.array([2**31, 0], np.uint32), "2147483648"),
    "uint64": (np.array([2**64 - 1, 0], np.uint64), "18446744073709551615"),
    "list": ([2**40, 3], "1099511627776"),
    "float above": (np.array([1e10, 0.0]), "10000000000.0"),
    "float nan": (np.array([np.nan, 0.0]), "nan"),
    "float -inf": (np.array([0.0, -np.inf]), "-inf"),
}


@pytest.mark.parametrize("arg", ARGS)
@pytest.mark.parametrize("case", list(TOO_WIDE))
def test_values_outside_int32_are_refused_naming_the_argument(trees, arg, case):
    value, shown = TOO_WIDE[case]
    name = arg.split()[-1]
    with pytest.raises(OverflowError, match=f"^{name} holds {shown}, which does not fit int32"):
        call_with(trees, arg, value)


FITTING = {
    "int64 extremes": np.array([-(2**31), 2**31 - 1], np.int64),
    "uint64": np.array([7, 2**31 - 1], np.uint64),
    "int16": np.array([-5, 300], np.int16),
    "bool": np.array([True, False]),
    "float truncated": np.array([2.7, -2147483648.9]),
    "list": [3, -4],
}


@pytest.mark.parametrize("arg", ARGS)
@pytest.mark.parametrize("case", list(FITTING))
def test_values_that_fit_convert_as_numpy_casts_them(trees, arg, case):
    value = FITTING[case]
    as_int32 = np.asarray(value).astype(np.int32)
    got, want = call_with(trees, arg, value), call_with(trees, arg, as_int32)
    if arg == "ids":
        got, want = got.__getstate__(), want.__getstate__()
    for x, y in zip(got, want):
        assert np.array_equal(x, y)


def test_ids_that_fit_are_stored_unchanged():
    ids = np.array([2**31 - 1, -(2**31), 5], np.int64)
    assert sorted(D(np.zeros((3, 3)), ids=ids).obj_id().tolist()) == sorted(ids.tolist())
