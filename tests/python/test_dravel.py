"""dravel2_split: all-pairs squared translation distances and rotation terms."""

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided
from scipy.spatial.transform import Rotation

import _dravel
import _pindrel
import helpers

dravel2_split = _dravel.dravel2_split


def rot_x(degrees, dtype=np.float64):
    t = np.radians(degrees)
    p = np.eye(4)
    p[1, 1] = p[2, 2] = np.cos(t)
    p[1, 2], p[2, 1] = -np.sin(t), np.sin(t)
    return p.astype(dtype)


def translated(x, y, z):
    p = np.eye(4)
    p[:3, 3] = x, y, z
    return p


def reference(pos1, pos2, lever):
    """All-pairs distances computed with numpy and scipy, in float64.

    scipy's quaternion is normalised and carries its own sign; the rotation term
    depends on the sign of w, so it is brought to the convention of the native
    conversion: w >= 0 when the trace of the relative rotation is positive,
    otherwise the component of the largest diagonal entry is positive."""
    p1 = np.asarray(pos1, dtype=np.float64).reshape(-1, 4, 4)
    p2 = np.asarray(pos2, dtype=np.float64).reshape(-1, 4, 4)
    m = np.einsum("ikr,jkc->ijrc", p1[:, :3, :3], p2[:, :3, :3])
    q = Rotation.from_matrix(m.reshape(-1, 3, 3)).as_quat().reshape(m.shape[:2] + (4,))
    diag = np.diagonal(m, axis1=2, axis2=3)
    trace = diag.sum(axis=-1)
    lead = np.take_along_axis(q, np.argmax(diag, axis=-1)[..., None], axis=-1)[..., 0]
    q *= np.where(trace > 0, np.sign(q[..., 3]), np.sign(lead))[..., None]
    x, y, z, w = np.moveaxis(q, -1, 0)
    rot = (x * x + (1 - w) ** 2 + y * y + z * z) * 4 * lever * lever
    return rot, trace


def translation_reference(pos1, pos2):
    """dx*dx + dy*dy + dz*dz in the dtype of the poses, summed in that order."""
    t1 = pos1.reshape(-1, 4, 4)[:, :3, 3][:, None, :]
    t2 = pos2.reshape(-1, 4, 4)[:, :3, 3][None, :, :]
    d = t1 - t2
    return d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1] + d[..., 2] * d[..., 2]


def test_module_surface():
    assert _dravel.__doc__ is None
    assert [a for a in dir(_dravel) if not a.startswith("__")] == ["dravel2_split"]
    doc = dravel2_split.__doc__.splitlines()
    assert "1. dravel2_split(arg0: numpy.ndarray[numpy.float32], arg1: numpy.ndarray[numpy.float32], arg2: float) -> tuple" in doc
    assert "2. dravel2_split(arg0: numpy.ndarray[numpy.float64], arg1: numpy.ndarray[numpy.float64], arg2: float) -> tuple" in doc
    assert doc.index(
        "1. dravel2_split(arg0: numpy.ndarray[numpy.float32], arg1: numpy.ndarray[numpy.float32], arg2: float) -> tuple"
    ) < doc.index(
        "2. dravel2_split(arg0: numpy.ndarray[numpy.float64], arg1: numpy.ndarray[numpy.float64], arg2: float) -> tuple"
    )


@pytest.mark.parametrize(
    "shape1, shape2, expected",
    [((4, 4), (4, 4), (1, 1)), ((0, 4, 4), (5, 4, 4), (0, 5)), ((5, 4, 4), (0, 4, 4), (5, 0)),
     ((3, 4, 4), (4, 4), (3, 1)), ((1, 4, 4), (2, 4, 4), (1, 2))],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_result_shapes(shape1, shape2, expected, dtype):
    p1 = np.broadcast_to(np.eye(4, dtype=dtype), shape1).copy()
    p2 = np.broadcast_to(np.eye(4, dtype=dtype), shape2).copy()
    result = dravel2_split(p1, p2, 1.0)
    assert isinstance(result, tuple) and len(result) == 2
    for r in result:
        assert r.shape == expected and r.dtype == dtype and r.flags.c_contiguous and r.flags.owndata


@pytest.mark.parametrize(
    "degrees, expected",
    [(90, 8 * (1 - np.cos(np.pi / 4))), (-90, 8 * (1 - np.cos(np.pi / 4))),
     (150, 5.9294), (-150, 10.0706), (180, 8.0), (0, 0.0)],
)
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_rotation_about_x(degrees, expected, dtype):
    trans, rot = dravel2_split(np.eye(4, dtype=dtype), rot_x(degrees, dtype), 1.0)
    assert trans[0, 0] == 0
    assert rot[0, 0] == pytest.approx(expected, abs=1e-4)


def test_translation_only():
    trans, rot = dravel2_split(translated(1, 2, 3), translated(4, 6, 3), 1.0)
    assert trans[0, 0] == 25.0
    assert rot[0, 0] == 0.0


def test_equal_poses_are_zero():
    p = helpers.random_poses(np.random.default_rng(1), 20)
    trans, rot = dravel2_split(p, p, 3.0)
    assert np.all(np.diag(trans) == 0)
    np.testing.assert_allclose(np.diag(rot), 0, atol=1e-12)


def test_lever():
    rng = np.random.default_rng(2)
    p1, p2 = helpers.random_poses(rng, 6), helpers.random_poses(rng, 7)
    _, unit = dravel2_split(p1, p2, 1.0)
    _, r = dravel2_split(p1, p2, 2.5)
    np.testing.assert_allclose(r, unit * 6.25, rtol=1e-14)
    np.testing.assert_array_equal(dravel2_split(p1, p2, -2.5)[1], r)
    assert np.all(dravel2_split(p1, p2, 0.0)[1] == 0)


def test_last_row_is_ignored():
    rng = np.random.default_rng(3)
    p1, p2 = helpers.random_poses(rng, 5), helpers.random_poses(rng, 4)
    q1, q2 = p1.copy(), p2.copy()
    q1[:, 3] = [1, 2, 3, 4]
    q2[:, 3] = np.nan
    for a, b in zip(dravel2_split(p1, p2, 1.0), dravel2_split(q1, q2, 1.0)):
        np.testing.assert_array_equal(a, b)


def test_non_orthonormal_rotation_is_used_as_given():
    # Both rotation parts 2*I: the relative matrix is 4*I, trace 12, w = sqrt(13)/2.
    p = np.diag([2.0, 2.0, 2.0, 1.0])
    _, rot = dravel2_split(p, p, 1.0)
    assert rot[0, 0] == pytest.approx((1 - np.sqrt(13) / 2) ** 2 * 4, rel=1e-14)


def test_nan_rotation_propagates():
    p = np.eye(4)
    p[0, 0] = np.nan
    trans, rot = dravel2_split(p, np.eye(4), 1.0)
    assert trans[0, 0] == 0 and np.isnan(rot[0, 0])


@pytest.mark.parametrize("dtype, atol", [(np.float64, 1e-9), (np.float32, 2e-4)])
def test_against_scipy(dtype, atol):
    rng = np.random.default_rng(4)
    p1 = helpers.random_poses(rng, 60, dtype=dtype)
    p2 = helpers.random_poses(rng, 70, dtype=dtype)
    # Half-turns and near-identity relative rotations on top of the random ones.
    p2[:4] = p1[:4]
    p2[4, :3, :3] = p1[4, :3, :3] @ rot_x(179.9)[:3, :3]
    p2[5, :3, :3] = p1[5, :3, :3] @ rot_x(-130)[:3, :3]
    lever = 1.7
    trans, rot = dravel2_split(p1, p2, lever)
    assert trans.dtype == dtype and rot.dtype == dtype
    np.testing.assert_array_equal(trans, translation_reference(p1, p2))
    expected, trace = reference(p1, p2, lever)
    # Both branches of the conversion run: angles of 120 degrees and more have trace <= 0.
    assert (trace > 0).sum() > 500 and (trace <= 0).sum() > 500
    np.testing.assert_allclose(rot, expected, rtol=0, atol=atol * lever * lever)


@pytest.mark.parametrize(
    "pos, lever, result_dtype",
    [(np.float64, 1.0, np.float64), (np.float32, 1.0, np.float32), (np.float64, 1, np.float64),
     (np.float32, 1, np.float32), (np.int64, 1.0, np.float32), ("list", 1.0, np.float32),
     ("mixed", 1.0, np.float32)],
)
def test_overload_selection(pos, lever, result_dtype):
    p1 = helpers.random_poses(np.random.default_rng(5), 3)
    p2 = helpers.random_poses(np.random.default_rng(6), 2)
    if pos == "list":
        a, b = p1.tolist(), p2.tolist()
    elif pos == "mixed":
        a, b = p1.astype(np.float32), p2
    else:
        a, b = p1.astype(pos), p2.astype(pos)
    trans, rot = dravel2_split(a, b, lever)
    assert trans.dtype == result_dtype and rot.dtype == result_dtype
    exp_trans, exp_rot = dravel2_split(np.asarray(a, result_dtype), np.asarray(b, result_dtype), float(lever))
    np.testing.assert_array_equal(trans, exp_trans)
    np.testing.assert_array_equal(rot, exp_rot)


@pytest.mark.parametrize(
    "args, kwargs",
    [(("abc", np.eye(4), 1.0), {}), ((np.eye(4), np.eye(4), None), {}), ((np.eye(4), np.eye(4)), {}),
     ((np.eye(4), np.eye(4), "1"), {}), ((), {"pos1": np.eye(4), "pos2": np.eye(4), "lever": 1.0}),
     ((np.eye(4), np.eye(4), 1.0, 2.0), {})],
)
def test_type_errors(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        dravel2_split(*args, **kwargs)


@pytest.mark.parametrize(
    "n1, n2, dtype",
    [(2**32, 2**32, np.float64),  # element count beyond 64 bits
     (2**31, 2**31, np.float64),  # byte count beyond 64 bits
     (2**30, 2**30, np.float64),  # byte count beyond the signed 64-bit range
     (2**31, 2**30, np.float32)],
)
def test_memory_error(n1, n2, dtype):
    # Views that claim far more poses than their buffer holds: the results are
    # refused before any pose is read.
    base = np.eye(4, dtype=dtype)[None].copy()
    s = base.itemsize
    p1 = as_strided(base, shape=(n1, 4, 4), strides=(16 * s, 4 * s, s))
    p2 = as_strided(base, shape=(n2, 4, 4), strides=(16 * s, 4 * s, s))
    with pytest.raises(MemoryError):
        dravel2_split(p1, p2, 1.0)


def test_inputs_are_not_modified():
    rng = np.random.default_rng(7)
    p1, p2 = helpers.random_poses(rng, 8), helpers.random_poses(rng, 9)
    c1, c2 = p1.copy(), p2.copy()
    dravel2_split(p1, p2, 1.0)
    np.testing.assert_array_equal(p1, c1)
    np.testing.assert_array_equal(p2, c2)


def test_threads_get_serial_answers():
    rng = np.random.default_rng(8)
    poses = [helpers.random_poses(rng, 150, dtype=dt) for dt in (np.float64, np.float32)]
    coords = [rng.random((3000, 3)), rng.random((3000, 6)).astype(np.float32)]

    def work(k):
        p = poses[k % 2]
        c = coords[k % 2]
        return dravel2_split(p, p[::-1].copy(), 1.5), _pindrel.pindrel(c, 0.2 + 0.05 * (k % 3))

    helpers.assert_threads_give_serial_answers(work, range(6), threads=8, rounds=4)
