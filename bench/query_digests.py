"""Digests of query results on a corpus of clouds and poses, to show that a
speed or structure change leaves every result bit for bit as it was.

Run it against the build before the change (save) and after every step
(check). Distances are compared by their exact bits; ids, pair lists (in their
visiting order), counts, flags and trimmed ranges exactly. The corpus: empty,
one-, two- and three-object hierarchies, balls of 300 and 2,000 points,
duplicates, a lattice (under whole-number shifts, so that many distances tie),
clusters, NaN and infinite coordinates, an offset of 1e4 and a line; float and
double; random rigid poses 0 to 25 apart (clashing and apart) for every _vec
query, single-pose calls on every seventh pose, and bvh_min_dist_one at 300
points and at NaN, infinite and far points.

    PYTHONPATH=build/dev python bench/query_digests.py save before.pkl
    PYTHONPATH=build/dev python bench/query_digests.py check before.pkl
"""

import hashlib
import pickle
import sys

import numpy as np

import _bvh
from workload import ball_cloud, random_rotations

NPOSES = 60


def poses(rng, n, dist, rotate=True):
    """n rigid poses, translations of the given lengths in random directions."""
    p = np.zeros((n, 4, 4))
    p[:, 3, 3] = 1
    p[:, :3, :3] = random_rotations(rng, n) if rotate else np.eye(3)
    d = rng.normal(size=(n, 3))
    p[:, :3, 3] = d / np.linalg.norm(d, axis=1, keepdims=True) * np.asarray(dist).reshape(-1, 1)
    return p


def clouds(rng):
    g = np.arange(6.0)
    nan = ball_cloud(rng, 200, 10.0)
    nan[rng.choice(200, 7, replace=False), rng.integers(0, 3, 7)] = np.nan
    inf = ball_cloud(rng, 100, 10.0)
    inf[[3, 50], [0, 2]] = [np.inf, -np.inf]
    return {
        "empty": np.zeros((0, 3)),
        "one": np.array([[0.5, -1.0, 2.0]]),
        "two": np.array([[0.0, 0, 0], [1.0, 0, 0]]),
        "three": rng.normal(size=(3, 3)),
        "ball300": ball_cloud(rng, 300, 10.0),
        "ball2000": ball_cloud(rng, 2000, 15.0),
        "dups": np.repeat(ball_cloud(rng, 40, 10.0), 5, axis=0),
        "grid": np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3),
        "clusters": np.concatenate([ball_cloud(rng, 50, 0.3) + rng.normal(size=3) * 8 for _ in range(6)]),
        "nan": nan,
        "inf": inf,
        "offset": ball_cloud(rng, 300, 10.0) + 1e4,
        "line": np.outer(np.linspace(-5, 5, 150), [1.0, 2.0, -0.5]),
    }


def digest(*arrays):
    h = hashlib.sha256()
    for a in arrays:
        a = np.ascontiguousarray(a)
        h.update(f"{a.dtype}{a.shape}".encode())
        h.update(a.tobytes())
    return h.hexdigest()


def digest_values(values):
    """Digest of Python results: floats by their exact bits, the rest by repr."""
    def exact(v):
        if isinstance(v, tuple):
            return tuple(exact(x) for x in v)
        if isinstance(v, float):
            return np.float64(v).tobytes()
        if isinstance(v, np.ndarray):
            return (str(v.dtype), v.shape, v.tobytes())
        return v
    return hashlib.sha256(repr([exact(v) for v in values]).encode()).hexdigest()


def pair_records(out, key, b1, b2, P1, P2, dt):
    d, i1, i2 = _bvh.bvh_min_dist_vec(b1, b2, P1, P2)
    out[key + "min_dist_vec"] = digest(d, i1, i2)
    out[key + "isect_vec"] = digest(*[_bvh.bvh_isect_vec(b1, b2, P1, P2, m) for m in (0.0, 0.5, 3.0, 1e30)])
    out[key + "count_vec"] = digest(*[_bvh.bvh_count_pairs_vec(b1, b2, P1, P2, m) for m in (0.5, 3.0, 8.0)])
    out[key + "collect_vec"] = digest(*_bvh.bvh_collect_pairs_vec(b1, b2, P1, P2, 3.0))
    out[key + "collect_range_vec"] = digest(*_bvh.bvh_collect_pairs_range_vec(
        b1, b2, P1, P2, 3.0, lb1=np.array([10], np.int32), ub1=np.array([200], np.int32), nasym1=-1))
    out[key + "isect_range"] = digest(*_bvh.bvh_isect_range(b1, b2, P1, P2, 2.0))
    out[key + "isect_fixed_range_vec"] = digest(*_bvh.bvh_isect_fixed_range_vec(b1, b2, P1, P2, 2.0))
    for rad, dv in ((0.5, (1.0, 0, 0)), (0.0, (0.0, 0.6, 0.8)), (1.5, (-0.48, 0.6, 0.64))):
        out[key + f"slide_vec {rad}"] = digest(_bvh.bvh_slide_vec(b1, b2, P1, P2, rad, np.array(dv, dt)))
    singles = []
    for k in range(0, len(P1), 7):
        singles += [_bvh.bvh_min_dist(b1, b2, P1[k], P2[k]),
                    _bvh.bvh_slide(b1, b2, P1[k], P2[k], 0.7, np.array([0, 0, 1.0], dt)),
                    _bvh.bvh_count_pairs(b1, b2, P1[k], P2[k], 2.5),
                    _bvh.bvh_isect(b1, b2, P1[k], P2[k], 1.0),
                    _bvh.bvh_isect_range_single(b1, b2, P1[k], P2[k], 2.0)]
    rows, over = _bvh.bvh_collect_pairs(b1, b2, P1[0], P2[0], 4.0, np.zeros((5000, 2), np.int32))
    singles.append((np.array(rows), over))
    out[key + "single poses"] = digest_values(singles)


def record():
    cs = clouds(np.random.default_rng(7))
    names = list(cs)
    # Every cloud against itself, and the small and awkward ones against all.
    pairs = [(a, b) for a in names for b in names
             if a == b or a in ("empty", "one", "ball300", "dups", "grid", "nan")]
    out = {}
    for dt, cls in ((np.float32, _bvh.SphereBVH_float), (np.float64, _bvh.SphereBVH_double)):
        h = {k: cls(v.astype(dt)) for k, v in cs.items()}
        for a, b in pairs:
            rng = np.random.default_rng(names.index(a) * 100 + names.index(b))
            p2 = poses(rng, NPOSES, rng.uniform(0, 25, NPOSES)).astype(dt)
            p1 = poses(rng, NPOSES, rng.uniform(0, 3, NPOSES)).astype(dt)
            shifts = poses(rng, NPOSES, np.round(rng.uniform(0, 6, NPOSES)), rotate=False)
            shifts[:, :3, 3] = np.round(shifts[:, :3, 3])
            eye = np.ascontiguousarray(np.broadcast_to(np.eye(4, dtype=dt), shifts.shape))
            key = f"{dt.__name__} {a} x {b} "
            pair_records(out, key + "random poses: ", h[a], h[b], p1, p2, dt)
            pair_records(out, key + "whole shifts: ", h[a], h[b], eye, shifts.astype(dt), dt)
            out[key + "min_dist_fixed"] = digest_values([_bvh.bvh_min_dist_fixed(h[a], h[b])])
        rng = np.random.default_rng(3)
        pts = np.concatenate([ball_cloud(rng, 300, 20.0), [[np.nan, 0, 0], [np.inf, 0, 0], [0, 0, 0], [1e20, 0, 0]]])
        for a in names:
            q = np.concatenate([pts, cs[a][:20]]).astype(dt)
            res = [_bvh.bvh_min_dist_one(h[a], p) for p in q]
            out[f"{dt.__name__} {a} min_dist_one"] = digest(np.array([r[0] for r in res], dt),
                                                            np.array([r[1] for r in res], np.int64))
    return out


def main():
    mode, path = sys.argv[1], sys.argv[2]
    rec = record()
    if mode == "save":
        with open(path, "wb") as f:
            pickle.dump(rec, f)
        print(f"{len(rec)} digests saved to {path}")
        return 0
    with open(path, "rb") as f:
        old = pickle.load(f)
    bad = [k for k in old if old[k] != rec.get(k)]
    print(f"{len(old)} digests, {len(bad)} differ")
    for k in bad[:40]:
        print("  differs:", k)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
