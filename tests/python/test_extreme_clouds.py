"""Hierarchies over clouds where rounding or overflow decides the containment
tests of the construction: far outliers, points whose squared distances
overflow, coordinates near the top of the range. Each must build quickly, every
node sphere must enclose its finite objects, and the queries must agree with
brute force."""

import math

import numpy as np
import pytest

import _bvh
from helpers import assert_pair_queries_match_naive

CLS = {np.float32: _bvh.SphereBVH_float, np.float64: _bvh.SphereBVH_double}
DTYPES = [pytest.param(np.float32, id="float"), pytest.param(np.float64, id="double")]
# Beyond these, squared coordinate differences overflow.
HUGE = {np.float32: 1e20, np.float64: 1e155}


def node_runs(child, n):
    """(first, last) object positions below every node, from the child table."""
    first = np.empty(n, np.int64)
    last = np.empty(n, np.int64)
    for k in range(n):
        lo, hi = [], []
        for c in child[2 * k:2 * k + 2]:
            if c < n:
                lo.append(first[c])
                hi.append(last[c])
            else:
                lo.append(c - n)
                hi.append(c - n + 1)
        first[k], last[k] = min(lo), max(hi)
    return first, last


def assert_spheres_enclose(b):
    child, spheres, _, coords, _ = b.__getstate__()
    first, last = node_runs(child, len(spheres))
    for k, s in enumerate(spheres):
        centre, radius = [float(v) for v in s[:3]], float(s[3])
        assert all(math.isfinite(v) for v in centre), k
        for p in coords[first[k]:last[k]]:
            p = [float(v) for v in p]
            if all(math.isfinite(v) for v in p):
                # math.dist does not overflow; allow the rounding of the
                # builder's own distance in T.
                assert math.dist(centre, p) <= radius * (1 + 8 * np.finfo(coords.dtype).eps), k


def cloud_with_far_points(rng, n, dtype, far):
    p = rng.uniform(-3.0, 3.0, size=(n, 3))
    idx = rng.choice(n, size=max(2, n // 50), replace=False)
    p[idx] = rng.choice([-1.0, 1.0], size=(len(idx), 3)) * far * rng.uniform(0.5, 1.0, size=(len(idx), 3))
    p[idx[: len(idx) // 2], 1:] = 0.0
    return p.astype(dtype)


@pytest.mark.parametrize("dtype", DTYPES)
def test_points_whose_squared_distances_overflow(dtype):
    # One point far out and a row of near ones: the node spheres over both must
    # still enclose, and no query may pass over the node holding the far point.
    huge = HUGE[dtype]
    pts = np.array([[huge, 0, 0]] + [[i, 0, 0] for i in range(1, 7)], dtype=dtype)
    b = CLS[dtype](pts)
    assert_spheres_enclose(b)
    assert _bvh.bvh_isect_fixed(b, b, 0.5) == _bvh.naive_isect_fixed(b, b, 0.5) is True
    assert _bvh.bvh_min_dist_fixed(b, b)[0] == _bvh.naive_min_dist_fixed(b, b) == 0.0
    for i, p in enumerate(pts):
        assert _bvh.bvh_min_dist_one(b, p) == (0.0, i)


def test_point_near_the_top_of_the_range_is_found():
    b = _bvh.SphereBVH_double(np.array([[1.7e308, 0, 0], [1, 0, 0], [2, 0, 0]]))
    assert_spheres_enclose(b)
    assert _bvh.bvh_min_dist_one(b, np.array([1.7e308, 0, 0])) == (0.0, 0)
    assert _bvh.bvh_min_dist_one(b, np.array([2.0, 0, 0])) == (0.0, 2)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("seed", [0, 1])
def test_queries_on_clouds_with_overflowing_distances_agree_with_brute_force(dtype, seed):
    rng = np.random.default_rng(seed)
    huge = HUGE[dtype]
    c1 = cloud_with_far_points(rng, 300, dtype, huge)
    c2 = cloud_with_far_points(rng, 200, dtype, huge)
    c2[:5] = c1[rng.choice(300, 5)]  # far points of both clouds at the same places
    b1, b2 = CLS[dtype](c1), CLS[dtype](c2)
    assert_spheres_enclose(b1)
    assert_spheres_enclose(b2)
    eye = np.eye(4, dtype=dtype)
    for shift in (0.0, 1.0, 5.0):
        pos2 = eye.copy()
        pos2[0, 3] = shift
        for dist in (0.05, 0.5, 2.0):
            assert_pair_queries_match_naive(b1, b2, eye, pos2, dist)
        assert _bvh.bvh_min_dist(b1, b2, eye, pos2)[0] == _bvh.naive_min_dist(b1, b2, eye, pos2)


# Clouds on which every containment test near a far point is decided by
# rounding; each used to take from seconds to minutes to build.
ROUNDING_CLOUDS = [
    pytest.param(np.float32, 1000, 1e10, id="float-outlier-1e10"),
    pytest.param(np.float64, 2000, 1e200, id="double-outlier-1e200"),
    pytest.param(np.float64, 500, None, id="double-near-1e300"),
]


@pytest.mark.parametrize("dtype, n, outlier", ROUNDING_CLOUDS)
def test_clouds_decided_by_rounding_build_and_answer_like_brute_force(dtype, n, outlier):
    rng = np.random.default_rng(3)
    if outlier is None:
        pts = 1e300 * rng.uniform(0.5, 1.5, size=(n, 3))
    else:
        pts = rng.uniform(0.0, 1.0, size=(n, 3))
        pts[n // 2] = outlier
    pts = pts.astype(dtype)
    b = CLS[dtype](pts)
    assert_spheres_enclose(b)
    assert sorted(b.obj_id()) == list(range(n))
    for i in (0, n // 2, n - 1):
        assert _bvh.bvh_min_dist_one(b, pts[i]) == (0.0, i)
    assert _bvh.bvh_isect_fixed(b, b, 1e-3) and _bvh.bvh_min_dist_fixed(b, b)[0] == 0.0
