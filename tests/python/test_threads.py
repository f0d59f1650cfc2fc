"""Several Python threads querying shared hierarchies at once get the serial answers."""

import threading

import numpy as np
import pytest

import _bvh
from conftest import CLASSES
from helpers import ball_cloud, random_poses

THREADS = 4
ROUNDS = 3


def run_queries(b1, b2, pos1, pos2):
    """Every lock-releasing query of this module on one stack of poses."""
    out = {
        "isect_vec": _bvh.bvh_isect_vec(b1, b2, pos1, pos2, 1.0),
        "min_dist_vec": _bvh.bvh_min_dist_vec(b1, b2, pos1, pos2),
        "count_vec": _bvh.bvh_count_pairs_vec(b1, b2, pos1, pos2, 2.0),
        "single": [
            (
                _bvh.bvh_isect(b1, b2, p1, p2, 1.0),
                _bvh.bvh_min_dist(b1, b2, p1, p2),
                _bvh.bvh_count_pairs(b1, b2, p1, p2, 2.0),
            )
            for p1, p2 in zip(pos1[:10], pos2[:10])
        ],
    }
    return out


def same(a, b):
    assert a.keys() == b.keys()
    np.testing.assert_array_equal(a["isect_vec"], b["isect_vec"])
    for x, y in zip(a["min_dist_vec"], b["min_dist_vec"]):
        np.testing.assert_array_equal(x, y)
    np.testing.assert_array_equal(a["count_vec"], b["count_vec"])
    assert a["single"] == b["single"]


@pytest.mark.parametrize("cls,dtype", CLASSES)
def test_concurrent_queries_give_serial_answers(cls, dtype):
    rng = np.random.default_rng(42)
    b1 = cls(ball_cloud(rng, 800, radius=8.0, dtype=dtype))
    b2 = cls(ball_cloud(rng, 600, radius=7.0, dtype=dtype))
    # One pose stack per thread, so that threads also differ in their work.
    stacks = []
    for _ in range(THREADS):
        pos1 = random_poses(rng, 60, translation=8.0, dtype=dtype)
        pos2 = random_poses(rng, 60, translation=8.0, dtype=dtype)
        stacks.append((pos1, pos2))
    serial = [run_queries(b1, b2, *s) for s in stacks]
    assert 0 < serial[0]["isect_vec"].sum() < len(serial[0]["isect_vec"])

    start = threading.Barrier(THREADS)
    results = [[None] * ROUNDS for _ in range(THREADS)]
    errors = []

    def worker(t):
        try:
            start.wait()
            for r in range(ROUNDS):
                results[t][r] = run_queries(b1, b2, *stacks[t])
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    for t in range(THREADS):
        for r in range(ROUNDS):
            same(results[t][r], serial[t])
