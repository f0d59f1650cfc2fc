"""Shared generators for the Python tests: clouds, rigid poses, hierarchies."""

import numpy as np


def ball_cloud(rng, n, radius=15.0, center=(0.0, 0.0, 0.0), dtype=np.float64):
    """n points uniform in a ball."""
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    r = radius * rng.random(n) ** (1.0 / 3.0)
    return (np.asarray(center) + d * r[:, None]).astype(dtype)


def random_rotation(rng):
    """A uniformly random 3x3 rotation matrix."""
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    w, x, y, z = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def random_poses(rng, n, translation=10.0, dtype=np.float64):
    """(n, 4, 4) C-contiguous rigid poses with translations uniform in a cube."""
    p = np.zeros((n, 4, 4))
    for i in range(n):
        p[i, :3, :3] = random_rotation(rng)
    p[:, :3, 3] = rng.uniform(-translation, translation, size=(n, 3))
    p[:, 3, 3] = 1.0
    return np.ascontiguousarray(p.astype(dtype))


def apply_pose(pose, pts):
    """Points mapped by rows 0 to 2 of a 4x4 pose."""
    pose = np.asarray(pose, dtype=np.float64)
    return np.asarray(pts, dtype=np.float64) @ pose[:3, :3].T + pose[:3, 3]
