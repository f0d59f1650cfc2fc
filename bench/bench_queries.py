"""Pair queries of two posed hierarchies against scipy's cKDTree and the naive references.

Workload: two clouds of 2,000 points uniform in balls of radius 15, and a stack
of random rigid poses that place the second cloud against the first at the
distance where about half of the poses clash at mindist 3.0. Measured in one
run, for float and double hierarchies:

  isect     bvh_isect_vec          vs per-pose cKDTree query(k=1, distance_upper_bound)
                                   and vs naive_isect (on a subset of poses)
  min_dist  bvh_min_dist_vec       vs per-pose cKDTree query(k=1)
  count     bvh_count_pairs_vec    vs per-pose cKDTree query_ball_point(return_length=True)
  threads   each _vec query with its poses split over 2 Python threads, as
            throughput relative to one thread
  overhead  one bvh_isect call on two 10-point hierarchies, beside a no-op
            pybind11 call (len of an empty hierarchy)

cKDTree of cloud 1 is built once; per pose cloud 2 is transformed with numpy.
Times are the best of --repeat runs. numpy's BLAS is kept to one thread, so
that its idle worker threads do not spin beside the measured threads.

    python bench/bench_queries.py [--poses N] [--subset N] [--repeat R]
"""

import argparse
import math
import os
import threading
import time
import timeit

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

from workload import ball_cloud, best_time, random_rotations  # noqa: E402
import _bvh  # noqa: E402

MINDIST = 3.0
MAXDIST = 5.0
RADIUS = 15.0
NPTS = 2000


def poses_at(rng, n, dist):
    """n rigid poses: random rotation, translation of length dist in a random direction."""
    p = np.zeros((n, 4, 4))
    p[:, :3, :3] = random_rotations(rng, n)
    d = rng.normal(size=(n, 3))
    p[:, :3, 3] = d / np.linalg.norm(d, axis=1, keepdims=True) * dist
    p[:, 3, 3] = 1.0
    return p


def half_clash_distance(b1, b2, rng):
    """Centre distance at which about half of the random poses clash at MINDIST."""
    lo, hi = 0.0, 2 * RADIUS + MINDIST
    eye = np.eye(4)
    for _ in range(30):
        mid = 0.5 * (lo + hi)
        frac = _bvh.bvh_isect_vec(b1, b2, eye, poses_at(np.random.default_rng(99), 2000, mid), MINDIST).mean()
        lo, hi = (mid, hi) if frac > 0.5 else (lo, mid)
    return 0.5 * (lo + hi)


def kd_per_pose(tree, cloud2, poses, what):
    out = np.empty(len(poses))
    for k, p in enumerate(poses):
        pts = cloud2 @ p[:3, :3].T + p[:3, 3]
        if what == "isect":
            d, _ = tree.query(pts, k=1, distance_upper_bound=MINDIST)
            out[k] = np.isfinite(d).any()
        elif what == "min_dist":
            d, _ = tree.query(pts, k=1)
            out[k] = d.min()
        else:
            out[k] = tree.query_ball_point(pts, MAXDIST, return_length=True).sum()
    return out


def split_threads(fn, nthreads):
    """Runs fn(part) on nthreads Python threads at once, one part each."""
    threads = [threading.Thread(target=fn, args=(t,)) for t in range(nthreads)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--poses", type=int, default=10_000)
    ap.add_argument("--subset", type=int, default=200, help="poses for naive_isect")
    ap.add_argument("--kd-poses", type=int, default=2_000, help="poses for the cKDTree loops")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    rng = np.random.default_rng(2024)
    c1 = ball_cloud(rng, NPTS, RADIUS)
    c2 = ball_cloud(rng, NPTS, RADIUS)
    tree = cKDTree(c1)
    dist = half_clash_distance(_bvh.SphereBVH_double(c1), _bvh.SphereBVH_double(c2), rng)
    pos2 = poses_at(rng, args.poses, dist)
    pos1 = np.ascontiguousarray(np.broadcast_to(np.eye(4), pos2.shape))
    nkd = min(args.kd_poses, args.poses)
    kd = {w: best_time(lambda w=w: kd_per_pose(tree, c2, pos2[:nkd], w), args.repeat)[0] / nkd
          for w in ("isect", "min_dist", "count")}
    kd_ref = {w: kd_per_pose(tree, c2, pos2[:nkd], w) for w in ("isect", "min_dist", "count")}

    print(f"two clouds of {NPTS} points in balls of radius {RADIUS}; {args.poses} poses at centre distance "
          f"{dist:.2f}; mindist {MINDIST}, maxdist {MAXDIST}")
    print(f"cKDTree per pose (us): isect {1e6 * kd['isect']:.1f}, min_dist {1e6 * kd['min_dist']:.1f}, "
          f"count {1e6 * kd['count']:.1f}  (best of {args.repeat}, {nkd} poses)")
    print()
    print(f"{'query':<10} {'type':<7} {'us/pose':>9} {'x cKDTree':>10} {'x naive':>9} {'2 threads':>10} "
          f"{'agree':>7}  notes")

    for dtype, cls in ((np.float32, _bvh.SphereBVH_float), (np.float64, _bvh.SphereBVH_double)):
        b1, b2 = cls(c1.astype(dtype)), cls(c2.astype(dtype))
        p1, p2 = pos1.astype(dtype), pos2.astype(dtype)
        name = np.dtype(dtype).name
        queries = {
            "isect": lambda a, b: _bvh.bvh_isect_vec(b1, b2, a, b, MINDIST),
            "min_dist": lambda a, b: _bvh.bvh_min_dist_vec(b1, b2, a, b),
            "count": lambda a, b: _bvh.bvh_count_pairs_vec(b1, b2, a, b, MAXDIST),
        }
        for what, q in queries.items():
            t = best_time(lambda: q(p1, p2), args.repeat)[0] / args.poses
            res = q(p1, p2)
            res = res[0] if what == "min_dist" else res
            ref = kd_ref[what]
            if what == "min_dist":
                agree = np.mean(np.abs(res[:nkd] - ref) <= 1e-4 * np.maximum(1.0, ref))
            else:
                agree = np.mean(res[:nkd] == ref)
            notes = ""
            if what == "isect":
                notes = f"clash fraction {np.mean(res):.3f}"
            elif what == "count":
                notes = f"mean count {np.mean(res):.1f}"

            naive = ""
            if what == "isect":
                sub = min(args.subset, args.poses)
                tn = best_time(lambda: [_bvh.naive_isect(b1, b2, p1[k], p2[k], MINDIST) for k in range(sub)],
                               1)[0] / sub
                naive = f"{tn / t:.0f}"

            # One thread and two threads alternate, so that both see the same
            # machine load; each keeps its best run. The workload is repeated
            # to last about half a second, so that a short run's scheduling
            # noise does not decide the ratio.
            half = args.poses // 2
            parts = [(p1[:half], p2[:half]), (p1[half:], p2[half:])]
            reps = max(1, math.ceil(0.5 / (t * args.poses)))

            def one_thread():
                for _ in range(reps):
                    q(p1, p2)

            def two_threads(k):
                for _ in range(reps):
                    q(*parts[k])

            t1 = t2 = math.inf
            for _ in range(args.repeat):
                t1 = min(t1, best_time(one_thread, 1)[0])
                t2 = min(t2, best_time(lambda: split_threads(two_threads, 2), 1)[0])
            print(f"{what:<10} {name:<7} {1e6 * t:>9.2f} {kd[what] / t:>10.1f} {naive:>9} {t1 / t2:>10.2f} "
                  f"{agree:>7.3f}  {notes}")

    print()
    rng = np.random.default_rng(5)
    for dtype, cls in ((np.float32, _bvh.SphereBVH_float), (np.float64, _bvh.SphereBVH_double)):
        s1 = cls(ball_cloud(rng, 10, 2.0).astype(dtype))
        s2 = cls(ball_cloud(rng, 10, 2.0).astype(dtype))
        empty = cls(np.zeros((0, 3), dtype))
        eye = np.eye(4, dtype=dtype)
        far = eye.copy()
        far[0, 3] = 3.0
        n = 200_000
        t_isect = min(timeit.repeat(lambda: _bvh.bvh_isect(s1, s2, eye, far, 0.5), number=n, repeat=args.repeat)) / n
        t_len = min(timeit.repeat(lambda: cls.__len__(empty), number=n, repeat=args.repeat)) / n
        print(f"overhead {np.dtype(dtype).name}: bvh_isect on 10 x 10 points {1e6 * t_isect:.2f} us per call, "
              f"no-op pybind11 call (__len__ of an empty hierarchy) {1e6 * t_len:.2f} us")


if __name__ == "__main__":
    main()
