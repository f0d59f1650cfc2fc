"""Pair collection: bvh_collect_pairs, bvh_collect_pairs_vec,
bvh_collect_pairs_range_vec and naive_collect_pairs."""

import numpy as np
import pytest

import _bvh
import helpers
from helpers import CLASS_OF, assert_threads_give_serial_answers

I4 = np.eye(4)


def pair_set(rows):
    return {(int(a), int(b)) for a, b in np.asarray(rows).reshape(-1, 2)}


def naive_pairs(b1, b2, p1, p2, d):
    out = np.zeros((len(b1) * len(b2), 2), np.int32)
    n = _bvh.naive_collect_pairs(b1, b2, p1, p2, d, out)
    return out[:n]


def near_limit(pairs, c1, c2, ids1, ids2, p1, p2, d):
    """Pairs of (id1, id2) whose distance in float64 is within rounding of d."""
    at1 = dict(zip(ids1, helpers.apply_pose(p1, c1), strict=True))
    at2 = dict(zip(ids2, helpers.apply_pose(p2, c2), strict=True))
    return all(abs(np.linalg.norm(at1[a] - at2[b]) - d) < 1e-4 * max(d, 1) for a, b in pairs)


@pytest.fixture(scope="module")
def scene():
    """Two clouds with distinct shuffled non-negative ids, hierarchies of both
    types, and poses placing the second cloud across the first."""
    rng = np.random.default_rng(42)
    c1 = helpers.ball_cloud(rng, 400, 6.0)
    c2 = helpers.ball_cloud(rng, 300, 6.0)
    ids1 = rng.permutation(1000)[:400].astype(np.int32)
    ids2 = rng.permutation(700)[:300].astype(np.int32)
    trees = {t: (cls(c1.astype(t), ids=ids1), cls(c2.astype(t), ids=ids2)) for t, cls in CLASS_OF.items()}
    pos1 = helpers.random_poses(rng, 6, 3.0)
    pos2 = helpers.random_poses(rng, 6, 3.0)
    return dict(c1=c1, c2=c2, ids1=ids1, ids2=ids2, trees=trees, pos1=pos1, pos2=pos2)


# --- bvh_collect_pairs_vec ---------------------------------------------------


@pytest.mark.parametrize("tree_t", [np.float32, np.float64])
@pytest.mark.parametrize("pose_t", [np.float32, np.float64])
def test_vec_against_naive_count_and_single(scene, tree_t, pose_t):
    b1, b2 = scene["trees"][tree_t]
    p1, p2 = scene["pos1"].astype(pose_t), scene["pos2"].astype(pose_t)
    d = 1.1
    pairs, ranges = _bvh.bvh_collect_pairs_vec(b1, b2, p1, p2, d)
    assert pairs.dtype == ranges.dtype == np.int32
    assert pairs.flags.c_contiguous and pairs.shape[1] == 2 and ranges.shape == (6, 2)
    assert ranges[0, 0] == 0 and ranges[-1, 1] == len(pairs)
    assert np.array_equal(ranges[1:, 0], ranges[:-1, 1])
    same_type = tree_t == pose_t
    if same_type:
        assert np.array_equal(ranges[:, 1] - ranges[:, 0], _bvh.bvh_count_pairs_vec(b1, b2, p1, p2, d))
    total = 0
    for i in range(6):
        got = pairs[ranges[i, 0]:ranges[i, 1]]
        q1, q2 = p1[i].astype(tree_t), p2[i].astype(tree_t)
        ref = pair_set(naive_pairs(b1, b2, q1, q2, d))
        total += len(ref)
        if same_type:
            assert pair_set(got) == ref
            assert len(pair_set(got)) == len(got)
            # The same rows in the same order as the single-pose function.
            out = np.full((len(got) + 3, 2), -9, np.int32)
            view, overflow = _bvh.bvh_collect_pairs(b1, b2, q1, q2, d, out)
            assert not overflow and np.array_equal(view, got)
        else:
            # Poses of another precision move pairs only across the limit.
            diff = pair_set(got) ^ ref
            assert len(diff) <= 3
            assert near_limit(diff, scene["c1"], scene["c2"], scene["ids1"], scene["ids2"], p1[i], p2[i], d)
    assert total > 200


def test_vec_broadcasting(scene):
    b1, b2 = scene["trees"][np.float64]
    p1, p2 = scene["pos1"][:3], scene["pos2"][:1]
    pairs, ranges = _bvh.bvh_collect_pairs_vec(b1, b2, p1, p2, 1.1)
    for i in range(3):
        one, r = _bvh.bvh_collect_pairs_vec(b1, b2, p1[i], p2[0], 1.1)
        assert np.array_equal(pairs[ranges[i, 0]:ranges[i, 1]], one)
    flipped, franges = _bvh.bvh_collect_pairs_vec(b1, b2, p2, p1, 1.1)
    assert franges.shape == (3, 2)
    for p, q in [(p1[:0], p2), (p2, p1[:0]), (p1[:0], p1[:0])]:
        pairs, ranges = _bvh.bvh_collect_pairs_vec(b1, b2, p, q, 1.1)
        assert pairs.shape == (0, 2) and ranges.shape == (0, 2)
    with pytest.raises(RuntimeError, match="^pos1 and pos2 must have same len$"):
        _bvh.bvh_collect_pairs_vec(b1, b2, p1[:2], p1, 1.1)


# Poses whose float32 rounding hides a 2.0 offset between the two objects: a
# transform formed in float64 keeps it (no pair within 1.0), one formed from
# float32 poses loses it (one pair). This shows which overload ran.
FAR = 1e8 + 2.0


def offset_poses(kind):
    p1 = np.eye(4)
    p1[0, 3] = FAR
    p2 = np.eye(4)
    p2[0, 3] = 1e8
    if kind == "list":
        return p1.tolist(), p2.tolist()
    return p1.astype(kind), p2.astype(kind)


@pytest.mark.parametrize("cls, kind, dist, found", [
    (_bvh.SphereBVH_float, np.float64, 1.0, 0),    # float hierarchies, float64 poses
    (_bvh.SphereBVH_float, np.float64, 1, 0),      # an int distance does not choose the row
    (_bvh.SphereBVH_float, np.float32, 1.0, 1),
    (_bvh.SphereBVH_double, np.float64, 1.0, 0),
    (_bvh.SphereBVH_double, np.float64, 1, 0),
    (_bvh.SphereBVH_double, "list", 1.0, 1),
    (_bvh.SphereBVH_double, np.float32, 1.0, 1),
])
def test_vec_overload_selection(cls, kind, dist, found):
    b1, b2 = cls(np.zeros((1, 3))), cls(np.zeros((1, 3)))
    p1, p2 = offset_poses(kind)
    pairs, ranges = _bvh.bvh_collect_pairs_vec(b1, b2, p1, p2, dist)
    assert len(pairs) == found and ranges.tolist() == [[0, found]]
    pairs, ranges = _bvh.bvh_collect_pairs_range_vec(b1, b2, p1, p2, dist)
    assert len(pairs) == found and ranges.tolist() == [[0, found]]


def test_range_vec_window_dtype_does_not_choose_the_row():
    b1, b2 = _bvh.SphereBVH_double(np.zeros((1, 3))), _bvh.SphereBVH_double(np.zeros((1, 3)))
    p1, p2 = offset_poses(np.float64)
    for lb1 in (np.array([0], np.int32), np.array([0], np.int64), [0]):
        pairs, _ = _bvh.bvh_collect_pairs_range_vec(b1, b2, p1, p2, 1.0, lb1)
        assert len(pairs) == 0


# --- bvh_collect_pairs and out -----------------------------------------------


@pytest.fixture(scope="module")
def four_by_four():
    """Two hierarchies of four objects, everything within reach, and the 16
    pairs in visiting order (storage positions mapped to ids)."""
    rng = np.random.default_rng(3)
    b1 = _bvh.SphereBVH_double(rng.random((4, 3)), ids=np.array([10, 11, 12, 13], np.int32))
    b2 = _bvh.SphereBVH_double(rng.random((4, 3)), ids=np.array([20, 21, 22, 23], np.int32))
    s1, s2 = b1.obj_id(), b2.obj_id()
    order = [(2, 2), (2, 3), (3, 2), (3, 3), (2, 0), (2, 1), (3, 0), (3, 1),
             (0, 2), (0, 3), (1, 2), (1, 3), (0, 0), (0, 1), (1, 0), (1, 1)]
    return b1, b2, np.array([(s1[a], s2[b]) for a, b in order], np.int32)


@pytest.mark.parametrize("rows", [0, 1, 5, 15, 16, 20])
def test_collect_pairs_order_and_capacity(four_by_four, rows):
    b1, b2, expect = four_by_four
    out = np.full((rows, 2), -7, np.int32)
    view, overflow = _bvh.bvh_collect_pairs(b1, b2, I4, I4, 10.0, out)
    k = min(rows, 16)
    assert view.shape == (k, 2) and np.array_equal(view, expect[:k])
    assert overflow is (rows < 16)
    assert (out[k:] == -7).all()
    if rows:
        assert np.shares_memory(view, out)
    pairs, _ = _bvh.bvh_collect_pairs_vec(b1, b2, I4, I4, 10.0)
    assert np.array_equal(pairs, expect)


def test_collect_pairs_writes_in_place_and_views_out(scene):
    b1, b2 = scene["trees"][np.float32]
    p1, p2 = scene["pos1"][0].astype(np.float32), scene["pos2"][0].astype(np.float32)
    n = _bvh.bvh_count_pairs(b1, b2, p1, p2, 1.1)
    assert n > 20
    out = np.zeros((n + 10, 2), np.int32)
    view, overflow = _bvh.bvh_collect_pairs(b1, b2, p1, p2, 1.1, out)
    assert not overflow and view.base is out and np.shares_memory(view, out)
    view[0] = (-1, -2)  # the view is the caller's memory
    assert tuple(out[0]) == (-1, -2)
    # A row range of a larger array is a valid out: rows land in the slice.
    big = np.full((n + 20, 2), 5, np.int32)
    view, _ = _bvh.bvh_collect_pairs(b1, b2, p1, p2, 1.1, big[10:])
    assert np.shares_memory(view, big) and (big[:10] == 5).all()
    assert pair_set(big[10:10 + n]) == pair_set(naive_pairs(b1, b2, p1, p2, 1.1))


@pytest.mark.parametrize("make", [
    lambda n: np.zeros((n, 2), np.int64),
    lambda n: np.zeros((n, 2), np.float64),
    lambda n: [[0, 0]] * n,
])
def test_collect_pairs_converted_out_leaves_caller_unchanged(four_by_four, make):
    b1, b2, expect = four_by_four
    out = make(20)
    before = np.array(out).copy()
    view, overflow = _bvh.bvh_collect_pairs(b1, b2, I4, I4, 10.0, out)
    assert view.dtype == np.int32 and np.array_equal(view, expect) and not overflow
    assert np.array_equal(np.array(out), before)
    if isinstance(out, np.ndarray):
        assert not np.shares_memory(view, out)
    n = _bvh.naive_collect_pairs(b1, b2, I4, I4, 10.0, out)
    assert n == 16 and np.array_equal(np.array(out), before)


@pytest.mark.parametrize("func", [_bvh.bvh_collect_pairs, _bvh.naive_collect_pairs])
def test_read_only_out_refused_by_numpy(four_by_four, func):
    b1, b2, _ = four_by_four
    out = np.zeros((20, 2), np.int32)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        func(b1, b2, I4, I4, 10.0, out)
    assert not out.any()


BAD_OUT = [
    (lambda: np.zeros((20, 3), np.int32), "Shape must be (N, 2)"),
    (lambda: np.zeros(40, np.int32), "Shape must be (N, 2)"),
    (lambda: np.zeros((20, 2, 1), np.int32), "Shape must be (N, 2)"),
    (lambda: np.zeros((20, 2), np.int32, order="F"), "out stride is not 2F"),
    (lambda: np.zeros((40, 2), np.int32)[::2], "out stride is not 2F"),
    (lambda: np.zeros((20, 2), np.int32)[:, ::-1], "out stride is not 2F"),
    (lambda: np.zeros((20, 4), np.int32)[:, 1:3], "out stride is not 2F"),
    (lambda: np.zeros((1, 4), np.int32)[:, ::2], "out stride is not 2F"),
]


@pytest.mark.parametrize("make, message", BAD_OUT)
@pytest.mark.parametrize("func", [_bvh.bvh_collect_pairs, _bvh.naive_collect_pairs])
def test_bad_out_refused_before_writing(four_by_four, func, make, message):
    b1, b2, _ = four_by_four
    out = make()
    base = out.base if out.base is not None else out
    with pytest.raises(RuntimeError) as e:
        func(b1, b2, I4, I4, 10.0, out)
    assert str(e.value) == message
    assert not base.any()


def test_keyword_out_refused(four_by_four):
    b1, b2, _ = four_by_four
    with pytest.raises(TypeError):
        _bvh.bvh_collect_pairs(b1, b2, I4, I4, 10.0, out=np.zeros((4, 2), np.int32))


@pytest.mark.parametrize("empty_out", [
    np.zeros((0, 2), np.int32),
    np.zeros((5, 2), np.int32)[5:],
    np.zeros((0, 2), np.int32, order="F"),
])
def test_empty_out_accepted(four_by_four, empty_out):
    b1, b2, _ = four_by_four
    view, overflow = _bvh.bvh_collect_pairs(b1, b2, I4, I4, 10.0, empty_out)
    assert view.shape == (0, 2) and overflow is True
    view, overflow = _bvh.bvh_collect_pairs(b1, b2, I4, I4, 0.0, empty_out)
    assert view.shape == (0, 2) and overflow is False
    assert _bvh.naive_collect_pairs(b1, b2, I4, I4, 10.0, empty_out) == 16


@pytest.mark.parametrize("cls", [_bvh.SphereBVH_float, _bvh.SphereBVH_double])
@pytest.mark.parametrize("n1, n2", [(0, 5), (5, 0), (0, 0)])
def test_hierarchies_without_objects(cls, n1, n2):
    rng = np.random.default_rng(0)
    b1, b2 = cls(rng.random((n1, 3))), cls(rng.random((n2, 3)))
    out = np.full((4, 2), 3, np.int32)
    view, overflow = _bvh.bvh_collect_pairs(b1, b2, I4, I4, 10.0, out)
    assert view.shape == (0, 2) and overflow is False
    assert _bvh.naive_collect_pairs(b1, b2, I4, I4, 10.0, out) == 0
    assert (out == 3).all()
    poses = np.stack([I4, I4])
    for f in (_bvh.bvh_collect_pairs_vec, _bvh.bvh_collect_pairs_range_vec):
        pairs, ranges = f(b1, b2, poses, poses, 10.0)
        assert pairs.shape == (0, 2) and ranges.tolist() == [[0, 0], [0, 0]]


# --- naive_collect_pairs -------------------------------------------------------


def test_naive_order_and_count_beyond_capacity(scene):
    b1, b2 = scene["trees"][np.float64]
    p1, p2 = scene["pos1"][1], scene["pos2"][1]
    full = naive_pairs(b1, b2, p1, p2, 1.1)
    assert len(full) > 20
    # bvh1-major storage order, partners in bvh2's storage order.
    at1 = {int(v): k for k, v in enumerate(b1.obj_id())}
    at2 = {int(v): k for k, v in enumerate(b2.obj_id())}
    keys = [(at1[a], at2[b]) for a, b in full]
    assert keys == sorted(keys)
    out = np.full((7, 2), -1, np.int32)
    assert _bvh.naive_collect_pairs(b1, b2, p1, p2, 1.1, out) == len(full)
    assert np.array_equal(out, full[:7])


def test_naive_root_pretest_and_single_objects():
    rng = np.random.default_rng(1)
    b1 = _bvh.SphereBVH_double(helpers.ball_cloud(rng, 30, 1.0))
    b2 = _bvh.SphereBVH_double(helpers.ball_cloud(rng, 30, 1.0))
    far = np.eye(4)
    far[:3, 3] = (0.0, 0.0, 4.5)  # root spheres (radius about 1) farther than 2 + maxdist apart
    out = np.full((10, 2), 8, np.int32)
    assert _bvh.naive_collect_pairs(b1, b2, I4, far, 2.0, out) == 0
    assert (out == 8).all()
    # The pre-test is taken in the world frame: one pose moving both far away
    # changes nothing.
    moved = helpers.random_poses(rng, 1, 50.0)[0]
    near = _bvh.naive_collect_pairs(b1, b2, I4, I4, 0.5, out)
    assert near > 0 and _bvh.naive_collect_pairs(b1, b2, moved, moved, 0.5, out) == near
    one1 = _bvh.SphereBVH_double(np.array([[0.0, 0.0, 0.0]]), ids=np.array([4], np.int32))
    one2 = _bvh.SphereBVH_double(np.array([[0.5, 0.0, 0.0]]), ids=np.array([9], np.int32))
    assert _bvh.naive_collect_pairs(one1, one2, I4, I4, 0.6, out) == 1
    assert tuple(out[0]) == (4, 9)
    assert _bvh.naive_collect_pairs(one1, one2, I4, I4, 0.5, out) == 0  # strict limit


# --- bvh_collect_pairs_range_vec -----------------------------------------------


@pytest.mark.parametrize("tree_t", [np.float32, np.float64])
def test_range_vec_defaults_equal_vec(scene, tree_t):
    b1, b2 = scene["trees"][tree_t]
    p1, p2 = scene["pos1"].astype(tree_t), scene["pos2"][:1].astype(tree_t)
    want = _bvh.bvh_collect_pairs_vec(b1, b2, p1, p2, 1.3)
    got = _bvh.bvh_collect_pairs_range_vec(b1, b2, p1, p2, 1.3)
    assert all(np.array_equal(a, b) for a, b in zip(got, want, strict=True))
    assert len(want[0]) > 100


def in_window(ids, lo, hi, n):
    m = np.fmod(ids, n)  # truncating remainder, the sign of the id
    return (lo <= m) & (m <= hi)


@pytest.mark.parametrize("tree_t", [np.float32, np.float64])
@pytest.mark.parametrize("nasym1, nasym2", [(-1, -1), (-7, -2147483648), (1000, 700), (2000, 5000)])
def test_range_vec_windows_filter_vec_in_order(scene, tree_t, nasym1, nasym2):
    """Moduli above every id: the result is the plain collection filtered by the
    windows of each pose pair, in the same order."""
    b1, b2 = scene["trees"][tree_t]
    p1, p2 = scene["pos1"].astype(tree_t), scene["pos2"].astype(tree_t)
    rng = np.random.default_rng(nasym1 & 0xff)
    lb1 = rng.integers(-50, 600, 6).astype(np.int32)
    ub1 = (lb1 + rng.integers(-10, 500, 6)).astype(np.int32)
    lb2, ub2 = np.array([100], np.int32), np.array([650], np.int32)
    pairs, ranges = _bvh.bvh_collect_pairs_vec(b1, b2, p1, p2, 1.2)
    got, granges = _bvh.bvh_collect_pairs_range_vec(b1, b2, p1, p2, 1.2, lb1, ub1, nasym1, lb2, ub2, nasym2)
    n1 = nasym1 if nasym1 > 0 else int(scene["ids1"].max()) + 1
    n2 = nasym2 if nasym2 > 0 else int(scene["ids2"].max()) + 1
    start = 0
    for i in range(6):
        rows = pairs[ranges[i, 0]:ranges[i, 1]]
        keep = in_window(rows[:, 0], lb1[i], ub1[i], n1) & in_window(rows[:, 1], lb2[0], ub2[0], n2)
        assert tuple(granges[i]) == (start, start + keep.sum())
        assert np.array_equal(got[granges[i, 0]:granges[i, 1]], rows[keep])
        start += keep.sum()
    assert 0 < len(got) < len(pairs)


# One object against one object (no node test on either side), bvh1 id `id1`.
@pytest.mark.parametrize("id1, nasym1, lb1, ub1, found", [
    (-7, 5, 0, 4, False),       # negative ids have negative remainders
    (-7, 5, -4, 0, True),       # -7 % 5 = -2
    (-10, 10, 0, 0, True),      # -10 % 10 = 0
    (10, 5, -4, 0, True),       # positive multiples of 5 pass [-4, 0]
    (7, 5, -4, 0, False),
    (23, 10, 3, 3, True),       # appended as 23, not 3
    (2147483647, 10, 7, 7, True),
    (-2147483648, 10, -8, -8, True),
    (5, 3, 2, 2, True),
    (5, 3, 3, 7, False),
])
def test_range_vec_remainder_windows(id1, nasym1, lb1, ub1, found):
    b1 = _bvh.SphereBVH_double(np.zeros((1, 3)), ids=np.array([id1], np.int32))
    b2 = _bvh.SphereBVH_double(np.zeros((1, 3)), ids=np.array([4], np.int32))
    pairs, ranges = _bvh.bvh_collect_pairs_range_vec(
        b1, b2, I4, I4, 1.0, np.array([lb1], np.int32), np.array([ub1], np.int32), nasym1)
    assert pairs.tolist() == ([[id1, 4]] if found else [])
    assert ranges.tolist() == [[0, int(found)]]


def test_range_vec_ids_appended_as_they_are():
    # Three objects: node 0 over the first two, the third beside it; against one
    # object every pair is reached without a node test.
    b1 = _bvh.SphereBVH_double(np.array([[0, 0, 0], [0.1, 0, 0], [0.2, 0, 0]]), ids=np.array([3, 13, 23], np.int32))
    b2 = _bvh.SphereBVH_double(np.zeros((1, 3)), ids=np.array([0], np.int32))
    pairs, _ = _bvh.bvh_collect_pairs_range_vec(b1, b2, I4, I4, 1.0, np.array([3], np.int32),
                                                np.array([3], np.int32), 10)
    assert sorted(pairs[:, 0].tolist()) == [3, 13, 23]


@pytest.mark.parametrize("n1, n2, sizes, message", [
    (2, 3, (1, 1, 1, 1), "pos1/pos2 must be broadcastable"),
    (2, 3, (2, 2, 3, 3), "pos1/pos2 must be broadcastable"),
    (3, 3, (2, 1, 1, 1), "pos1/lb1 must be broadcastable"),
    (1, 2, (1, 1, 3, 3), "pos2/lb2 must be broadcastable"),
    (1, 1, (2, 2, 3, 3), "lb1/lb2 must be broadcastable"),
    (1, 1, (2, 3, 1, 1), "lb1/ub1 must be broadcastable"),
    (1, 1, (1, 1, 2, 3), "lb2/ub2 must be broadcastable"),
    # Pass the six checks but mix lengths: refused before any vector is read.
    (1, 1, (3, 1, 1, 5), "lb1 has length 3, must be 1 or the broadcast length 5"),
    (3, 1, (1, 5, 1, 1), "pos1 has length 3, must be 1 or the broadcast length 5"),
    (1, 1, (1, 1, 4, 1), None),
    (1, 3, (0, 1, 1, 1), None),
])
def test_range_vec_size_rules(scene, n1, n2, sizes, message):
    b1, b2 = scene["trees"][np.float64]
    lb1, ub1, lb2, ub2 = (np.zeros(s, np.int32) for s in sizes)
    ub1[:] = ub2[:] = 2000
    args = (b1, b2, scene["pos1"][:n1], scene["pos2"][:n2], 1.0, lb1, ub1, -1, lb2, ub2, -1)
    if message is None:
        pairs, ranges = _bvh.bvh_collect_pairs_range_vec(*args)
        assert len(ranges) == (0 if 0 in sizes else max(n1, n2, *sizes))
        return
    with pytest.raises(RuntimeError) as e:
        _bvh.bvh_collect_pairs_range_vec(*args)
    assert str(e.value) == message


@pytest.mark.parametrize("kw, message", [
    (dict(nasym1=0), "nasym1 must not be 0: it is a modulus of object ids"),
    (dict(nasym2=0), "nasym2 must not be 0: it is a modulus of object ids"),
])
def test_range_vec_zero_modulus_refused(scene, kw, message):
    b1, b2 = scene["trees"][np.float32]
    with pytest.raises(RuntimeError) as e:
        _bvh.bvh_collect_pairs_range_vec(b1, b2, scene["pos1"], scene["pos2"], 1.0, **kw)
    assert str(e.value) == message


@pytest.mark.parametrize("side", [1, 2])
def test_range_vec_default_modulus_beyond_int32_refused(side):
    top = _bvh.SphereBVH_double(np.zeros((2, 3)), ids=np.array([0, 2147483647], np.int32))
    other = _bvh.SphereBVH_double(np.zeros((1, 3)))
    b1, b2 = (top, other) if side == 1 else (other, top)
    with pytest.raises(RuntimeError, match=f"^nasym{side} defaults to 1 \\+ the largest object id, which does not fit"):
        _bvh.bvh_collect_pairs_range_vec(b1, b2, I4, I4, 1.0)
    pairs, _ = _bvh.bvh_collect_pairs_range_vec(b1, b2, I4, I4, 1.0, nasym1=2147483647, nasym2=2147483647)
    assert len(pairs) == 2


# --- threads --------------------------------------------------------------------


def test_concurrent_calls_give_serial_answers(scene):
    """The lock-releasing collection and id-range functions, run from several
    threads at once on shared hierarchies (each thread its own out), give the
    answers of serial calls."""
    b1, b2 = scene["trees"][np.float64]
    rng = np.random.default_rng(9)
    stacks = [(helpers.random_poses(rng, 30, 3.0), helpers.random_poses(rng, 30, 3.0)) for _ in range(4)]

    def run(p1, p2):
        out = np.zeros((5000, 2), np.int32)
        return [
            _bvh.bvh_collect_pairs_vec(b1, b2, p1, p2, 1.0),
            _bvh.bvh_collect_pairs_range_vec(b1, b2, p1, p2, 1.0, np.array([100], np.int32)),
            [_bvh.bvh_collect_pairs(b1, b2, a, b, 1.0, out)[0].copy() for a, b in zip(p1[:8], p2[:8], strict=True)],
            _bvh.bvh_isect_fixed_range_vec(b1, b2, p1, p2, 1.0),
            _bvh.bvh_isect_range(b1, b2, p1, p2, 1.0),
            [_bvh.bvh_isect_range_single(b1, b2, a, b, 1.0) for a, b in zip(p1[:8], p2[:8], strict=True)],
        ]

    assert_threads_give_serial_answers(lambda s: run(*s), stacks, threads=4, rounds=3)
