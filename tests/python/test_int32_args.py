"""int32 vector arguments (the constructor's ids, the id windows lb1, ub1, lb2,
ub2): values that do not fit int32 are refused naming the argument, whatever
kind of array holds them; values that fit convert as numpy casts them; arrays
numpy cannot cast are refused by the conversion."""

import re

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
    "long double above": (np.array([2.0**31, 0], np.longdouble), "2147483648.0"),
    "complex above": (np.array([2**40 + 0j, 1]), r"\(1099511627776\+0j\)"),
    "complex imaginary part": (np.array([1, 1 + 2j]), r"\(1\+2j\)"),
    "complex nan imaginary part": (np.array([complex(1, np.nan), 1]), r"\(1\+nanj\)"),
    "complex64 above": (np.array([3e9, 1], np.complex64), r"\(3e\+09\+0j\)"),
    "timedelta above": (np.array([2**40, 1], "m8[ns]"), "1099511627776 nanoseconds"),
    "timedelta NaT": (np.array([1, "NaT"], "m8[s]"), "NaT"),
    "datetime above": (np.array([2**40, 1], "M8[ns]"), "1970-01-01T00:18:19.511627776"),
    "structured of one field": (np.array([(2**40,), (1,)], [("a", "i8")]), "1099511627776"),
    "object int": (np.array([2**40, 1], object), "1099511627776"),
    "object nan": (np.array([1, np.nan], object), "nan"),
    "list beyond int64": ([2**70, 1], "1180591620717411303424"),
    "strings": (np.array(["3000000000", "7"]), "3000000000"),
    "bytes": (np.array([b"7", b"-3000000000"]), "b'-3000000000'"),
    # Object arrays are judged element by element, whatever the element's type.
    "object numpy complex": (np.array([np.complex128(1 + 2j), 1], object), r"\(1\+2j\)"),
    "object numpy complex nan imaginary part": (np.array([1, np.complex128(complex(1, np.nan))], object),
                                                r"\(1\+nanj\)"),
    "object complex64": (np.array([np.complex64(1 + 2j), 1], object), r"\(1\+2j\)"),
    "object complex": (np.array([1, 1 + 2j], object), r"\(1\+2j\)"),
    "object numpy int": (np.array([np.int64(2**40), 1], object), "1099511627776"),
    "object numpy float32": (np.array([1, np.float32(3e9)], object), r"3e\+09"),
    "object long double": (np.array([np.longdouble(2**31), 1], object), r"2147483648\.0"),
    "object string": (np.array(["3000000000", 1], object), "3000000000"),
    "object bytes": (np.array([1, b" -3000000000"], object), "b' -3000000000'"),
    # numpy's cast stops at the element it cannot convert; a later one may not fit.
    "object after an uncastable element": (np.array([None, 2**40], object), "1099511627776"),
    "strings after an unparsable one": (np.array(["x", "3000000000"]), "3000000000"),
    # int() reads blanks, underscores and the decimal digits of every script.
    "strings with blanks and underscores": (np.array(["1", " 3_000_000_000\n"]), " 3_000_000_000\n"),
    "strings of other digits": (np.array(["\uff13" + "\uff10" * 9, "1"]), "\uff13" + "\uff10" * 9),
    "raw bytes": (np.array([b"3000000000", b"1"]).view("V10"), re.escape(str(np.array([b"3000000000"]).view("V10")[0]))),
}


@pytest.mark.parametrize("arg", ARGS)
@pytest.mark.parametrize("case", list(TOO_WIDE))
@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")  # as outside the tests: not an error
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
    "complex real": np.array([3 + 0j, -2147483648.5 + 0j]),
    "timedelta": np.array([5, -1], "m8[s]"),
    "datetime": np.array([5, 1], "M8[D]"),
    "structured of one field": np.array([(4,), (-1,)], [("a", "i8")]),
    "object": np.array([2.7, np.int64(5)], object),
    "strings": np.array(["5", "-2147483648"]),
    "bytes": np.array([b"5", b"2147483647"]),
    "strings of ten digits and more": np.array(["0000000000007", " -2_147_483_648 "]),
    "object numpy scalars": np.array([np.uint64(7), np.float32(-2.5)], object),
    "object numpy complex real": np.array([np.complex128(3 + 0j), np.complex64(-2)], object),
    "object texts": np.array(["0002147483647", b"-7"], object),
}


@pytest.mark.parametrize("arg", ARGS)
@pytest.mark.parametrize("case", list(FITTING))
@pytest.mark.filterwarnings("ignore::numpy.exceptions.ComplexWarning")  # numpy's, on casting complex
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


@pytest.mark.skipif(np.finfo(np.longdouble).nmant <= 52, reason="long double is double here")
def test_long_double_values_are_compared_exactly():
    # Both values round to a double outside int32 but truncate inside it.
    top = np.longdouble(2**31) - np.longdouble(2.0) ** -30
    ids = np.array([top, -top - 1], np.longdouble)
    assert sorted(D(np.zeros((2, 3)), ids=ids).obj_id().tolist()) == [-(2**31), 2**31 - 1]


UNCASTABLE = {
    "object None": np.array([None, 1], object),
    "object complex": np.array([1 + 0j, 1], object),
    "string of a fraction": np.array(["2.5", "7"]),
    "structured of two fields": np.array([(1, 2), (3, 4)], [("a", "i8"), ("b", "i4")]),
}


@pytest.mark.parametrize("arg", ARGS)
@pytest.mark.parametrize("case", list(UNCASTABLE))
def test_arrays_numpy_cannot_cast_are_refused_by_the_conversion(trees, arg, case):
    with pytest.raises(TypeError, match="incompatible"):
        call_with(trees, arg, UNCASTABLE[case])
