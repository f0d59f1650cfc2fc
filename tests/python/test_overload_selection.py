"""Which overload a call runs: the class of the hierarchies, then the dtype of
the pose arrays. Numbers and id vectors never decide: a distance, radius or
lever given as a Python int, a bool or a numpy scalar, an id window given as an
int64 array or a list, or an int given as a numpy scalar run the row that the
same call with a Python float, int32 arrays and Python ints runs, and give its
answer."""

from fractions import Fraction

import numpy as np
import pytest

import _bvh
import _dravel
from helpers import CLASS_OF, assert_same

# The float64 poses place bvh2 2.0 from bvh1; rounded to float32 both poses
# become 1e8, so a row working on float32 poses finds every pair within 1.0,
# one working on float64 poses none.
FAR = 1e8 + 2.0


def poses(dtype):
    p1, p2 = np.eye(4), np.eye(4)
    p1[0, 3], p2[0, 3] = FAR, 1e8
    return np.array([p1, p1]).astype(dtype), np.array([p2, p2]).astype(dtype)


@pytest.fixture(scope="module")
def trees():
    """Two clouds of five points within 0.2 of the origin, of each class."""
    rng = np.random.default_rng(11)
    c1, c2 = rng.uniform(-0.1, 0.1, (5, 3)), rng.uniform(-0.1, 0.1, (5, 3))
    return {t: (cls(c1.astype(t)), cls(c2.astype(t))) for t, cls in CLASS_OF.items()}


def into_out(f, *args):
    """f(*args, out) with a new out, and the rows it wrote."""
    out = np.zeros((40, 2), np.int32)
    return f(*args, out), out


# Every entry point with a number or an id window, called with the stack poses
# (P1, P2), the first pose of each (p1, p2), the distance d, the windows lo and
# hi, and the int k (a modulus or trimming limit, -1 for the default).
CALLS = {
    "bvh_isect": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_isect(b1, b2, p1, p2, d),
    "bvh_isect_vec": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_isect_vec(b1, b2, P1, P2, d),
    "bvh_isect_fixed": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_isect_fixed(b1, b2, d),
    "naive_isect": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.naive_isect(b1, b2, p1, p2, d),
    "naive_isect_fixed": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.naive_isect_fixed(b1, b2, d),
    "bvh_isect_fixed_range_vec": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_isect_fixed_range_vec(
        b1, b2, P1, P2, d, lo, hi, lo, hi),
    "bvh_isect_range_single": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_isect_range_single(
        b1, b2, p1, p2, d, k, k, k, k),
    "bvh_isect_range": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_isect_range(
        b1, b2, P1, P2, d, maxtrim=k, nasym1=k),
    "naive_bvh_isect_range": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.naive_bvh_isect_range(
        b1, b2, p1, p2, d),
    "bvh_slide": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_slide(b1, b2, p1, p2, d, [1.0, 0, 0]),
    "bvh_slide_vec": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_slide_vec(
        b1, b2, P1, P2, d, [1.0, 0, 0]),
    "bvh_collect_pairs": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: into_out(
        _bvh.bvh_collect_pairs, b1, b2, p1, p2, d)[1],
    "bvh_collect_pairs_vec": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_collect_pairs_vec(
        b1, b2, P1, P2, d),
    "naive_collect_pairs": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: into_out(
        _bvh.naive_collect_pairs, b1, b2, p1, p2, d),
    "bvh_count_pairs": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_count_pairs(b1, b2, p1, p2, d),
    "bvh_count_pairs_vec": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_count_pairs_vec(
        b1, b2, P1, P2, d),
    "bvh_collect_pairs_range_vec": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _bvh.bvh_collect_pairs_range_vec(
        b1, b2, P1, P2, d, lo, hi, k, lo, hi, k),
    "dravel2_split": lambda b1, b2, P1, P2, p1, p2, d, lo, hi, k: _dravel.dravel2_split(P1, P2, d),
}
WINDOWS = {"bvh_isect_fixed_range_vec", "bvh_collect_pairs_range_vec"}
INTS = {"bvh_isect_range_single", "bvh_isect_range", "bvh_collect_pairs_range_vec"}

# The plain arguments: d = 1.0, lo = [0], hi = [1000] (every id inside), k = -1.
PLAIN = dict(d=1.0, lo=np.array([0], np.int32), hi=np.array([1000], np.int32), k=-1)

# Arguments standing for them, one at a time.
STAND_INS = {
    "d int": ("d", 1), "d bool": ("d", True), "d int64": ("d", np.int64(1)), "d uint8": ("d", np.uint8(1)),
    "d float16": ("d", np.float16(1)), "d float32": ("d", np.float32(1)), "d float64": ("d", np.float64(1)),
    "d longdouble": ("d", np.longdouble(1)), "d numpy bool": ("d", np.bool_(True)),
    "d 0-d array": ("d", np.array(1.0)), "d Fraction": ("d", Fraction(1)),
    "lo int64": ("lo", np.array([0], np.int64)), "hi int64": ("hi", np.array([1000], np.int64)),
    "lo uint16": ("lo", np.array([0], np.uint16)), "hi bool": ("hi", np.array([True])),
    "lo list": ("lo", [0]), "hi tuple": ("hi", (1000,)), "hi float": ("hi", np.array([1000.0])),
    "lo object": ("lo", np.array([0], object)),
    "k int64": ("k", np.int64(-1)), "k int8": ("k", np.int8(-1)), "k float32": ("k", np.float32(-1)),
}


def outcome(f):
    """The result of f(), or the type and message of what it raised."""
    try:
        return f()
    except Exception as e:  # compared with the plain call's
        return type(e), str(e)


def run(trees, name, tree_t, pose_t, **args):
    b1, b2 = trees[tree_t]
    P1, P2 = poses(pose_t)
    a = dict(PLAIN, **args)
    return outcome(lambda: CALLS[name](b1, b2, P1, P2, P1[0], P2[0], a["d"], a["lo"], a["hi"], a["k"]))


def cases():
    for name in CALLS:
        for tree_t in (np.float32, np.float64):
            if name == "naive_bvh_isect_range" and tree_t == np.float32:
                continue  # double hierarchies only
            if name == "dravel2_split" and tree_t == np.float32:
                continue  # no hierarchies
            for pose_t in (np.float32, np.float64):
                for stand_in, (arg, _) in STAND_INS.items():
                    if (arg in ("lo", "hi") and name not in WINDOWS) or (arg == "k" and name not in INTS):
                        continue
                    yield pytest.param(name, tree_t, pose_t, stand_in,
                                       id=f"{name}-{np.dtype(tree_t).name}-{np.dtype(pose_t).name}-{stand_in}")


@pytest.mark.parametrize("name, tree_t, pose_t, stand_in", list(cases()))
def test_stand_ins_give_the_answer_of_the_plain_call(trees, name, tree_t, pose_t, stand_in):
    arg, value = STAND_INS[stand_in]
    if stand_in == "hi bool":
        plain = run(trees, name, tree_t, pose_t, hi=np.array([1], np.int32))
    else:
        plain = run(trees, name, tree_t, pose_t)
    assert_same(run(trees, name, tree_t, pose_t, **{arg: value}), plain)


@pytest.mark.parametrize("tree_t", [np.float32, np.float64])
def test_scene_tells_the_two_pose_rows_apart(trees, tree_t):
    b1, b2 = trees[tree_t]
    for pose_t, found in [(np.float64, 0), (np.float32, 25)]:
        P1, P2 = poses(pose_t)
        assert _bvh.bvh_collect_pairs_vec(b1, b2, P1, P2, 1.0)[1].tolist() == [[0, found], [found, 2 * found]]
    assert _dravel.dravel2_split(*poses(np.float64), 1.0)[0].tolist() == [[4.0, 4.0], [4.0, 4.0]]


def test_pair_just_below_an_int_limit_is_found_with_float64_poses():
    b = _bvh.SphereBVH_double(np.zeros((1, 3)))
    p1, p2 = np.eye(4), np.eye(4)
    p2[0, 3] = 0.99999999  # 1.0 in float32
    assert _bvh.bvh_collect_pairs_vec(b, b, p1, p2, 1)[0].tolist() == [[0, 0]]
    assert _bvh.bvh_collect_pairs_range_vec(b, b, p1, p2, 1.0, lb1=np.array([0]))[0].tolist() == [[0, 0]]
    trans, rot = _dravel.dravel2_split(p1, p2, 1)
    assert trans.dtype == rot.dtype == np.float64 and trans[0, 0] == 0.99999999**2


def other_poses(kind):
    P1, P2 = poses(np.float64)
    if kind == "list":
        return P1.tolist(), P2.tolist()
    if kind == "mixed":
        return P1, P2.astype(np.float32)
    return P1.astype(kind), P2.astype(kind)


POSE_ROW_CASES = [
    ("bvh_collect_pairs_vec", "d int"), ("dravel2_split", "d int"), ("bvh_collect_pairs_range_vec", "d int"),
    ("bvh_collect_pairs_range_vec", "lo int64"), ("bvh_collect_pairs_range_vec", "k float32"),
]


def call_with(trees, name, P1, P2, arg, value):
    b1, b2 = trees[np.float64]
    a = dict(PLAIN, **{arg: value})
    return outcome(lambda: CALLS[name](b1, b2, P1, P2, None, None, a["d"], a["lo"], a["hi"], a["k"]))


@pytest.mark.parametrize("name, stand_in", POSE_ROW_CASES)
@pytest.mark.parametrize("kind", [np.float32, "list", np.int64, "mixed", ">f8"])
def test_poses_not_float64_arrays_take_the_float32_row(trees, name, kind, stand_in):
    P1, P2 = other_poses(kind)
    want = call_with(trees, name, np.asarray(P1, np.float32), np.asarray(P2, np.float32), "d", 1.0)
    assert_same(call_with(trees, name, P1, P2, *STAND_INS[stand_in]), want)


@pytest.mark.parametrize("name, stand_in", POSE_ROW_CASES)
def test_strided_float64_stacks_are_refused_whatever_the_numbers(trees, name, stand_in):
    # They run the float64 row, which does not copy them into contiguous form.
    P1, P2 = (np.repeat(p, 2, axis=0)[::2] for p in poses(np.float64))
    refusal = (RuntimeError, "bad strides, strides not supported")
    assert call_with(trees, name, P1, P2, "d", 1.0) == refusal
    assert call_with(trees, name, P1, P2, *STAND_INS[stand_in]) == refusal


@pytest.mark.parametrize("name, arg, value", [
    ("bvh_collect_pairs_range_vec", "d", "1"), ("bvh_collect_pairs_range_vec", "d", None),
    ("bvh_collect_pairs_range_vec", "d", 1j), ("bvh_collect_pairs_range_vec", "d", 2**1100),
    ("bvh_collect_pairs_range_vec", "lo", [None]), ("bvh_collect_pairs_range_vec", "lo", "x"),
    ("bvh_collect_pairs_range_vec", "k", 1.5), ("bvh_collect_pairs_range_vec", "k", 2**31),
    ("bvh_collect_pairs_range_vec", "k", np.float64(-1)),
    ("bvh_collect_pairs_vec", "d", "1"), ("bvh_isect", "d", None), ("dravel2_split", "d", "1"),
])
def test_arguments_no_row_converts_are_refused(trees, name, arg, value):
    b1, b2 = trees[np.float64]
    P1, P2 = poses(np.float64)
    a = dict(PLAIN, **{arg: value})
    with pytest.raises(TypeError, match="incompatible function arguments"):
        CALLS[name](b1, b2, P1, P2, P1[0], P2[0], a["d"], a["lo"], a["hi"], a["k"])
