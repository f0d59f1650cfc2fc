"""Shared by the Python tests: the two hierarchy classes with their coordinate
dtypes, and helpers on pickled hierarchy states. Test files import the tables
and helpers by name (`from conftest import CLASSES`)."""

import numpy as np
import pytest

import _bvh

#: (class, coordinate dtype) of each scalar type, and the test ids of the two.
KINDS = [(_bvh.SphereBVH_float, np.float32), (_bvh.SphereBVH_double, np.float64)]
KIND_IDS = ["float", "double"]

#: The same as parameters of "cls,dt" (or "cls, dtype").
CLASSES = [pytest.param(cls, dt, id=i) for (cls, dt), i in zip(KINDS, KIND_IDS, strict=True)]

#: The class of each coordinate dtype.
CLASS_OF = {dt: cls for cls, dt in KINDS}


def assert_state_equal(a, b):
    """Two pickled states are equal item by item: dtype, shape and values."""
    assert isinstance(a, tuple) and isinstance(b, tuple) and len(a) == len(b) == 5
    for i, (x, y) in enumerate(zip(a, b, strict=True)):
        assert x.dtype == y.dtype and x.shape == y.shape, f"item {i}"
        assert np.array_equal(x, y), f"item {i}"


def assert_pair_queries_match_naive(b1, b2, pos1, pos2, dist):
    """Pair counting, collection and intersection of two hierarchies at one pose
    pair agree with the brute-force references at limit dist."""
    out = np.zeros((len(b1) * len(b2), 2), np.int32)
    n = _bvh.naive_collect_pairs(b1, b2, pos1, pos2, dist, out)
    assert _bvh.bvh_count_pairs(b1, b2, pos1, pos2, dist) == n
    got, overflow = _bvh.bvh_collect_pairs(b1, b2, pos1, pos2, dist, np.zeros((n + 1, 2), np.int32))
    assert not overflow
    assert sorted(map(tuple, got)) == sorted(map(tuple, out[:n]))
    assert _bvh.bvh_isect(b1, b2, pos1, pos2, dist) == _bvh.naive_isect(b1, b2, pos1, pos2, dist)


def objects_below(state):
    """Storage positions of the objects below every node, from the child codes
    of a pickled state (children come before their parents)."""
    child, spheres = state[0], state[1]
    n = len(spheres)
    below = []
    for k in range(n):
        run = []
        for c in child[2 * k : 2 * k + 2]:
            run += below[c] if c < n else [c - n]
        below.append(run)
    return below


@pytest.fixture(params=KINDS, ids=KIND_IDS)
def kind(request):
    """(class, coordinate dtype), once for each scalar type."""
    return request.param


@pytest.fixture(params=list(CLASS_OF), ids=KIND_IDS)
def dtype(request):
    """The coordinate dtype, once for each scalar type (the class is CLASS_OF[dtype])."""
    return request.param
