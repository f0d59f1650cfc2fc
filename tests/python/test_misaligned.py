"""C-contiguous arrays whose buffer starts at an odd byte offset: every entry
point gives the results of an aligned copy of the same data, and output rows
land in the caller's misaligned memory. (The sanitizer run catches any read or
write through a misaligned pointer.)"""

import numpy as np
import pytest

import _bvh
import _pindrel
from helpers import CLASS_OF, KIND_IDS, POSE_ARRAY_CALLS, assert_same, ball_cloud, random_poses


def misaligned(a):
    """A copy of `a` in a buffer that starts one byte past an aligned address."""
    a = np.asarray(a)
    raw = np.zeros(a.nbytes + 1 + a.itemsize, np.uint8)
    start = 1 if raw.ctypes.data % a.itemsize == 0 else 0
    m = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    m[...] = a
    assert m.flags.c_contiguous and (a.size == 0 or a.itemsize == 1 or not m.flags.aligned)
    return m


@pytest.fixture(scope="module", params=list(CLASS_OF), ids=KIND_IDS)
def scene(request):
    dt = request.param
    cls = CLASS_OF[dt]
    rng = np.random.default_rng(12)
    c1, c2 = ball_cloud(rng, 300, radius=4.0, dtype=dt), ball_cloud(rng, 250, radius=4.0, dtype=dt)
    return dict(dt=dt, cls=cls, c1=c1, c2=c2, b1=cls(c1), b2=cls(c2),
                p1=random_poses(rng, 7, translation=3.0, dtype=dt),
                p2=random_poses(rng, 7, translation=3.0, dtype=dt))


@pytest.mark.parametrize("name", list(POSE_ARRAY_CALLS))
@pytest.mark.parametrize("which", ["pos1", "pos2", "both", "single pose"])
def test_pose_stacks(scene, name, which):
    call, b1, b2 = POSE_ARRAY_CALLS[name], scene["b1"], scene["b2"]
    p1, p2 = scene["p1"], scene["p2"]
    if which == "single pose":
        p1, p2 = p1[0], p2[0]
    want = call(b1, b2, p1, p2)
    m1 = misaligned(p1) if which != "pos2" else p1
    m2 = misaligned(p2) if which != "pos1" else p2
    assert_same(call(b1, b2, m1, m2), want)


@pytest.mark.parametrize("name", ["bvh_collect_pairs_vec", "bvh_collect_pairs_range_vec"])
def test_collection_with_the_other_pose_dtype(scene, name):
    other = np.float64 if scene["dt"] == np.float32 else np.float32
    p1, p2 = scene["p1"].astype(other), scene["p2"].astype(other)
    call = POSE_ARRAY_CALLS[name]
    assert_same(call(scene["b1"], scene["b2"], misaligned(p1), misaligned(p2)),
                call(scene["b1"], scene["b2"], p1, p2))


@pytest.mark.parametrize("name", ["bvh_collect_pairs", "naive_collect_pairs"])
@pytest.mark.parametrize("rows", [0, 5, 100000])
def test_output_rows_land_in_misaligned_memory(scene, name, rows):
    f = getattr(_bvh, name)
    b1, b2, p1, p2 = scene["b1"], scene["b2"], scene["p1"][0], scene["p2"][0]
    aligned = np.full((rows, 2), -7, np.int32)
    out = misaligned(aligned)
    want, got = f(b1, b2, p1, p2, 1.0, aligned), f(b1, b2, p1, p2, 1.0, out)
    assert np.array_equal(out, aligned)  # rows written in place, the rest untouched
    if name == "bvh_collect_pairs":
        view, overflow = got
        assert overflow == want[1] and np.array_equal(view, want[0])
        assert view.size == 0 or np.shares_memory(view, out)
    else:
        assert got == want
    if rows == 100000:
        assert (aligned[:, 0] != -7).sum() > 0


def test_other_arguments(scene):
    cls, dt, c1 = scene["cls"], scene["dt"], scene["c1"]
    which = np.arange(len(c1)) % 3 > 0
    ids = np.arange(len(c1), dtype=np.int32) * 3 - 100
    b = cls(misaligned(c1), misaligned(which), misaligned(ids))
    assert_same(b.__getstate__(), cls(c1, which, ids).__getstate__())
    restored = cls.__new__(cls)
    restored.__setstate__(tuple(misaligned(x) for x in b.__getstate__()))
    assert_same(restored.__getstate__(), b.__getstate__())
    e = np.eye(4, dtype=dt)
    point = np.array([0.5, -1.0, 2.0], dt)
    assert_same(_bvh.bvh_min_dist_one(b, misaligned(point)), _bvh.bvh_min_dist_one(b, point))
    assert_same(_bvh.bvh_min_dist(b, scene["b2"], misaligned(e), misaligned(scene["p2"][0])),
         _bvh.bvh_min_dist(b, scene["b2"], e, scene["p2"][0]))


@pytest.mark.parametrize("dt", [np.float32, np.float64])
@pytest.mark.parametrize("shape", [(200, 3), (200,), (1, 4), (0, 3)])
def test_pindrel(dt, shape):
    rng = np.random.default_rng(3)
    x = rng.normal(size=shape).astype(dt)
    m = misaligned(x) if x.size else x
    before = m.copy()
    seeds, labels = _pindrel.pindrel(m, 0.8)
    want_seeds, want_labels = _pindrel.pindrel(x, 0.8)
    assert np.array_equal(seeds, want_seeds) and labels == want_labels
    assert np.array_equal(m, before)  # read only
