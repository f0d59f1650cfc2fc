"""Id-range intersection: bvh_isect_fixed_range_vec, the window trimming of
bvh_isect_range_single / bvh_isect_range, and naive_bvh_isect_range."""

import numpy as np
import pytest

import _bvh
import helpers
from helpers import CLASSES

I4 = np.eye(4)
INT_MAX = 2**31 - 1


def clash_pairs(b1, b2, p1, p2, d):
    out = np.zeros((len(b1) * len(b2), 2), np.int32)
    return out[:_bvh.naive_collect_pairs(b1, b2, p1, p2, d, out)]


@pytest.fixture(scope="module")
def clouds():
    rng = np.random.default_rng(8)
    c1 = helpers.ball_cloud(rng, 300, 5.0)
    c2 = helpers.ball_cloud(rng, 200, 5.0)
    ids1 = rng.permutation(400)[:300].astype(np.int32)
    ids2 = rng.permutation(250)[:200].astype(np.int32)
    poses1 = helpers.random_poses(rng, 12, 6.0)
    poses2 = helpers.random_poses(rng, 12, 6.0)
    return dict(c1=c1, c2=c2, ids1=ids1, ids2=ids2, p1=poses1, p2=poses2, rng=rng)


def trees(clouds, cls, ids1=None, ids2=None):
    ids1 = clouds["ids1"] if ids1 is None else ids1
    ids2 = clouds["ids2"] if ids2 is None else ids2
    return cls(clouds["c1"], ids=ids1), cls(clouds["c2"], ids=ids2)


# --- bvh_isect_fixed_range_vec ---------------------------------------------------


@pytest.mark.parametrize("cls, dtype", CLASSES)
def test_fixed_range_first_qualifying_pair(clouds, cls, dtype):
    """hit and hit_pair against the brute-force pairs filtered by raw ids, and
    the reported pair is the first qualifying one in visiting order."""
    # Ids beyond the default range on both ends take part in the cross-check.
    ids1 = (clouds["ids1"] - 40) * 300000
    b1, b2 = trees(clouds, cls, ids1=ids1)
    p1, p2 = clouds["p1"].astype(dtype), clouds["p2"].astype(dtype)
    rng = np.random.default_rng(1)
    n = len(p1)
    lb1 = rng.integers(-20000000, 80000000, n).astype(np.int32)
    ub1 = (lb1 + rng.integers(0, 60000000, n)).astype(np.int32)
    lb2, ub2 = np.array([30], np.int32), np.array([200], np.int32)
    d = 0.6
    hit, hit_pair = _bvh.bvh_isect_fixed_range_vec(b1, b2, p1, p2, d, lb1, ub1, lb2, ub2)
    assert hit.dtype == bool and hit.shape == (n,)
    assert hit_pair.dtype == np.int32 and hit_pair.shape == (n, 2) and hit_pair.flags.c_contiguous
    pairs, ranges = _bvh.bvh_collect_pairs_vec(b1, b2, p1, p2, d)
    for i in range(n):
        rows = pairs[ranges[i, 0]:ranges[i, 1]]
        ok = (lb1[i] <= rows[:, 0]) & (rows[:, 0] <= ub1[i]) & (lb2[0] <= rows[:, 1]) & (rows[:, 1] <= ub2[0])
        assert hit[i] == ok.any()
        assert tuple(hit_pair[i]) == (tuple(rows[ok][0]) if ok.any() else (-1, -1))
        ref = clash_pairs(b1, b2, p1[i], p2[i], d)
        ref_ok = (lb1[i] <= ref[:, 0]) & (ref[:, 0] <= ub1[i]) & (lb2[0] <= ref[:, 1]) & (ref[:, 1] <= ub2[0])
        assert hit[i] == ref_ok.any()
    assert 0 < hit.sum() < n


def test_fixed_range_defaults_and_exact_bounds():
    # Three objects of bvh1 at one spot; only ids inside [0, 99999999] count.
    pts = np.zeros((3, 3))
    b2 = _bvh.SphereBVH_double(np.zeros((1, 3)), ids=np.array([5], np.int32))
    for ids, expect in [([-1, 100000000, -7], (-1, -1)), ([-1, 99999999, -7], (99999999, 5)),
                        ([0, -3, 2147483647], (0, 5))]:
        b1 = _bvh.SphereBVH_double(pts, ids=np.array(ids, np.int32))
        assert _bvh.bvh_isect(b1, b2, I4, I4, 0.5)
        hit, hit_pair = _bvh.bvh_isect_fixed_range_vec(b1, b2, I4, I4, 0.5)
        assert hit.tolist() == [expect != (-1, -1)] and tuple(hit_pair[0]) == expect
    # lb1 = ub1 = [7]: bvh1 object 7 only, both ends inclusive.
    rng = np.random.default_rng(2)
    c1 = rng.random((12, 3)) * 0.1
    b1 = _bvh.SphereBVH_double(c1)
    seven = np.array([7], np.int32)
    hit, hit_pair = _bvh.bvh_isect_fixed_range_vec(b1, b2, I4, I4, 1.0, seven, seven)
    assert hit.tolist() == [True] and tuple(hit_pair[0]) == (7, 5)
    hit, hit_pair = _bvh.bvh_isect_fixed_range_vec(b1, b2, I4, I4, 1.0, seven, seven, seven, seven)
    assert hit.tolist() == [False] and tuple(hit_pair[0]) == (-1, -1)


@pytest.mark.parametrize("n1, n2, sizes, message", [
    (3, 3, (2, 1, 1, 1), "lb1 size best be broadcastable with pos1/2"),
    (3, 3, (2, 1, 1, 2), "lb1 size best be broadcastable with pos1/2"),
    (3, 1, (3, 0, 1, 1), "ub1 size best be broadcastable with pos1/2"),
    (1, 3, (1, 1, 4, 1), "lb2 size best be broadcastable with pos1/2"),
    (3, 3, (1, 1, 1, 2), "ub2 size best be broadcastable with pos1/2"),
    (2, 3, (1, 1, 1, 1), "pos1 and pos2 must have same length"),
    (1, 5, (5, 1, 5, 1), None),
    (0, 0, (1, 1, 1, 1), None),
])
def test_fixed_range_sizes(clouds, n1, n2, sizes, message):
    b1, b2 = trees(clouds, _bvh.SphereBVH_double)
    lb1, ub1, lb2, ub2 = (np.full(s, v, np.int32) for s, v in zip(sizes, (0, 999, 0, 999)))
    p1 = clouds["p1"][:n1] if n1 != 1 else clouds["p1"][0]  # a single pose as (4, 4)
    args = (b1, b2, p1, clouds["p2"][:n2], 0.5, lb1, ub1, lb2, ub2)
    if message is None:
        hit, hit_pair = _bvh.bvh_isect_fixed_range_vec(*args)
        n = max(n1, n2) if n1 and n2 else 0
        assert hit.shape == (n,) and hit_pair.shape == (n, 2)
        return
    with pytest.raises(RuntimeError) as e:
        _bvh.bvh_isect_fixed_range_vec(*args)
    assert str(e.value) == message


# --- trimming on a line of ten objects --------------------------------------------
#
# bvh1: ids 0..9 at x = 0..9 (plus extra ids at x = id); bvh2: one object beside
# each clash id, so that with mindist 0.5 exactly those ids clash. t = 9.


def line(clash, extra=(), cls=_bvh.SphereBVH_double):
    ids1 = np.array(list(range(10)) + list(extra), np.int32)
    c1 = np.zeros((len(ids1), 3))
    c1[:, 0] = ids1
    c2 = np.zeros((max(len(clash), 1), 3))
    c2[:, 0] = list(clash) or [100.0]
    c2[:, 1] = 0.1
    return cls(c1, ids=ids1), cls(c2)


# (clashes, extra bvh1 ids, maxtrim, maxtrim_lb, maxtrim_ub, expected (lb, ub))
TRIM_TABLE = [
    # L >= 0, U >= 0: lb_max L, ub_min t - U, mid ((t - U) + L) / 2, M -1 -> L + U
    ((2, 7), (), -1, 3, 3, (3, 6)),
    ((2, 7), (), -1, 2, 3, (-1, -1)),       # lb 3 > lb_max 2
    ((2, 7), (), 4, 3, 3, (-1, -1)),        # minspan 9 - 4 = 5 > 3
    ((5,), (), -1, 7, 3, (6, 9)),           # mid (6 + 7) / 2 = 6: 5 raises lb
    ((6,), (), -1, 7, 3, (-1, -1)),         # 6 >= mid lowers ub to 5 < ub_min 6
    ((-2,), (-2,), -1, 0, 12, (0, 9)),      # mid (-3 + 0) / 2 truncates to -1: -2 is below it
    # L < 0, U >= 0: lb_max t, ub_min t - U, mid 0, M -1 -> U
    ((7,), (), -1, -1, 3, (0, 6)),
    ((2, 7), (), -1, -1, 3, (-1, -1)),      # every clash cuts from above: ub 1
    ((7,), (), 2, -1, 3, (-1, -1)),         # minspan 7
    ((0,), (), -1, -5, 9, (-1, -1)),        # m = 0 = mid lowers ub to -1 < 0
    # L >= 0, U < 0: lb_max L, ub_min 0, mid t, M -1 -> L
    ((2,), (), -1, 3, -1, (3, 9)),
    ((2, 7), (), -1, 3, -1, (-1, -1)),      # every clash below t cuts from below: lb 8
    ((9,), (), -1, 3, -1, (0, 8)),          # m = t = mid lowers ub
    ((2,), (), 2, 5, -1, (-1, -1)),         # minspan 7 > 6
    ((2,), (), -1, 5, -1, (3, 9)),          # M = L = 5: minspan 4
    # L < 0, U < 0: lb_max t, ub_min 0, mid t / 2 = 4, minspan -1 for M < 0
    ((2, 7), (), -1, -1, -1, (3, 6)),
    ((2, 7), (), 2, -1, -1, (-1, -1)),
    ((2, 7), (), 6, -1, -1, (3, 6)),
    ((2, 7), (), -2, -5, -7, (3, 6)),
    ((4,), (), -1, -1, -1, (0, 3)),         # m = mid lowers ub
    ((3,), (), -1, -1, -1, (4, 9)),         # m = mid - 1 raises lb
    # maxtrim_lb = maxtrim_ub = 0: minspan t + 2 (maxtrim -2) or t (maxtrim -1)
    ((-2,), (-2,), -2, 0, 0, (-1, -1)),     # fails although the clash moves nothing
    ((-2,), (-2,), -1, 0, 0, (0, 9)),
    ((), (), -2, 0, 0, (0, 9)),             # no clash: no limit is tested
]


@pytest.mark.parametrize("cls", [_bvh.SphereBVH_double, _bvh.SphereBVH_float])
@pytest.mark.parametrize("clash, extra, maxtrim, lb, ub, expect", TRIM_TABLE)
def test_trimming_limit_table(cls, clash, extra, maxtrim, lb, ub, expect):
    b1, b2 = line(clash, extra, cls)
    got = _bvh.bvh_isect_range_single(b1, b2, I4, I4, 0.5, maxtrim, lb, ub)
    assert got == expect
    lbs, ubs = _bvh.bvh_isect_range(b1, b2, np.stack([I4, I4]), I4, 0.5, maxtrim, lb, ub)
    assert lbs.dtype == ubs.dtype == np.int32
    assert lbs.tolist() == [expect[0]] * 2 and ubs.tolist() == [expect[1]] * 2


def test_trimming_defaults_and_modulus():
    b1, b2 = line((2, 7))
    assert _bvh.bvh_isect_range_single(b1, b2, I4, I4, 0.5) == (3, 6)
    assert _bvh.bvh_isect_range_single(b1, b2, I4, I4, 0.05) == (0, 9)
    assert _bvh.bvh_isect_range_single(
        bvh2=b2, mindist=0.5, nasym1=-1, pos2=I4, bvh1=b1, pos1=I4, maxtrim_ub=-1) == (3, 6)
    # Remainders: ids 10..19 under nasym1 10 give t = 9 and m = id - 10.
    ids = np.arange(10, 20, dtype=np.int32)
    c1 = np.zeros((10, 3))
    c1[:, 0] = np.arange(10)
    b1 = _bvh.SphereBVH_double(c1, ids=ids)
    b2 = _bvh.SphereBVH_double(np.array([[3.0, 0.1, 0.0]]))  # beside id 13
    assert _bvh.bvh_isect_range_single(b1, b2, I4, I4, 0.5, nasym1=10) == (4, 9)
    assert _bvh.bvh_isect_range_single(b1, b2, I4, I4, 0.5) == (0, 12)  # default 20: t 19, mid 9
    assert _bvh.bvh_isect_range_single(b1, b2, I4, I4, 0.5, nasym1=-9) == (0, 12)
    empty = _bvh.SphereBVH_double(np.zeros((0, 3)))
    assert _bvh.bvh_isect_range_single(empty, b2, I4, I4, 0.5) == (0, 0)
    hundred = _bvh.SphereBVH_double(np.arange(300.0).reshape(100, 3))
    assert _bvh.bvh_isect_range_single(hundred, b2, I4, I4, 0.5) == (0, 99)


@pytest.mark.parametrize("func", ["bvh_isect_range_single", "bvh_isect_range"])
@pytest.mark.parametrize("ids, kw, message", [
    (None, dict(nasym1=0), "nasym1 must not be 0: it is a modulus of object ids"),
    ([0, INT_MAX], {}, "nasym1 defaults to 1 + the largest object id, which does not fit int32; give it explicitly"),
    (None, dict(maxtrim_lb=INT_MAX, maxtrim_ub=INT_MAX),
     "trimming limit minspan = -4294967285 does not fit int32; check maxtrim, maxtrim_lb, maxtrim_ub and nasym1"),
    (None, dict(maxtrim=-2**31, maxtrim_lb=0, maxtrim_ub=0),
     "trimming limit minspan = 2147483657 does not fit int32; check maxtrim, maxtrim_lb, maxtrim_ub and nasym1"),
    (None, dict(maxtrim=-2**31, maxtrim_lb=-1, maxtrim_ub=0),
     "trimming limit minspan = 2147483657 does not fit int32; check maxtrim, maxtrim_lb, maxtrim_ub and nasym1"),
    (None, dict(maxtrim=-2, maxtrim_lb=0, maxtrim_ub=0, nasym1=INT_MAX),
     "trimming limit minspan = 2147483648 does not fit int32; check maxtrim, maxtrim_lb, maxtrim_ub and nasym1"),
])
def test_trimming_refusals(func, ids, kw, message):
    b1, b2 = line((2, 7))
    if ids is not None:
        b1 = _bvh.SphereBVH_double(np.zeros((len(ids), 3)), ids=np.array(ids, np.int32))
    with pytest.raises(RuntimeError) as e:
        getattr(_bvh, func)(b1, b2, I4, I4, 0.5, **kw)
    assert str(e.value) == message


@pytest.mark.parametrize("kw, expect", [
    (dict(nasym1=INT_MAX), (1, 2147483646)),  # t = 2147483646, both remainders 0 < mid
    (dict(nasym1=INT_MAX, maxtrim_lb=INT_MAX, maxtrim_ub=INT_MAX), (1, 2147483646)),  # minspan -2**31
    (dict(nasym1=INT_MAX, maxtrim_lb=0), (-1, -1)),  # lb 1 > lb_max 0
])
def test_trimming_extreme_values_that_fit(kw, expect):
    # bvh1 ids 0 and 2147483647 (remainders 0 and 0 under INT_MAX), both clash.
    b1 = _bvh.SphereBVH_double(np.zeros((2, 3)), ids=np.array([0, INT_MAX], np.int32))
    b2 = _bvh.SphereBVH_double(np.zeros((1, 3)))
    assert _bvh.bvh_isect_range_single(b1, b2, I4, I4, 0.5, **kw) == expect


def trim_limits(t, L, U, M):
    """(mid, lb_max, ub_min, minspan) of the trimming table."""
    if L >= 0 and U >= 0:
        M = L + U if M == -1 else M
        return int(((t - U) + L) / 2), L, t - U, t - M
    if U >= 0:
        return 0, t, t - U, t - (U if M == -1 else M)
    if L >= 0:
        return t, L, 0, t - (L if M == -1 else M)
    return t // 2, t, 0, (-1 if M < 0 else t - M)


@pytest.mark.parametrize("cls, dtype", CLASSES)
def test_trimming_closed_form_on_random_clouds(clouds, cls, dtype):
    """With lb <= mid <= ub + 1 and limits kept at the start (and default moduli,
    so no node range crosses a block), the result is the window W of the
    clashes, whatever the visiting order."""
    b1, b2 = trees(clouds, cls)
    p1, p2 = clouds["p1"].astype(dtype), clouds["p2"].astype(dtype)
    t = int(clouds["ids1"].max())
    d = 0.7
    clashes = [np.unique(clash_pairs(b1, b2, p1[i], p2[i], d)[:, 0]) for i in range(len(p1))]
    assert sum(len(c) > 0 for c in clashes) > 6
    rng = np.random.default_rng(4)
    outcomes = set()
    settings = [(-1, -1, -1)] + [tuple(int(v) if rng.random() < 0.7 else -1 for v in rng.integers(0, t, 3))
                                 for _ in range(60)]
    for M, L, U in settings:
        mid, lb_max, ub_min, minspan = trim_limits(t, L, U, M)
        if not (0 <= mid <= t + 1 and ub_min <= t and lb_max >= 0 and minspan <= t):
            continue
        lbs, ubs = _bvh.bvh_isect_range(b1, b2, p1, p2, d, M, L, U)
        for i, c in enumerate(clashes):
            lo = max([0] + [m + 1 for m in c if m < mid])
            hi = min([t] + [m - 1 for m in c if m >= mid])
            ok = len(c) == 0 or (hi >= ub_min and lo <= lb_max and hi - lo >= minspan)
            want = (lo, hi) if ok else (-1, -1)
            assert (lbs[i], ubs[i]) == want, (M, L, U, i)
            assert _bvh.bvh_isect_range_single(b1, b2, p1[i], p2[i], d, M, L, U) == want
            outcomes.add("fail" if want == (-1, -1) else "kept" if want == (0, t) else "trimmed")
    assert {"fail", "trimmed"} <= outcomes


@pytest.mark.parametrize("cls, dtype", CLASSES)
def test_isect_range_broadcasts_like_single(clouds, cls, dtype):
    b1, b2 = trees(clouds, cls)
    p1, p2 = clouds["p1"].astype(dtype), clouds["p2"][:1].astype(dtype)
    for args in [(), (5, 3, 40), (-1, 60, -1, 350), (30, -1, 100, 1000)]:
        lbs, ubs = _bvh.bvh_isect_range(b1, b2, p1, p2, 0.7, *args)
        single = [_bvh.bvh_isect_range_single(b1, b2, p, p2[0], 0.7, *args) for p in p1]
        assert list(zip(lbs.tolist(), ubs.tolist())) == single
        flipped = _bvh.bvh_isect_range(b1, b2, p2, p1, 0.7, *args)
        assert flipped[0].shape == (len(p1),)
    for q1, q2 in [(p1[:0], p2), (p2, p1[:0]), (p1[:0], p1[:0])]:
        lbs, ubs = _bvh.bvh_isect_range(b1, b2, q1, q2, 0.7)
        assert lbs.shape == ubs.shape == (0,)
    with pytest.raises(RuntimeError, match="^pos1 and pos2 must have same length$"):
        _bvh.bvh_isect_range(b1, b2, p1[:2], p1[:3], 0.7)
    with pytest.raises(RuntimeError, match=r"^3D array must be shape \(N,4,4\)$"):
        _bvh.bvh_isect_range(b1, b2, np.zeros((2, 4)).reshape(8), np.zeros((3, 4)), 0.7)


# --- naive_bvh_isect_range ----------------------------------------------------------


def test_naive_isect_range_against_bvh(clouds):
    b1, b2 = trees(clouds, _bvh.SphereBVH_double)
    for i in range(len(clouds["p1"])):
        p1, p2 = clouds["p1"][i], clouds["p2"][i]
        assert _bvh.naive_bvh_isect_range(b1, b2, p1, p2, 0.7) == _bvh.bvh_isect_range_single(b1, b2, p1, p2, 0.7)


def test_naive_isect_range_cases():
    b1, b2 = line((3, 4))  # u = 9, split 4: 3 raises lb to 4, 4 lowers ub to 3
    assert _bvh.naive_bvh_isect_range(b1, b2, I4, I4, 0.5) == (4, 3)
    b1, b2 = line((-6,), extra=(-6,))  # a negative id never moves lb
    assert _bvh.naive_bvh_isect_range(b1, b2, I4, I4, 0.5) == (0, 9)
    _, b2 = line((0, 1))
    two = _bvh.SphereBVH_double(np.array([[0.0, 0, 0], [1.0, 0, 0]]))  # u = 1, split 0
    assert _bvh.naive_bvh_isect_range(two, b2, I4, I4, 0.5) == (0, -1)  # no limit: ub falls below 0
    assert _bvh.bvh_isect_range_single(two, b2, I4, I4, 0.5) == (-1, -1)  # ub_min 0 holds there
    empty = _bvh.SphereBVH_double(np.zeros((0, 3)))
    assert _bvh.naive_bvh_isect_range(empty, b2, I4, I4, 0.5) == (0, 0)
    assert _bvh.naive_bvh_isect_range(b1, empty, I4, I4, 0.5) == (0, 9)
    f1 = _bvh.SphereBVH_float(np.zeros((2, 3)))
    with pytest.raises(TypeError):
        _bvh.naive_bvh_isect_range(f1, f1, I4, I4, 0.5)
