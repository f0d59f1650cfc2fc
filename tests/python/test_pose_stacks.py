"""Every query on pose stacks against its one-pose form: for each index, the
stack result equals the result of the pose pair that index names, bit for bit,
whether pos1 or pos2 is the single broadcast pose or both are full stacks. The
pos1 poses scale and shear, so the general inverse is exercised."""

import numpy as np
import pytest

import _bvh
from helpers import KIND_IDS, KINDS, assert_same, ball_cloud, random_poses

N = 12


def collect_one(b1, b2, p1, p2, d):
    out = np.zeros((len(b1) * len(b2), 2), np.int32)
    rows, overflow = _bvh.bvh_collect_pairs(b1, b2, p1, p2, d, out)
    assert not overflow
    return rows.copy()


def rows_per_pose(result):
    pairs, ranges = result
    return [pairs[a:b] for a, b in ranges]


# name: (stack query returning one entry per pose pair, the same for one pose pair)
QUERIES = {
    "isect": (lambda b1, b2, p, q: list(_bvh.bvh_isect_vec(b1, b2, p, q, 0.8)),
              lambda b1, b2, p, q: _bvh.bvh_isect(b1, b2, p, q, 0.8)),
    "count": (lambda b1, b2, p, q: list(_bvh.bvh_count_pairs_vec(b1, b2, p, q, 1.2)),
              lambda b1, b2, p, q: _bvh.bvh_count_pairs(b1, b2, p, q, 1.2)),
    "collect": (lambda b1, b2, p, q: rows_per_pose(_bvh.bvh_collect_pairs_vec(b1, b2, p, q, 1.0)),
                lambda b1, b2, p, q: collect_one(b1, b2, p, q, 1.0)),
    "collect_range": (lambda b1, b2, p, q: rows_per_pose(_bvh.bvh_collect_pairs_range_vec(b1, b2, p, q, 1.0)),
                      lambda b1, b2, p, q: collect_one(b1, b2, p, q, 1.0)),
    "isect_fixed_range": (
        lambda b1, b2, p, q: list(zip(*(a.tolist() for a in _bvh.bvh_isect_fixed_range_vec(b1, b2, p, q, 0.8)),
                                      strict=True)),
        lambda b1, b2, p, q: tuple(a.tolist()[0] for a in _bvh.bvh_isect_fixed_range_vec(b1, b2, p, q, 0.8))),
    "isect_range": (lambda b1, b2, p, q: list(zip(*(a.tolist() for a in _bvh.bvh_isect_range(b1, b2, p, q, 0.8)),
                                                  strict=True)),
                    lambda b1, b2, p, q: _bvh.bvh_isect_range_single(b1, b2, p, q, 0.8)),
}

# The equal-count queries: both stacks full (pos1 repeated where it is one pose).
EQUAL_COUNT = {
    "min_dist": (lambda b1, b2, p, q: list(zip(*(a.tolist() for a in _bvh.bvh_min_dist_vec(b1, b2, p, q)),
                                               strict=True)),
                 lambda b1, b2, p, q: _bvh.bvh_min_dist(b1, b2, p, q)),
    "slide": (lambda b1, b2, p, q: _bvh.bvh_slide_vec(b1, b2, p, q, 0.3, np.array([1.0, 0.5, -0.2])).tolist(),
              lambda b1, b2, p, q: _bvh.bvh_slide(b1, b2, p, q, 0.3, np.array([1.0, 0.5, -0.2]))),
}


@pytest.fixture(scope="module", params=KINDS, ids=KIND_IDS)
def scene(request):
    cls, dt = request.param
    rng = np.random.default_rng(5)
    b1 = cls(ball_cloud(rng, 250, radius=4.0, dtype=dt), ids=rng.integers(0, 500, 250).astype(np.int32))
    b2 = cls(ball_cloud(rng, 200, radius=3.0, dtype=dt))
    pos1 = random_poses(rng, N, translation=2.0)
    pos1[:, :3, :3] = pos1[:, :3, :3] @ np.array([[1.3, 0.2, 0.0], [0.0, 0.9, 0.1], [0.0, 0.0, 1.1]])
    pos2 = random_poses(rng, N, translation=5.0)
    return b1, b2, pos1.astype(dt), pos2.astype(dt)


@pytest.mark.parametrize("query", QUERIES)
def test_broadcast_stacks_equal_their_pose_pairs(scene, query):
    b1, b2, pos1, pos2 = scene
    vec, one = QUERIES[query]
    cases = {
        "one pos1": (pos1[3], pos2, [(3, i) for i in range(N)]),
        "one pos1 in a stack": (pos1[3:4], pos2, [(3, i) for i in range(N)]),
        "one pos2": (pos1, pos2[:1], [(i, 0) for i in range(N)]),
        "full stacks": (pos1, pos2, [(i, i) for i in range(N)]),
    }
    for what, (p, q, pairs) in cases.items():
        got = vec(b1, b2, p, q)
        want = [one(b1, b2, pos1[i], pos2[j]) for i, j in pairs]
        assert len(got) == len(want), what
        assert_same(got, want)
    # the single broadcast pose gives what the same pose repeated gives
    assert_same(vec(b1, b2, pos1[3], pos2), vec(b1, b2, np.repeat(pos1[3:4], N, 0), pos2))


@pytest.mark.parametrize("query", EQUAL_COUNT)
def test_equal_count_stacks_equal_their_pose_pairs(scene, query):
    b1, b2, pos1, pos2 = scene
    vec, one = EQUAL_COUNT[query]
    cases = [
        (pos1, pos2, [(i, i) for i in range(N)]),
        (np.repeat(pos1[3:4], N, 0), pos2, [(3, i) for i in range(N)]),
        (pos1[5], pos2[7], [(5, 7)]),
    ]
    for p, q, pairs in cases:
        got = vec(b1, b2, p, q)
        want = [one(b1, b2, pos1[i], pos2[j]) for i, j in pairs]
        assert got == want
