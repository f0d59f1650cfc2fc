"""Node spheres are never far larger than their objects need: no node exceeds
Jung's bound of its objects' box, on the clouds where nearly degenerate
support sets give huge temporary spheres (points on circles, spheres and caps
in random planes), and clouds whose squared coordinate differences overflow
get the node spheres of the same cloud at a smaller scale."""

import math

import numpy as np
import pytest

import _bvh
from helpers import objects_below

CLS = {np.float32: _bvh.SphereBVH_float, np.float64: _bvh.SphereBVH_double}
DTYPES = [pytest.param(np.float32, id="float"), pytest.param(np.float64, id="double")]


def jung_excess(b):
    """Largest ratio of a node radius to Jung's bound of its finite objects:
    sqrt(3/8) times their box's diagonal, twice the pad and the rounding at
    the coordinates' scale. Asserts that every node sphere encloses its
    finite objects."""
    state = b.__getstate__()
    spheres, coords = state[1], state[3]
    eps = float(np.finfo(coords.dtype).eps)
    pad = math.sqrt(eps)
    worst = 0.0
    for k, run in enumerate(objects_below(state)):
        p = coords[run].astype(np.float64)
        p = p[np.isfinite(p).all(axis=1)]
        diag = float(np.linalg.norm(p.max(axis=0) - p.min(axis=0)))
        scale = max(float(np.abs(p).max()), 1.0)
        bound = math.sqrt(3 / 8) * diag + 2 * pad + 16 * eps * scale
        radius = float(spheres[k, 3])
        far = float(np.linalg.norm(p - spheres[k, :3].astype(np.float64), axis=1).max())
        assert far <= radius * (1 + 8 * eps), k
        worst = max(worst, radius / bound)
    return worst


def tilted_cloud(kind, dtype, seed):
    """30 to 600 points of radius 100 to 900 with relative noise 1e-5 to 1e-3:
    on a circle in a random plane, on a sphere, or on a narrow cap of it."""
    rng = np.random.default_rng(seed)
    n = int(rng.integers(30, 600))
    radius = float(rng.uniform(100, 900))
    noise = float(rng.choice([1e-3, 1e-4, 1e-5]))
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    if kind == "circle":
        t = rng.uniform(0, 2 * np.pi, n)
        u = np.outer(np.cos(t), q[:, 0]) + np.outer(np.sin(t), q[:, 1])
    else:
        u = rng.normal(size=(n, 3))
        if kind == "cap":
            u[:, 2] = np.abs(u[:, 2]) + 10.0
        u = (u / np.linalg.norm(u, axis=1, keepdims=True)) @ q.T
    return (u * (radius * (1 + noise * rng.uniform(-1, 1, (n, 1))))).astype(dtype)


def test_near_collinear_support_points_do_not_keep_a_huge_sphere():
    rng = np.random.default_rng(17022)
    n = int(rng.integers(30, 90))
    radius = float(rng.uniform(100, 900))
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    t = rng.uniform(0, 2 * np.pi, n)
    u = np.outer(np.cos(t), q[:, 0]) + np.outer(np.sin(t), q[:, 1])
    noise = float(rng.choice([1e-3, 1e-4, 1e-5]))
    c = (u * (radius * (1 + noise * rng.uniform(-1, 1, (n, 1))))).astype(np.float32)
    b = _bvh.SphereBVH_float(c)
    assert b.__getstate__()[1][:, 3].max() == pytest.approx(136.904, abs=5e-4)
    assert jung_excess(b) <= 1


# Seeds of float circles whose node spheres were 47 to 2,238 times over the
# bound when the rounding rule took its scale from the temporary sphere.
FLOAT_CIRCLE_SEEDS = [18, 55, 59, 72, 138, 145, 225]


@pytest.mark.parametrize("kind", ["circle", "sphere", "cap"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_no_node_sphere_exceeds_jungs_bound(kind, dtype):
    seeds = list(range(30)) + (FLOAT_CIRCLE_SEEDS if kind == "circle" else [])
    over = {}
    for seed in seeds:
        excess = jung_excess(CLS[dtype](tilted_cloud(kind, dtype, seed)))
        if excess > 1:
            over[seed] = excess
    assert not over


# Beyond these, squared coordinate differences overflow.
OVERFLOWING = [pytest.param(np.float32, 1e20, id="float-1e20"), pytest.param(np.float64, 1e300, id="double-1e300"),
               pytest.param(np.float64, 2.0 ** 600, id="double-2^600")]


@pytest.mark.parametrize("dtype, scale", OVERFLOWING)
def test_overflowing_clouds_get_the_spheres_of_the_cloud_at_scale_one(dtype, scale):
    p = np.random.default_rng(3).normal(size=(2000, 3)).astype(dtype)
    small = CLS[dtype](p).__getstate__()[1]
    big = CLS[dtype](p * dtype(scale)).__getstate__()[1]
    assert np.isfinite(big).all()
    # Nearly the same tree (the splits round differently); radii apart by the
    # pad, which is formed at the smaller scale, and by rounding.
    pad = math.sqrt(float(np.finfo(dtype).eps))
    apart = np.abs(big[:, 3].astype(np.float64) / scale - small[:, 3]) <= 8 * pad + 1e-5 * small[:, 3]
    assert apart.mean() > 0.9
    assert big[:, 3].astype(np.float64).mean() / scale == pytest.approx(small[:, 3].mean(), rel=1e-2)


@pytest.mark.parametrize("dtype, scale", [(np.float64, 1.25e153), (np.float32, 1.25e18)], ids=["double", "float"])
def test_spheres_just_below_the_overflow_range_stay_finite(dtype, scale):
    g = np.array([[5, -6, -9], [-3, -8, 0], [2, -4, 8], [5, -3, -4], [-3, 1, -4], [-5, 8, 3], [3, 9, 9]], dtype)
    radius = CLS[dtype](g * dtype(scale)).radius()
    assert math.isfinite(radius)
    assert radius / scale == pytest.approx(CLS[dtype](g).radius(), rel=1e-3)
