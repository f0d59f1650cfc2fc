"""Minimum distance and intersection queries against the brute-force references."""

import numpy as np
import pytest

import _bvh
from helpers import CLASS_OF, apply_pose, ball_cloud, random_poses

RTOL = {np.float32: 1e-5, np.float64: 1e-12}
FAR = {np.float32: float(np.float32(9e9)), np.float64: 9e9}


def build(dtype, coords):
    return CLASS_OF[dtype](np.asarray(coords, dtype=dtype))


@pytest.fixture
def scene(dtype):
    """Two clouds and poses that put them close enough to clash about half the time."""
    rng = np.random.default_rng(1234)
    c1 = ball_cloud(rng, 300, radius=6.0, dtype=dtype)
    c2 = ball_cloud(rng, 250, radius=5.0, dtype=dtype)
    pos1 = random_poses(rng, 40, translation=6.0, dtype=dtype)
    pos2 = random_poses(rng, 40, translation=6.0, dtype=dtype)
    pos2[:, :3, 3] += pos1[:, :3, 3] + rng.normal(size=(40, 3)).astype(dtype) * 4
    return c1, c2, build(dtype, c1), build(dtype, c2), pos1, pos2


def pair_distance(c1, c2, p1, p2, i, j):
    return np.linalg.norm(apply_pose(p1, c1[i : i + 1]) - apply_pose(p2, c2[j : j + 1]))


# --- agreement with the references -------------------------------------------


def test_min_dist_matches_naive_and_ids_name_the_closest_pair(scene, dtype):
    c1, c2, b1, b2, pos1, pos2 = scene
    rtol = RTOL[dtype]
    for p1, p2 in zip(pos1, pos2):
        d, i, j = _bvh.bvh_min_dist(b1, b2, p1, p2)
        assert d == pytest.approx(_bvh.naive_min_dist(b1, b2, p1, p2), rel=rtol, abs=rtol)
        assert pair_distance(c1, c2, p1, p2, i, j) == pytest.approx(d, rel=10 * rtol, abs=10 * rtol)


@pytest.mark.parametrize("mindist", [0.3, 1.0, 2.5])
def test_isect_matches_naive(scene, mindist):
    _, _, b1, b2, pos1, pos2 = scene
    got = [_bvh.bvh_isect(b1, b2, p1, p2, mindist) for p1, p2 in zip(pos1, pos2)]
    want = [_bvh.naive_isect(b1, b2, p1, p2, mindist) for p1, p2 in zip(pos1, pos2)]
    assert got == want
    assert 0 < sum(got) < len(got)  # the scene has both answers


def test_vec_forms_equal_single_pose_forms(scene):
    _, _, b1, b2, pos1, pos2 = scene
    dist, id1, id2 = _bvh.bvh_min_dist_vec(b1, b2, pos1, pos2)
    assert dist.dtype == pos1.dtype and id1.dtype == np.int32 and dist.shape == id2.shape == (len(pos1),)
    for k, (p1, p2) in enumerate(zip(pos1, pos2)):
        assert (dist[k], id1[k], id2[k]) == _bvh.bvh_min_dist(b1, b2, p1, p2)

    hit = _bvh.bvh_isect_vec(b1, b2, pos1, pos2, 1.0)
    assert hit.dtype == np.bool_ and hit.shape == (len(pos1),)
    assert list(hit) == [_bvh.bvh_isect(b1, b2, p1, p2, 1.0) for p1, p2 in zip(pos1, pos2)]
    # Broadcasting a single pose, given as (4, 4) or as (1, 4, 4).
    for single in (pos2[3], pos2[3:4]):
        hit = _bvh.bvh_isect_vec(b1, b2, pos1, single, 1.0)
        assert list(hit) == [_bvh.bvh_isect(b1, b2, p1, pos2[3], 1.0) for p1 in pos1]
        hit = _bvh.bvh_isect_vec(b1, b2, single, pos1, 1.0)
        assert list(hit) == [_bvh.bvh_isect(b1, b2, pos2[3], p1, 1.0) for p1 in pos1]
    d1, i1, j1 = _bvh.bvh_min_dist_vec(b1, b2, pos1[5], pos2[5])
    assert (d1[0], i1[0], j1[0]) == _bvh.bvh_min_dist(b1, b2, pos1[5], pos2[5])


def test_fixed_forms_equal_identity_poses(scene, dtype):
    _, _, b1, b2, _, _ = scene
    eye = np.eye(4, dtype=dtype)
    assert _bvh.bvh_min_dist_fixed(b1, b2) == _bvh.bvh_min_dist(b1, b2, eye, eye)
    assert _bvh.naive_min_dist_fixed(b1, b2) == _bvh.naive_min_dist(b1, b2, eye, eye)
    for mindist in (0.05, 0.5):
        assert _bvh.bvh_isect_fixed(b1, b2, mindist) == _bvh.bvh_isect(b1, b2, eye, eye, mindist)
        assert _bvh.naive_isect_fixed(b1, b2, mindist) == _bvh.naive_isect(b1, b2, eye, eye, mindist)


def test_row_three_of_poses_is_not_read(scene):
    _, _, b1, b2, pos1, pos2 = scene
    q1, q2 = pos1.copy(), pos2.copy()
    q1[:, 3] = [1, 2, 3, 4]
    q2[:, 3] = [4, 3, 2, 1]
    for f in (_bvh.bvh_min_dist_vec, _bvh.bvh_isect_vec):
        args = () if f is _bvh.bvh_min_dist_vec else (1.0,)
        for a, b in zip(f(b1, b2, pos1, pos2, *args), f(b1, b2, q1, q2, *args)):
            np.testing.assert_array_equal(a, b)
    assert _bvh.naive_isect(b1, b2, q1[0], q2[0], 1.0) == _bvh.naive_isect(b1, b2, pos1[0], pos2[0], 1.0)


def test_double_hierarchies_convert_float32_poses(scene, dtype):
    _, _, b1, b2, pos1, pos2 = scene
    other = np.float32 if dtype == np.float64 else np.float64
    dist, _, _ = _bvh.bvh_min_dist_vec(b1, b2, pos1.astype(other), pos2.astype(other))
    assert dist.dtype == dtype


# --- edge cases --------------------------------------------------------------


@pytest.mark.parametrize("n1,n2", [(0, 5), (5, 0), (0, 0)])
def test_empty_hierarchies(dtype, n1, n2):
    rng = np.random.default_rng(0)
    b1 = build(dtype, ball_cloud(rng, n1, 2.0))
    b2 = build(dtype, ball_cloud(rng, n2, 2.0))
    eye = np.eye(4, dtype=dtype)
    top = float(np.finfo(dtype).max)
    assert _bvh.bvh_min_dist(b1, b2, eye, eye) == (top, -1, -1)
    assert _bvh.bvh_min_dist_fixed(b1, b2) == (top, -1, -1)
    assert _bvh.naive_min_dist(b1, b2, eye, eye) == float(np.sqrt(dtype(9e9)))
    assert not _bvh.bvh_isect(b1, b2, eye, eye, 100.0)
    assert not _bvh.naive_isect(b1, b2, eye, eye, 100.0)
    assert not _bvh.bvh_isect_vec(b1, b2, np.stack([eye, eye]), eye, 100.0).any()


def test_pairs_beyond_9e9_keep_no_ids(dtype):
    b1 = build(dtype, [[0, 0, 0], [1, 0, 0], [0, 2, 0]])
    b2 = build(dtype, [[0, 0, 0], [0, 0, 1]])
    eye = np.eye(4, dtype=dtype)
    far = eye.copy()
    far[0, 3] = 2e10
    d, i, j = _bvh.bvh_min_dist(b1, b2, eye, far)
    assert (i, j) == (-1, -1)
    assert d == pytest.approx(2e10 - 1, rel=1e-6)
    assert _bvh.naive_min_dist(b1, b2, eye, far) == float(np.sqrt(dtype(9e9)))


def test_limits_and_coinciding_objects(dtype):
    b1 = build(dtype, [[0, 0, 0], [0, 4, 0]])
    b2 = build(dtype, [[3, 0, 0], [0, 4, 5]])
    eye = np.eye(4, dtype=dtype)
    # Squared distances 9, 41, 25, 25: a distance equal to the limit fails.
    for mindist, want in [(0.0, False), (3.0, False), (3.001, True)]:
        for f in (_bvh.bvh_isect, _bvh.naive_isect):
            assert f(b1, b2, eye, eye, mindist) is want
        assert _bvh.bvh_isect_fixed(b1, b2, mindist) is want
        assert _bvh.naive_isect_fixed(b1, b2, mindist) is want
    assert _bvh.bvh_min_dist_fixed(b1, b2) == (3.0, 0, 0)
    assert not _bvh.bvh_isect_fixed(b1, b1, 0.0)
    assert _bvh.bvh_isect_fixed(b1, b1, 1e-6)
    assert _bvh.bvh_min_dist_fixed(b1, b1)[0] == 0.0


def test_naive_isect_root_pretest(dtype):
    one = build(dtype, [[0, 0, 0]])
    pair = build(dtype, [[0, 0, 0.5], [0, 0, -0.5]])
    eye = np.eye(4, dtype=dtype)
    # One object on either side: no pre-test, the pair test decides.
    assert _bvh.naive_isect(one, pair, eye, eye, 0.6)
    assert _bvh.naive_isect(pair, one, eye, eye, 0.6)
    # Root spheres grown by mindist that do not touch answer false at once.
    shifted = eye.copy()
    shifted[1, 3] = 10.0
    assert not _bvh.naive_isect(pair, pair, eye, shifted, 1.0)
    assert _bvh.naive_isect(pair, pair, eye, shifted, 10.5)


def test_singular_pose_does_not_crash(dtype):
    b = build(dtype, ball_cloud(np.random.default_rng(2), 30, 3.0))
    eye = np.eye(4, dtype=dtype)
    zero = np.zeros((4, 4), dtype=dtype)
    assert _bvh.bvh_isect(b, b, zero, eye, 1.0) is False
    d, i, j = _bvh.bvh_min_dist(b, b, zero, eye)
    assert (d, i, j) == (float(np.finfo(dtype).max), -1, -1)


# --- pose arrays and count rules ---------------------------------------------


def test_count_rules(scene, dtype):
    _, _, b1, b2, pos1, _ = scene
    three, one = pos1[:3], pos1[:1]
    with pytest.raises(RuntimeError, match="^pos1 and pos2 must have same length$"):
        _bvh.bvh_min_dist_vec(b1, b2, three, one)
    assert len(_bvh.bvh_min_dist_vec(b1, b2, three[:0], three[:0])[0]) == 0
    for a, b, n in [(three, one, 3), (one, three, 3), (one, one, 1), (three[:0], one, 0), (one, three[:0], 0)]:
        assert _bvh.bvh_isect_vec(b1, b2, a, b, 1.0).shape == (n,)
    with pytest.raises(RuntimeError, match="^pos1 and pos2 must have same length$"):
        _bvh.bvh_isect_vec(b1, b2, pos1[:2], three, 1.0)


def test_zero_size_pose_arrays_give_empty_results(scene, dtype):
    _, _, b1, b2, _, _ = scene
    empty = np.zeros((0, 4, 4), dtype)
    dist, id1, id2 = _bvh.bvh_min_dist_vec(b1, b2, empty, empty)
    assert dist.shape == id1.shape == id2.shape == (0,)
    assert _bvh.bvh_isect_vec(b1, b2, empty, np.eye(4, dtype=dtype), 1.0).shape == (0,)


# --- registration ------------------------------------------------------------

H = {"f": "_bvh.SphereBVH_float", "d": "_bvh.SphereBVH_double"}
M = {"f": "numpy.ndarray[numpy.float32[4, 4]]", "d": "numpy.ndarray[numpy.float64[4, 4]]"}
A = {"f": "numpy.ndarray[numpy.float32]", "d": "numpy.ndarray[numpy.float64]"}


def signature(name, t, kinds, ret, names=None):
    types = {"H": H[t], "M": M[t], "A": A[t], "S": "float"}
    names = names or [f"arg{k}" for k in range(len(kinds))]
    return f"{name}({', '.join(f'{a}: {types[k]}' for a, k in zip(names, kinds))}) -> {ret}"


N4 = ["bvh1", "bvh2", "pos1", "pos2"]
N5 = N4 + ["mindist"]
REGISTRATION = [
    ("bvh_min_dist", "df", "HHMM", "tuple", N4, "min pair distance"),
    ("bvh_min_dist_vec", "df", "HHAA", "tuple", N4, "min pair distance"),
    ("bvh_min_dist_fixed", "df", "HH", "tuple", None, None),
    ("naive_min_dist", "fd", "HHMM", "float", None, None),
    ("naive_min_dist_fixed", "fd", "HH", "float", None, None),
    ("bvh_isect", "fd", "HHMMS", "bool", N5, "intersction test"),
    ("bvh_isect_vec", "fd", "HHAAS", "numpy.ndarray[bool[m, 1]]", N5, "intersction test"),
    ("bvh_isect_fixed", "fd", "HHS", "bool", None, None),
    ("naive_isect", "fd", "HHMMS", "bool", None, None),
    ("naive_isect_fixed", "fd", "HHS", "bool", None, None),
    ("bvh_count_pairs", "fd", "HHMMS", "int", None, None),
    ("bvh_count_pairs_vec", "fd", "HHAAS", "numpy.ndarray[numpy.int32[m, 1]]", None, None),
]


@pytest.mark.parametrize("name,order,kinds,ret,names,doc", REGISTRATION, ids=[r[0] for r in REGISTRATION])
def test_overloads_in_registration_order(name, order, kinds, ret, names, doc):
    lines = getattr(_bvh, name).__doc__.splitlines()
    heads = [line.split(". ", 1)[1] for line in lines if line[:1].isdigit()]
    assert heads == [signature(name, t, kinds, ret, names) for t in order]
    rest = [line for line in lines[1:] if line and not line[:1].isdigit() and line != "Overloaded function."]
    assert rest == ([doc] * len(order) if doc else [])
