"""Pair counting against brute force, the intersection test and the count rules
(malformed pose arrays: test_pose_arrays.py)."""

import numpy as np
import pytest
from scipy.spatial.distance import cdist

import _bvh
from helpers import CLASS_OF, apply_pose, ball_cloud, random_poses


@pytest.fixture
def scene(dtype):
    rng = np.random.default_rng(77)
    c1 = ball_cloud(rng, 300, radius=6.0, dtype=dtype)
    c2 = ball_cloud(rng, 200, radius=5.0, dtype=dtype)
    pos1 = random_poses(rng, 30, translation=5.0, dtype=dtype)
    pos2 = random_poses(rng, 30, translation=5.0, dtype=dtype)
    return c1, c2, CLASS_OF[dtype](c1), CLASS_OF[dtype](c2), pos1, pos2


@pytest.mark.parametrize("maxdist", [0.5, 1.5, 4.0])
def test_counts_match_brute_force(scene, dtype, maxdist):
    c1, c2, b1, b2, pos1, pos2 = scene
    eps = 1e-4 if dtype == np.float32 else 1e-9
    counts = _bvh.bvh_count_pairs_vec(b1, b2, pos1, pos2, maxdist)
    for k, (p1, p2) in enumerate(zip(pos1, pos2)):
        d = cdist(apply_pose(p1, c1), apply_pose(p2, c2))
        n = _bvh.bvh_count_pairs(b1, b2, p1, p2, maxdist)
        # Pairs within rounding of the limit may fall either way.
        assert np.count_nonzero(d < maxdist - eps) <= n <= np.count_nonzero(d < maxdist + eps)
        assert counts[k] == n
        assert (n > 0) == _bvh.bvh_isect(b1, b2, p1, p2, maxdist)


def test_vec_broadcasting_and_result_type(scene):
    _, _, b1, b2, pos1, pos2 = scene
    single = [_bvh.bvh_count_pairs(b1, b2, p1, pos2[0], 2.0) for p1 in pos1[:3]]
    for a, b in [(pos1[:3], pos2[:1]), (pos1[:3], pos2[0])]:
        got = _bvh.bvh_count_pairs_vec(b1, b2, a, b, 2.0)
        assert got.dtype == np.int32 and got.shape == (3,)
        assert list(got) == single
    flipped = _bvh.bvh_count_pairs_vec(b1, b2, pos2[:1], pos1[:3], 2.0)
    assert list(flipped) == [_bvh.bvh_count_pairs(b1, b2, pos2[0], p, 2.0) for p in pos1[:3]]
    one = _bvh.bvh_count_pairs_vec(b1, b2, pos1[4], pos2[4], 2.0)
    assert list(one) == [_bvh.bvh_count_pairs(b1, b2, pos1[4], pos2[4], 2.0)]


def test_count_rules(scene):
    _, _, b1, b2, pos1, pos2 = scene
    with pytest.raises(RuntimeError, match="^pos1 and pos2 must have same length$"):
        _bvh.bvh_count_pairs_vec(b1, b2, pos1[:2], pos2[:3], 1.0)
    for a, b in [(pos1[:0], pos2[:0]), (pos1[:0], pos2[:1]), (pos1[:1], pos2[:0])]:
        got = _bvh.bvh_count_pairs_vec(b1, b2, a, b, 1.0)
        assert got.shape == (0,) and got.dtype == np.int32


def test_edge_counts(dtype):
    cls = CLASS_OF[dtype]
    rng = np.random.default_rng(5)
    cloud = ball_cloud(rng, 120, radius=3.0, dtype=dtype)
    b = cls(cloud)
    eye = np.eye(4, dtype=dtype)
    empty = cls(np.zeros((0, 3), dtype))
    assert _bvh.bvh_count_pairs(b, empty, eye, eye, 100.0) == 0
    assert _bvh.bvh_count_pairs(empty, b, eye, eye, 100.0) == 0
    assert list(_bvh.bvh_count_pairs_vec(empty, b, np.stack([eye, eye]), eye, 100.0)) == [0, 0]
    assert _bvh.bvh_count_pairs(b, b, eye, eye, 0.0) == 0
    # Against itself at the identity: every object with itself, other pairs twice.
    n = _bvh.bvh_count_pairs(b, b, eye, eye, 0.5)
    assert n >= len(cloud) and (n - len(cloud)) % 2 == 0
    assert n == np.count_nonzero(cdist(cloud, cloud) < 0.5)
    # Everything well within maxdist under a rigid pose: every pair counts.
    pose = random_poses(rng, 1, translation=1.0, dtype=dtype)[0]
    assert _bvh.bvh_count_pairs(b, b, eye, pose, 20.0) == len(cloud) ** 2
    # A negative maxdist reaches the traversal with its positive square: with one
    # object on each side no sphere test runs, so the square alone decides.
    p, q = cls(np.zeros((1, 3), dtype)), cls(np.array([[0.5, 0, 0]], dtype))
    assert _bvh.bvh_count_pairs(p, q, eye, eye, -1.0) == 1
