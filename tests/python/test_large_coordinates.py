"""Hierarchies over points far from the origin: rounding at such coordinates is
large against the construction's pad, and the node spheres must still enclose
their objects, so that every query agrees with brute force."""

import numpy as np
import pytest

import _bvh
from helpers import CLASS_OF, assert_pair_queries_match_naive, objects_below

# (class, dtype, offset, spread): the small spreads put the points on a coarse
# grid of representable values, with many collinear and coplanar subsets.
CASES = [
    pytest.param(CLASS_OF[dt], dt, offset, spread, id=name)
    for dt, offset, spread, name in [
        (np.float32, 1e4, 0.5, "float-1e4"),
        (np.float32, 1e4, 0.01, "float-1e4-narrow"),
        (np.float64, 1e9, 0.5, "double-1e9"),
        (np.float64, 1e9, 1e-6, "double-1e9-narrow"),
    ]
]


def far_cloud(rng, n, offset, spread, dtype):
    pts = offset + spread * rng.normal(size=(n, 3))
    return pts.astype(dtype)


@pytest.fixture(params=[0, 1, 2])
def seed(request):
    return request.param


@pytest.mark.parametrize("cls, dtype, offset, spread", CASES)
def test_node_spheres_enclose_their_objects(cls, dtype, offset, spread, seed):
    rng = np.random.default_rng(seed)
    b = cls(far_cloud(rng, 2000, offset, spread, dtype))
    state = b.__getstate__()
    spheres, coords = state[1], state[3]
    for k, run in enumerate(objects_below(state)):
        pts = coords[run]
        d = np.sqrt(((pts - spheres[k, :3]) ** 2).sum(axis=1, dtype=dtype))
        assert np.all(d <= spheres[k, 3] * (1 + 4 * np.finfo(dtype).eps)), k


@pytest.mark.parametrize("cls, dtype, offset, spread", CASES)
def test_pair_queries_agree_with_brute_force(cls, dtype, offset, spread, seed):
    rng = np.random.default_rng(10 + seed)
    b1 = cls(far_cloud(rng, 600, offset, spread, dtype))
    b2 = cls(far_cloud(rng, 600, offset, spread, dtype))
    pos1 = np.eye(4, dtype=dtype)
    for shift in (0.0, 3.0 * spread, 5.0 * spread, 6.0 * spread):
        pos2 = np.eye(4, dtype=dtype)
        pos2[0, 3] = shift
        for dist in (0.1 * spread, 0.6 * spread, 1.6 * spread):
            assert_pair_queries_match_naive(b1, b2, pos1, pos2, dist)
        d, _, _ = _bvh.bvh_min_dist(b1, b2, pos1, pos2)
        assert d == pytest.approx(_bvh.naive_min_dist(b1, b2, pos1, pos2), rel=1e-6, abs=1e-3 * spread)


@pytest.mark.parametrize("cls, dtype", [(_bvh.SphereBVH_float, np.float32), (_bvh.SphereBVH_double, np.float64)])
def test_non_finite_points_hide_no_pair_of_finite_ones(cls, dtype):
    # Points with a NaN or infinite coordinate pair with nothing; the finite
    # objects beside them in the tree must still be found.
    rng = np.random.default_rng(4)
    a = rng.normal(size=(3000, 3))
    b = rng.normal(size=(3000, 3))
    for pts in (a, b):
        bad = rng.choice(len(pts), 12, replace=False)
        pts[bad[:6], 0] = np.nan
        pts[bad[6:9], 1] = np.inf
        pts[bad[9:], 2] = -np.inf
    b1, b2 = cls(a.astype(dtype)), cls(b.astype(dtype))
    eye = np.eye(4, dtype=dtype)
    out = np.zeros((3000 * 3000 // 4, 2), np.int32)
    for dist in (0.05, 0.2):
        n = _bvh.naive_collect_pairs(b1, b2, eye, eye, dist, out)
        assert n > 0
        assert _bvh.bvh_count_pairs(b1, b2, eye, eye, dist) == n
    d, _, _ = _bvh.bvh_min_dist(b1, b2, eye, eye)
    assert d == _bvh.naive_min_dist(b1, b2, eye, eye)
    assert np.isfinite(b1.radius())
