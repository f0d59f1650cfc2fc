"""Slide queries with a pos1 whose inverse has no rotation part (singular, NaN,
or overflowing in float), and with directions whose squared length overflows."""

import numpy as np
import pytest

import _bvh
from helpers import CLASSES, ball_cloud, random_poses


def scaled(dt, s):
    p = np.eye(4, dtype=dt) * dt(s)
    p[3, 3] = 1
    return p


def with_nan(dt):
    p = np.eye(4, dtype=dt)
    p[1, 2] = np.nan
    return p


# pos1 whose inverse's linear part is not all finite, per scalar type
BAD_POS1 = {
    "zeros": lambda dt: np.zeros((4, 4), dt),
    "diag(1, 1, 0, 1)": lambda dt: np.diag([1, 1, 0, 1]).astype(dt),
    "NaN in the linear part": with_nan,
    "scaled far down": lambda dt: scaled(dt, 1e-13 if dt == np.float32 else 1e-110),
}


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("case", list(BAD_POS1))
def test_pos1_without_rotation_part_searches_with_a_nan_direction(cls, dt, case):
    rng = np.random.default_rng(1)
    a = cls(rng.normal(size=(50, 3)).astype(dt))
    e, bad, d = np.eye(4, dtype=dt), BAD_POS1[case](dt), np.array([1, 0, 0], dt)
    # The same answer every time: every comparison of the search fails, so no
    # pair is taken and the running best stays the largest finite value.
    top = np.finfo(dt).max
    assert [_bvh.bvh_slide(a, a, bad, e, 0.5, d) for _ in range(5)] == [top] * 5
    # Element i of the stack form is the single form on pose pair i; the
    # ordinary poses around the bad one are unaffected.
    good = random_poses(rng, 2, translation=1.0, dtype=dt)
    pos1 = np.array([good[0], bad, good[1]])
    pos2 = np.array([e, e, e])
    got = _bvh.bvh_slide_vec(a, a, pos1, pos2, 0.5, d)
    want = [_bvh.bvh_slide(a, a, p1, p2, 0.5, d) for p1, p2 in zip(pos1, pos2)]
    assert got.tolist() == want
    # A zero direction is not refused either: NaN passes the length check.
    assert _bvh.bvh_slide(a, a, bad, e, 0.5, np.zeros(3, dt)) == top


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_long_directions_slide_like_unit_ones(cls, dt):
    one, two = cls(np.zeros((1, 3), dt)), cls(np.array([[5, 0, 0]], dt))
    e = np.eye(4, dtype=dt)
    big = np.finfo(dt).max
    for length in [1.0, np.sqrt(big) * 2, big / 4, big]:
        assert _bvh.bvh_slide(one, two, e, e, 1.0, np.array([length, 0, 0], dt)) == 3.0


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_long_directions_in_any_orientation(cls, dt):
    rng = np.random.default_rng(4)
    a = cls(ball_cloud(rng, 200, radius=3.0, dtype=dt))
    b = cls(ball_cloud(rng, 150, radius=3.0, dtype=dt))
    pos1 = random_poses(rng, 8, translation=1.0, dtype=dt)
    pos2 = random_poses(rng, 8, translation=8.0, dtype=dt)
    huge = np.sqrt(np.finfo(dt).max) * 4  # its square overflows
    tol = 1e-4 if dt == np.float32 else 1e-9
    for u in rng.normal(size=(4, 3)):
        unit = (u / np.linalg.norm(u)).astype(dt)
        want = _bvh.bvh_slide_vec(a, b, pos1, pos2, 0.3, unit)
        got = _bvh.bvh_slide_vec(a, b, pos1, pos2, 0.3, (unit * huge).astype(dt))
        np.testing.assert_allclose(got, want, rtol=tol, atol=tol)
        for i in range(8):
            assert got[i] == _bvh.bvh_slide(a, b, pos1[i], pos2[i], 0.3, (unit * huge).astype(dt))


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_infinite_direction_gives_a_nan_direction(cls, dt):
    one, two = cls(np.zeros((1, 3), dt)), cls(np.array([[5, 0, 0]], dt))
    e = np.eye(4, dtype=dt)
    assert _bvh.bvh_slide(one, two, e, e, 1.0, np.array([np.inf, 0, 0], dt)) == np.finfo(dt).max
