"""bvh_slide and bvh_slide_vec: contact parameters, the direction carried into
bvh1's frame, argument checks, and brute-force slides on random clouds."""

import numpy as np
import pytest

import _bvh
import helpers

NO_CONTACT = {np.float32: 8999999488.0, np.float64: 9e9}


def tree(cls, dt, pts):
    return cls(np.asarray(pts, dtype=dt).reshape(-1, 3))


def pose(rot=np.eye(3), t=(0.0, 0.0, 0.0), dt=np.float64):
    p = np.eye(4)
    p[:3, :3] = rot
    p[:3, 3] = t
    return p.astype(dt)


def rot_z(deg):
    c, s = np.cos(np.radians(deg)), np.sin(np.radians(deg))
    return np.array([[c, -s, 0.0], [s, c, 0.0], [0.0, 0.0, 1.0]])


def polar_rotation(m):
    """Rotation factor of the polar decomposition, det +1."""
    u, _, vt = np.linalg.svd(m)
    s = np.sign(np.linalg.det(u @ vt))
    return u @ np.diag([1.0, 1.0, s]) @ vt


def brute_slide(c1, c2, pos1, pos2, rad, dirn):
    """Smallest contact parameter over all object pairs, in float64, in bvh1's
    frame: the root of |d - s u| = 2 rad met first, 9e9 when the line misses."""
    pos1 = np.asarray(pos1, np.float64)
    x = np.linalg.inv(pos1) @ np.asarray(pos2, np.float64)
    u = polar_rotation(np.linalg.inv(pos1[:3, :3])) @ np.asarray(dirn, np.float64)
    u /= np.linalg.norm(u)
    d = helpers.apply_pose(x, c2)[None, :, :] - np.asarray(c1, np.float64)[:, None, :]
    proj = d @ u
    disc = proj**2 - np.einsum("ijk,ijk->ij", d, d) + (2.0 * rad) ** 2
    c = np.where(disc >= 0, proj - np.sqrt(np.maximum(disc, 0)), 9e9)
    return c.min() if c.size else np.inf


@pytest.mark.parametrize(
    "where, expected",
    [
        ((5, 0, 0), 3.0),
        ((-5, 0, 0), -7.0),  # the only contact lies behind
        ((0, 0, 0), -2.0),  # overlapping already
        ((3, 1.5, 0), 3.0 - np.sqrt(1.75)),
        ((3, 2, 0), 3.0),  # grazing
        ((3, 2.5, 0), None),  # the line misses
    ],
)
def test_contact_parameter_of_one_pair(kind, where, expected):
    cls, dt = kind
    a, b = tree(cls, dt, [0, 0, 0]), tree(cls, dt, [0, 0, 0])
    got = _bvh.bvh_slide(a, b, pose(dt=dt), pose(t=where, dt=dt), 1.0, np.array([1, 0, 0], dt))
    if expected is None:
        assert got == NO_CONTACT[dt]
    else:
        assert got == pytest.approx(expected, rel=1e-6)


def test_direction_is_turned_into_bvh1_frame(kind):
    cls, dt = kind
    a = tree(cls, dt, [0, 0, 0])
    b = tree(cls, dt, [0, 0, 0])
    along_x = np.array([1, 0, 0], dt)
    # pos1 turns bvh1 by 90 degrees about z: the world x axis is its -y axis.
    # bvh2 at world (0, -5, 0) lies at (-5, 0, 0) in bvh1's frame, off the line.
    for scale in (1.0, 2.0):  # a scaled rotation turns the direction alike
        p1 = pose(scale * rot_z(90), dt=dt)
        for where, expected in [((5, 0, 0), 3.0), ((0, -5, 0), 9e9), ((-5, 0, 0), -7.0)]:
            got = _bvh.bvh_slide(a, b, p1, pose(t=where, dt=dt), 1.0, along_x)
            if expected == 9e9:
                assert got == NO_CONTACT[dt]
            else:
                # the scale shrinks bvh2's offsets in bvh1's frame, not the radii
                assert got == pytest.approx(expected if scale == 1 else (expected + 2) / 2 - 2, abs=1e-5)
    # The same search with bvh2 already in bvh1's frame, sliding along -y there.
    rng = np.random.default_rng(3)
    c1, c2 = helpers.ball_cloud(rng, 60, 4.0, dtype=dt), helpers.ball_cloud(rng, 70, 4.0, (9, 2, 1), dtype=dt)
    h1, h2 = cls(c1), cls(c2)
    p1, p2 = pose(rot_z(90), (1, 2, 3), dt), pose(helpers.random_rotation(rng), (0, 1, 0), dt)
    local = (np.linalg.inv(p1.astype(np.float64)) @ p2).astype(dt)
    got = _bvh.bvh_slide(h1, h2, p1, p2, 0.7, along_x)
    assert got == pytest.approx(_bvh.bvh_slide(h1, h2, pose(dt=dt), local, 0.7, np.array([0, -1, 0], dt)), abs=1e-4)


@pytest.mark.parametrize("length", [5.0, 1e-3, 1e4])
def test_direction_is_normalised(kind, length):
    cls, dt = kind
    rng = np.random.default_rng(11)
    h1, h2 = cls(helpers.ball_cloud(rng, 50, 3.0, dtype=dt)), cls(helpers.ball_cloud(rng, 50, 3.0, (0, 1, 9), dtype=dt))
    p1, p2 = helpers.random_poses(rng, 2, 1.0, dtype=dt)
    unit = _bvh.bvh_slide(h1, h2, p1, p2, 0.5, np.array([0, 0, 1], dt))
    assert _bvh.bvh_slide(h1, h2, p1, p2, 0.5, np.array([0, 0, length], dt)) == pytest.approx(unit, abs=1e-4)
    assert _bvh.bvh_slide(h1, h2, pose(dt=dt), pose(dt=dt), 0.5, np.array([0, 0, 5], dt)) == _bvh.bvh_slide(
        h1, h2, pose(dt=dt), pose(dt=dt), 0.5, np.array([0, 0, 1], dt)
    )


@pytest.mark.parametrize("dirn", [(0, 0, 0), (0.00005, 0, 0), (0, 3e-5, -4e-5)])
def test_short_direction_is_refused(kind, dirn):
    cls, dt = kind
    a = tree(cls, dt, [[0, 0, 0], [1, 1, 1]])
    d = np.array(dirn, dt)
    with pytest.raises(RuntimeError, match="^Slide direction must not be 0$"):
        _bvh.bvh_slide(a, a, pose(dt=dt), pose(dt=dt), 1.0, d)
    poses = np.stack([pose(dt=dt)] * 3)
    with pytest.raises(RuntimeError, match="^Slide direction must not be 0$"):
        _bvh.bvh_slide_vec(a, a, poses, poses, 1.0, d)


def test_short_direction_limit_is_compared_in_double():
    a = tree(_bvh.SphereBVH_float, np.float32, [0, 0, 0])
    eye = pose(dt=np.float32)
    with pytest.raises(RuntimeError, match="Slide direction must not be 0"):  # float 1e-4 is below 0.0001
        _bvh.bvh_slide(a, a, eye, eye, 1.0, np.array([1e-4, 0, 0], np.float32))
    assert _bvh.bvh_slide(a, a, eye, eye, 1.0, np.array([1.01e-4, 0, 0], np.float32)) == -2.0


@pytest.mark.parametrize(
    "shape1, shape2, message",
    [
        ((1, 4, 4), (3, 4, 4), "pos1 and pos2 must have same len"),
        ((4, 4), (2, 4, 4), "pos1 and pos2 must have same len"),
    ],
)
def test_vec_count_rule(kind, shape1, shape2, message):
    cls, dt = kind
    a = tree(cls, dt, [[0, 0, 0], [1, 1, 1]])
    p1, p2 = np.zeros(shape1, dt), np.zeros(shape2, dt)
    with pytest.raises(RuntimeError, match="^" + message.replace("(", r"\(").replace(")", r"\)") + "$"):
        _bvh.bvh_slide_vec(a, a, p1, p2, 1.0, np.array([0, 0, 1], dt))


def test_vec_of_no_poses_is_empty(kind):
    cls, dt = kind
    a = tree(cls, dt, [[0, 0, 0], [1, 1, 1]])
    none = np.zeros((0, 4, 4), dt)
    out = _bvh.bvh_slide_vec(a, a, none, none, 1.0, np.zeros(3, dt))  # the direction is never looked at
    assert out.shape == (0,) and out.dtype == dt


def test_empty_hierarchy_gives_largest_finite(kind):
    cls, dt = kind
    empty, some = cls(np.zeros((0, 3), dt)), tree(cls, dt, [[0, 0, 0], [1, 0, 0], [0, 1, 0]])
    eye, d = pose(dt=dt), np.array([1, 0, 0], dt)
    top = np.finfo(dt).max
    assert _bvh.bvh_slide(empty, some, eye, eye, 1.0, d) == top
    assert _bvh.bvh_slide(some, empty, eye, eye, 1.0, d) == top
    out = _bvh.bvh_slide_vec(some, empty, np.stack([eye] * 2), np.stack([eye] * 2), 1.0, d)
    assert out.dtype == dt and list(out) == [top, top]


@pytest.mark.parametrize("rad", [0.3, 1.5])
@pytest.mark.parametrize("sizes", [(1, 1), (1, 120), (200, 3), (150, 180)])
def test_slide_matches_brute_force(kind, rad, sizes):
    cls, dt = kind
    rng = np.random.default_rng(1000 * sizes[0] + sizes[1] + int(10 * rad))
    c1, c2 = helpers.ball_cloud(rng, sizes[0], 6.0, dtype=dt), helpers.ball_cloud(rng, sizes[1], 6.0, dtype=dt)
    h1, h2 = cls(c1), cls(c2)
    p1s, p2s = helpers.random_poses(rng, 12, 10.0, dtype=dt), helpers.random_poses(rng, 12, 10.0, dtype=dt)
    tol = 2e-3 if dt == np.float32 else 1e-8
    for p1, p2 in zip(p1s, p2s):
        dirn = rng.normal(size=3).astype(dt)
        want = brute_slide(c1, c2, p1, p2, rad, dirn)
        got = _bvh.bvh_slide(h1, h2, p1, p2, rad, dirn)
        if want == 9e9:
            assert got == NO_CONTACT[dt]
        else:
            assert got == pytest.approx(want, abs=tol * (1 + abs(want)))


def test_slide_with_scaled_and_sheared_pos1_matches_brute_force(kind):
    # The direction turns by the polar rotation of inverse(pos1). pos2 carries
    # the same linear factor, so that bvh2 reaches bvh1's frame rigidly (the
    # node radii are used unscaled).
    cls, dt = kind
    rng = np.random.default_rng(5)
    c1, c2 = helpers.ball_cloud(rng, 80, 5.0, dtype=dt), helpers.ball_cloud(rng, 90, 5.0, dtype=dt)
    h1, h2 = cls(c1), cls(c2)
    tol = 2e-3 if dt == np.float32 else 1e-8
    contacts = 0
    # the reflection has distinct singular values, so its rotation factor is unique
    for lin in [np.diag([2.0, 0.5, 1.5]), np.array([[1, 0.4, 0], [0, 1, 0.3], [0, 0, 1.2]]), np.diag([1.0, 3.0, -0.6])]:
        p1 = pose(helpers.random_rotation(rng) @ lin, rng.uniform(-3, 3, 3), dt)
        p2 = pose(p1[:3, :3].astype(np.float64) @ helpers.random_rotation(rng), rng.uniform(-8, 8, 3), dt)
        for dirn in rng.normal(size=(4, 3)).astype(dt):
            want = brute_slide(c1, c2, p1, p2, 0.8, dirn)
            got = _bvh.bvh_slide(h1, h2, p1, p2, 0.8, dirn)
            assert got == (NO_CONTACT[dt] if want == 9e9 else pytest.approx(want, abs=tol * (1 + abs(want))))
            contacts += want < 9e9
    assert contacts >= 6


def test_no_contact_across_the_line(kind):
    cls, dt = kind
    rng = np.random.default_rng(8)
    h1, h2 = cls(helpers.ball_cloud(rng, 100, 3.0, dtype=dt)), cls(helpers.ball_cloud(rng, 100, 3.0, dtype=dt))
    # bvh2 40 away along x; sliding along z never meets it
    got = _bvh.bvh_slide(h1, h2, pose(dt=dt), pose(t=(40, 0, 0), dt=dt), 1.0, np.array([0, 0, -2], dt))
    assert got == NO_CONTACT[dt]


def test_vec_equals_single_per_pose(kind):
    cls, dt = kind
    rng = np.random.default_rng(21)
    h1, h2 = cls(helpers.ball_cloud(rng, 300, 8.0, dtype=dt)), cls(helpers.ball_cloud(rng, 250, 8.0, dtype=dt))
    p1s, p2s = helpers.random_poses(rng, 25, 12.0), helpers.random_poses(rng, 25, 12.0)  # float64: converted
    p1s[:, 3] = (1, 2, 3, 4)  # row 3 is never read
    dirn = np.array([0.3, -1.0, 0.2])
    out = _bvh.bvh_slide_vec(h1, h2, p1s, p2s, 1.2, dirn)
    assert out.shape == (25,) and out.dtype == dt
    for i in range(25):
        p1, p2 = p1s[i].astype(dt), p2s[i].astype(dt)
        assert out[i] == _bvh.bvh_slide(h1, h2, p1, p2, 1.2, dirn.astype(dt))
        p1[3], p2[3] = (0, 0, 0, 1), (0, 0, 0, 1)
        assert out[i] == _bvh.bvh_slide(h1, h2, p1, p2, 1.2, dirn.astype(dt))
    one = _bvh.bvh_slide_vec(h1, h2, p1s[0].astype(dt), p2s[0].astype(dt), 1.2, dirn)
    assert one.shape == (1,) and one[0] == out[0]


@pytest.mark.parametrize(
    "args",
    [
        lambda f, d: (f, d, np.eye(4), np.eye(4), 1.0, np.ones(3)),  # mixed classes
        lambda f, d: (d, d, np.eye(4), np.eye(4), 1.0, np.ones(4)),  # dirn of 4
        lambda f, d: (d, d, np.eye(3), np.eye(4), 1.0, np.ones(3)),  # pose of 3x3
        lambda f, d: (d, d, np.eye(4), np.eye(4), "1", np.ones(3)),  # rad not a number
    ],
    ids=["mixed", "dirn4", "pose3", "rad_str"],
)
def test_unconvertible_arguments_raise_type_error(args):
    f = _bvh.SphereBVH_float(np.zeros((2, 3), np.float32))
    d = _bvh.SphereBVH_double(np.zeros((2, 3)))
    with pytest.raises(TypeError):
        _bvh.bvh_slide(*args(f, d))


def test_threads_give_serial_answers(kind):
    cls, dt = kind
    rng = np.random.default_rng(99)
    h1, h2 = cls(helpers.ball_cloud(rng, 1500, 15.0, dtype=dt)), cls(helpers.ball_cloud(rng, 1500, 15.0, dtype=dt))
    jobs = [
        (helpers.random_poses(rng, 60, 20.0, dtype=dt), helpers.random_poses(rng, 60, 20.0, dtype=dt), rng.normal(size=3).astype(dt))
        for _ in range(8)
    ]
    helpers.assert_threads_give_serial_answers(lambda j: _bvh.bvh_slide_vec(h1, h2, *j[:2], 1.5, j[2]), jobs,
                                               threads=4, rounds=2)
