"""bvh_min_dist_one (nearest object to a point) and bvh_print (object listing)."""

import contextlib
import io

import numpy as np
import pytest

import _bvh
import helpers


def build(cls, dt, pts, ids=None):
    pts = np.asarray(pts, dtype=dt).reshape(-1, 3)
    if ids is None:
        return cls(pts)
    return cls(pts, np.zeros(0, bool), np.asarray(ids, np.int32))


# --- nearest object ---------------------------------------------------------


@pytest.mark.parametrize("n", [2, 3, 7, 500])
def test_nearest_object_matches_brute_force(kind, n):
    cls, dt = kind
    rng = np.random.default_rng(n)
    pts = helpers.ball_cloud(rng, n, 10.0, dtype=dt)
    ids = rng.permutation(np.arange(n) - n // 2).astype(np.int32) * 3  # negative ids too
    h = build(cls, dt, pts, ids)
    queries = np.vstack([helpers.ball_cloud(rng, 40, 25.0), pts[:5].astype(np.float64) + 1e-3])
    for q in queries.astype(dt):
        d_all = np.linalg.norm(pts.astype(np.float64) - q.astype(np.float64), axis=1)
        dist, idx = _bvh.bvh_min_dist_one(h, q)
        assert isinstance(dist, float) and isinstance(idx, int)
        assert dist == pytest.approx(d_all.min(), rel=1e-5 if dt == np.float32 else 1e-12)
        order = np.argsort(d_all)
        if d_all[order[1]] - d_all[order[0]] > 1e-3:
            assert idx == ids[order[0]]


@pytest.mark.parametrize(
    "pts, query, expected",
    [
        ([], (1, 2, 3), (None, -1)),  # no objects: largest finite value
        ([(1, 2, 3)], (1, 2, 7), (4.0, 17)),
        ([(1, 2, 3), (4, 5, 6)], (4, 5, 6), (0.0, 18)),  # at an object
        ([(0, 0, 0)], (1e10, 0, 0), (1e10, -1)),  # farther than 9e9: unnamed
        ([(0, 0, 0), (1, 0, 0)], (-1e10, 0, 0), (1e10, -1)),
        ([(0, 0, 0), (1, 0, 0), (2, 0, 0)], (np.nan, 0, 0), (None, -1)),
    ],
    ids=["empty", "one", "at_object", "far_one", "far_two", "nan"],
)
def test_nearest_object_edge_cases(kind, pts, query, expected):
    cls, dt = kind
    h = build(cls, dt, pts, [17 + i for i in range(len(pts))])
    dist, idx = _bvh.bvh_min_dist_one(h, np.array(query, dt))
    want_dist, want_idx = expected
    if want_dist is None:
        assert dist == float(np.finfo(dt).max)
    else:
        assert dist == pytest.approx(want_dist, rel=1e-6)
    assert idx == want_idx


def test_nearest_object_largest_finite_values():
    empty_f = _bvh.SphereBVH_float(np.zeros((0, 3), np.float32))
    empty_d = _bvh.SphereBVH_double(np.zeros((0, 3)))
    assert _bvh.bvh_min_dist_one(empty_f, np.zeros(3, np.float32)) == (3.4028234663852886e38, -1)
    assert _bvh.bvh_min_dist_one(empty_d, np.zeros(3)) == (1.7976931348623157e308, -1)


def test_nearest_object_argument_conversion():
    f = _bvh.SphereBVH_float(np.array([[1, 2, 3]], np.float32))
    assert _bvh.bvh_min_dist_one(f, np.array([1.0, 2.0, 4.0])) == (1.0, 0)  # float64 point converted
    with pytest.raises(TypeError):
        _bvh.bvh_min_dist_one(f, np.zeros(4))
    with pytest.raises(TypeError):
        _bvh.bvh_min_dist_one(np.zeros(3), np.zeros(3))


# --- listing ----------------------------------------------------------------


def listing(h, out=None):
    """bvh_print's result and what it wrote to a replaced sys.stdout."""
    out = io.StringIO() if out is None else out
    with contextlib.redirect_stdout(out):
        result = _bvh.bvh_print(h)
    return result, out.getvalue()


def expected_listing(h, dt):
    pos = h.centers()[:, :3]
    return "".join(f"BVH PT  {i} {np.array(p, dtype=dt)}\n" for i, p in zip(h.obj_id(), pos))


@pytest.mark.parametrize("n", [1, 2, 9, 40])
def test_print_lists_objects_in_storage_order(kind, n):
    cls, dt = kind
    rng = np.random.default_rng(n)
    ids = np.arange(n, dtype=np.int32) - 4  # includes -4
    h = build(cls, dt, helpers.ball_cloud(rng, n, 5.0, dtype=dt), ids)
    result, text = listing(h)
    assert result == 0
    assert text == expected_listing(h, dt)
    lines = text.splitlines()
    assert len(lines) == n
    assert lines[0].startswith("BVH PT  ")
    # storage order, not row order: each id is printed with its own row's position
    coords = h.__getstate__()[3]
    for line, i, p in zip(lines, h.obj_id(), coords):
        assert line == f"BVH PT  {i} {np.array(p, dtype=dt)}"


def test_print_fixed_lines():
    h = build(_bvh.SphereBVH_double, np.float64, [(1.5, -2, 0)], [-4])
    assert listing(h) == (0, "BVH PT  -4 [ 1.5 -2.   0. ]\n")
    f = build(_bvh.SphereBVH_float, np.float32, [(0.1, 2, 3)], [7])
    assert listing(f) == (0, "BVH PT  7 [0.1 2.  3. ]\n")  # float32 text


def test_print_empty_prints_nothing(kind):
    cls, dt = kind
    assert listing(cls(np.zeros((0, 3), dt))) == (0, "")


def test_print_write_errors_propagate():
    class Failing:
        def __init__(self):
            self.calls = 0

        def write(self, s):
            self.calls += 1
            if self.calls == 3:
                raise ValueError("closed")

    out = Failing()
    h = build(_bvh.SphereBVH_double, np.float64, [(0, 0, 0), (1, 1, 1), (2, 2, 2)])
    with pytest.raises(ValueError, match="closed"):
        listing(h, out)
    assert out.calls == 3  # the listing stops at the failing line
