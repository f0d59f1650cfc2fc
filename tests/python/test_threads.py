"""Several Python threads querying shared hierarchies at once get the serial answers."""

import numpy as np
import pytest

import _bvh
from helpers import CLASSES, assert_threads_give_serial_answers, ball_cloud, random_poses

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
    serial = assert_threads_give_serial_answers(lambda s: run_queries(b1, b2, *s), stacks, THREADS, ROUNDS)
    assert 0 < serial[0]["isect_vec"].sum() < len(serial[0]["isect_vec"])
