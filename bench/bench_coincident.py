"""Minimum distance on clouds padded with coincident points, against the same
queries on plain clouds, naive_min_dist and cKDTree.

Arrays padded with zero rows for missing entries are common in this field; a
hierarchy over them holds a large subtree of coincident points, and every pair
of its nodes has a bound below 0. Clouds of N points (default 10,000):

  plain      uniform in a ball of radius 15
  padded     the same with 90% of the rows set to zero
  zeros      np.zeros((N, 3))

Each query runs the cloud against a second cloud of the same kind (own random
points, same padding share) at the identity pose, so the two paddings meet
and the smallest distance is 0; and against itself. Timed, best of --repeat:

  bvh_min_dist      the pair search
  bvh_min_dist_one  the nearest object to the origin and to a point of the
                    cloud (mean of the two)
  naive_min_dist    brute force over all N x N pairs (once: it takes seconds)
  cKDTree           tree of cloud 1 built once, then query(cloud 2, k=1).min()

Ratios: each padded kind against plain (about 1 means padding costs nothing),
and naive / bvh, cKDTree / bvh for every kind. bvh_slide on the same clouds is
listed for information: its contact parameters can be negative, so it cannot
end at a best of 0 and still meets every pair of coincident nodes (N is capped
at --slide-points there). So does bvh_min_dist when two paddings are each
other's nearest items at a distance above 0 (listed too: zeros against zeros
shifted by 1).

    python bench/bench_coincident.py [--points N] [--slide-points N] [--repeat R]
"""

import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

import _bvh  # noqa: E402
from workload import ball_cloud, best_time  # noqa: E402


def clouds(rng, n):
    """{kind: cloud} for the three kinds, each a fresh draw."""
    def padded():
        c = ball_cloud(rng, n, 15.0)
        c[rng.random(n) < 0.9] = 0.0
        return c
    return {"plain": ball_cloud(rng, n, 15.0), "padded": padded(), "zeros": np.zeros((n, 3))}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--points", type=int, default=10_000)
    ap.add_argument("--slide-points", type=int, default=3_000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    rng = np.random.default_rng(2026)
    n = args.points
    first, second = clouds(rng, n), clouds(rng, n)
    eye = np.eye(4)
    print(f"minimum distance, {n} x {n} points, identity pose, best of {args.repeat}")
    print(f"{'type':>7} {'cloud':>7} {'pair':>9} {'bvh ms':>9} {'/plain':>7} {'one us':>8} {'/plain':>7}"
          f" {'naive/bvh':>10} {'kd/bvh':>8}")
    for cls, dt in ((_bvh.SphereBVH_float, np.float32), (_bvh.SphereBVH_double, np.float64)):
        e = eye.astype(dt)
        plain = {}
        for kind in ("plain", "padded", "zeros"):
            c1, c2 = first[kind].astype(dt), second[kind].astype(dt)
            b1, b2 = cls(c1), cls(c2)
            tree = cKDTree(c1.astype(np.float64))
            for pair, other, oc in (("two", b2, c2), ("self", b1, c1)):
                t, (d, _, _) = best_time(lambda: _bvh.bvh_min_dist(b1, other, e, e), args.repeat)
                pts = [np.zeros(3, dt), c1[n // 2]]
                t1, _ = best_time(lambda: [_bvh.bvh_min_dist_one(b1, p) for p in pts], args.repeat)
                t1 /= len(pts)
                tn, dn = best_time(lambda: _bvh.naive_min_dist(b1, other, e, e), 1)
                tk, dk = best_time(lambda: tree.query(oc.astype(np.float64), k=1)[0].min(), args.repeat)
                assert abs(d - dn) <= 1e-4 * (1 + dn) and abs(d - dk) <= 1e-4 * (1 + dk), (kind, pair, d, dn, dk)
                plain.setdefault(pair, (t, t1))
                tp, tp1 = plain[pair]
                print(f"{dt.__name__:>7} {kind:>7} {pair:>9} {1e3 * t:>9.3f} {t / tp:>6.2f}x {1e6 * t1:>8.2f}"
                      f" {t1 / tp1:>6.2f}x {tn / t:>9.0f}x {tk / t:>7.1f}x")

    m = args.slide_points
    print(f"\nnot ended early (for information), {m} x {m} points, best of {args.repeat}")
    shifted = eye.copy()
    shifted[0, 3] = 1.0
    for cls, dt in ((_bvh.SphereBVH_float, np.float32), (_bvh.SphereBVH_double, np.float64)):
        z = cls(np.zeros((m, 3), dt))
        t, (d, _, _) = best_time(lambda: _bvh.bvh_min_dist(z, z, eye.astype(dt), shifted.astype(dt)), args.repeat)
        print(f"{dt.__name__:>7} bvh_min_dist, zeros against zeros shifted by 1: {1e3 * t:.3f} ms (distance {d})")
    print("slide, identity pose, rad 1")
    print(f"{'type':>7} {'cloud':>7} {'bvh ms':>9} {'/plain':>7}")
    for cls, dt in ((_bvh.SphereBVH_float, np.float32), (_bvh.SphereBVH_double, np.float64)):
        e = eye.astype(dt)
        tp = None
        for kind in ("plain", "padded", "zeros"):
            b1, b2 = cls(first[kind][:m].astype(dt)), cls(second[kind][:m].astype(dt))
            t, _ = best_time(lambda: _bvh.bvh_slide(b1, b2, e, e, 1.0, np.array([1.0, 0.0, 0.0])), args.repeat)
            tp = tp or t
            print(f"{dt.__name__:>7} {kind:>7} {1e3 * t:>9.3f} {t / tp:>6.2f}x")


if __name__ == "__main__":
    main()
