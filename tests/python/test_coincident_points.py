"""Clouds padded with coincident points (zero rows for missing entries): the
minimum-distance searches against brute force. Where the two paddings meet the
smallest distance is 0, which the searches reach at the first coincident pair
they evaluate; the answer and the ids must be those of the full search."""

import numpy as np
import pytest

import _bvh
from helpers import CLASSES, apply_pose, ball_cloud, random_poses, random_rotation

RTOL = {np.float32: 1e-5, np.float64: 1e-12}


def padded(rng, n, share, spread=0.0):
    """n points of which about `share` are padding rows: the origin, or points
    within `spread` of it; the others uniform in a ball of radius 5."""
    c = ball_cloud(rng, n, radius=5.0)
    pad = rng.random(n) < share
    c[pad] = rng.uniform(-spread, spread, size=(pad.sum(), 3))
    return c


CLOUDS = {
    "zeros": lambda rng: np.zeros((500, 3)),
    "padded": lambda rng: padded(rng, 500, 0.9),
    "padded-near": lambda rng: padded(rng, 500, 0.9, spread=1e-5),
    "few-real": lambda rng: padded(rng, 500, 0.99),
}


def poses(rng, dt):
    """Identity, a rotation about the origin (the paddings still meet), and
    random poses (they do not)."""
    rot = np.eye(4)
    rot[:3, :3] = random_rotation(rng)
    return np.ascontiguousarray(np.concatenate([np.eye(4)[None], rot[None], random_poses(rng, 3, 4.0)]).astype(dt))


@pytest.mark.parametrize("cloud", list(CLOUDS))
@pytest.mark.parametrize("cls,dt", CLASSES)
def test_min_dist_on_padded_clouds_matches_naive(cls, dt, cloud):
    rng = np.random.default_rng(17)
    c1, c2 = CLOUDS[cloud](rng).astype(dt), CLOUDS[cloud](rng).astype(dt)
    b1, b2 = cls(c1), cls(c2)
    eye = np.eye(4, dtype=dt)
    pos2 = poses(rng, dt)
    rtol = RTOL[dt]
    got = []
    for p2 in pos2:
        d, i, j = _bvh.bvh_min_dist(b1, b2, eye, p2)
        want = _bvh.naive_min_dist(b1, b2, eye, p2)
        if want == 0:
            assert d == 0
        assert d == pytest.approx(want, rel=rtol, abs=rtol)
        # The ids name a pair at that distance (ids are row numbers here).
        pair = np.linalg.norm(c1[i].astype(np.float64) - apply_pose(p2, c2[j : j + 1])[0])
        assert pair == pytest.approx(d, rel=10 * rtol, abs=10 * rtol)
        got.append((d, i, j))
    dist, id1, id2 = _bvh.bvh_min_dist_vec(b1, b2, np.repeat(eye[None], len(pos2), 0), pos2)
    assert list(zip(dist, id1, id2)) == got
    assert _bvh.bvh_min_dist_fixed(b1, b2) == got[0]


@pytest.mark.parametrize("cloud", list(CLOUDS))
@pytest.mark.parametrize("cls,dt", CLASSES)
def test_nearest_object_on_padded_clouds(cls, dt, cloud):
    rng = np.random.default_rng(5)
    c = CLOUDS[cloud](rng).astype(dt)
    b = cls(c)
    for p in [np.zeros(3), c[-1], rng.uniform(-6, 6, 3)]:
        d, i = _bvh.bvh_min_dist_one(b, p.astype(dt))
        near = np.linalg.norm(c.astype(np.float64) - p.astype(dt).astype(np.float64), axis=1)
        assert d == pytest.approx(near.min(), rel=RTOL[dt], abs=RTOL[dt])
        assert near[i] == pytest.approx(d, rel=10 * RTOL[dt], abs=10 * RTOL[dt])
        if near.min() == 0:
            assert d == 0 and near[i] == 0
