"""Shared by the Python tests, imported by name (`from helpers import CLASSES`):
the two hierarchy classes with their coordinate dtypes, generators of clouds
and rigid poses, checks on pickled states and pair queries, the run of a
function from several threads against its serial results, and the table of
the entry points that take pose arrays."""

import threading

import numpy as np
import pytest

import _bvh
import _dravel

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


def assert_same(a, b):
    """a and b are equal item by item: nested dicts, lists and tuples compared
    entry by entry, arrays by dtype, shape and values (NaN equal to NaN), any
    other value by ==."""
    if isinstance(a, dict) or isinstance(b, dict):
        assert isinstance(a, dict) and isinstance(b, dict) and a.keys() == b.keys()
        for k in a:
            assert_same(a[k], b[k])
    elif isinstance(a, (list, tuple)) or isinstance(b, (list, tuple)):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b, strict=True):
            assert_same(x, y)
    elif isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        assert isinstance(a, np.ndarray) and isinstance(b, np.ndarray)
        assert a.dtype == b.dtype and a.shape == b.shape
        assert np.array_equal(a, b, equal_nan=a.dtype.kind in "fc")
    else:
        assert a == b


def assert_threads_give_serial_answers(work, jobs, threads, rounds=1):
    """Runs work(job) for every job serially, then `rounds` times over from
    `threads` threads started together (task k runs job k % len(jobs) on thread
    k % threads), and asserts that no thread raised and that every threaded
    result equals the serial result of its job (assert_same). Returns the
    serial results."""
    serial = [work(job) for job in jobs]
    tasks = len(jobs) * rounds
    results = [None] * tasks
    errors = []
    start = threading.Barrier(threads)

    def worker(t):
        try:
            start.wait()
            for k in range(t, tasks, threads):
                results[k] = work(jobs[k % len(jobs)])
        except BaseException as e:  # reported by the calling thread
            errors.append(e)

    pool = [threading.Thread(target=worker, args=(t,)) for t in range(threads)]
    for th in pool:
        th.start()
    for th in pool:
        th.join()
    assert not errors, errors
    for k, got in enumerate(results):
        assert_same(got, serial[k % len(jobs)])
    return serial


#: Every entry point that takes pose arrays, called as f(b1, b2, pos1, pos2)
#: (dravel2_split takes the two pose arrays only). The id windows are int32,
#: so that the collection functions take the row of the pose dtype.
POSE_ARRAY_CALLS = {
    "bvh_min_dist_vec": lambda b1, b2, p1, p2: _bvh.bvh_min_dist_vec(b1, b2, p1, p2),
    "bvh_isect_vec": lambda b1, b2, p1, p2: _bvh.bvh_isect_vec(b1, b2, p1, p2, 1.0),
    "bvh_count_pairs_vec": lambda b1, b2, p1, p2: _bvh.bvh_count_pairs_vec(b1, b2, p1, p2, 1.0),
    "bvh_slide_vec": lambda b1, b2, p1, p2: _bvh.bvh_slide_vec(b1, b2, p1, p2, 0.3, np.array([1.0, 0.5, 0.0])),
    "bvh_collect_pairs_vec": lambda b1, b2, p1, p2: _bvh.bvh_collect_pairs_vec(b1, b2, p1, p2, 1.0),
    "bvh_collect_pairs_range_vec": lambda b1, b2, p1, p2: _bvh.bvh_collect_pairs_range_vec(
        b1, b2, p1, p2, 1.0, np.array([10], np.int32), np.array([200], np.int32)),
    "bvh_isect_fixed_range_vec": lambda b1, b2, p1, p2: _bvh.bvh_isect_fixed_range_vec(
        b1, b2, p1, p2, 1.0, np.array([5], np.int32), np.array([250], np.int32)),
    "bvh_isect_range": lambda b1, b2, p1, p2: _bvh.bvh_isect_range(b1, b2, p1, p2, 1.0),
    "dravel2_split": lambda b1, b2, p1, p2: _dravel.dravel2_split(p1, p2, 1.5),
}

#: The entry points of POSE_ARRAY_CALLS with a row for each pose dtype whatever
#: the hierarchies' type; the others convert poses to the hierarchies' type.
EITHER_POSE_DTYPE = {"bvh_collect_pairs_vec", "bvh_collect_pairs_range_vec", "dravel2_split"}
