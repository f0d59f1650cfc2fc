"""Pair queries of two posed hierarchies against cKDTree, the peer libraries and the naive references.

Workload: two clouds of 2,000 points uniform in balls of radius 15, and a stack
of random rigid poses that place the second cloud against the first at the
distance where about half of the poses clash at mindist 3.0. Measured in one
run, for float and double hierarchies:

  isect     bvh_isect_vec          is some pair closer than 3.0?
  min_dist  bvh_min_dist_vec       smallest pair distance
  count     bvh_count_pairs_vec    pairs closer than 5.0
  threads   each _vec query with its poses split over 2 Python threads, as
            throughput relative to one thread; each thread is pinned to a
            core of its own (the two idlest the process may use, the single
            thread to the first of them), where there are two
  overhead  one bvh_isect call on two 10-point hierarchies, beside a no-op
            pybind11 call (len of an empty hierarchy)

References, each on the first --ref-poses poses (naive_ on --subset poses):
  cKDTree   of cloud 1, built once; per pose cloud 2 moved with numpy, then
            query(k=1, distance_upper_bound), query(k=1), query_ball_point(return_length)
  naive_    naive_isect, naive_min_dist, naive_collect_pairs (its pair count)
  peers     coal, python-fcl, pykdtree, scikit-learn, open3d where installed
            (bench/requirements-bench.txt; see workload.Peers for how each is
            called); a missing one is skipped with one line.
Every side is timed best of --repeat runs in this one process, the runs of
all sides of one query interleaved so that they share the machine's load. The
ratios compare each reference with the hierarchy query timed on the very
poses the reference ran on (the first --ref-poses), in runs of about the same
length as the reference's, so that neither side's best run is the luckier for
being shorter; us/pose is the hierarchy query over the whole stack. Each
reference's answers are checked against the hierarchy's on its poses (distances
within rounding, clash flags and counts equal but for pairs at the limit). The
references run in double precision, also beside the float32 hierarchies.
numpy's BLAS and OpenMP peers
are kept to one thread, so that every side runs on one core.

    python bench/bench_queries.py [--poses N] [--ref-poses N] [--subset N] [--repeat R]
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

import _bvh  # noqa: E402
from workload import Peers, ball_cloud, best_time, random_rotations, transformed  # noqa: E402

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


def kd_per_pose(tree, cloud2, poses, what, limit):
    out = np.empty(len(poses))
    for k, p in enumerate(poses):
        pts = transformed(cloud2, p)
        if what == "isect":
            d, _ = tree.query(pts, k=1, distance_upper_bound=limit)
            out[k] = np.isfinite(d).any()
        elif what == "min_dist":
            d, _ = tree.query(pts, k=1)
            out[k] = d.min()
        else:
            out[k] = tree.query_ball_point(pts, limit, return_length=True).sum()
    return out


def naive_per_pose(b1, b2, pos1, pos2, what, limit):
    if what == "isect":
        return np.array([_bvh.naive_isect(b1, b2, a, b, limit) for a, b in zip(pos1, pos2)])
    if what == "min_dist":
        return np.array([_bvh.naive_min_dist(b1, b2, a, b) for a, b in zip(pos1, pos2)])
    out = np.zeros((0, 2), np.int32)  # only the returned count is used
    return np.array([_bvh.naive_collect_pairs(b1, b2, a, b, limit, out) for a, b in zip(pos1, pos2)])


def agreement(what, ours, ref, dtype):
    """Fraction of poses on which a reference gives our answer: distances
    within rounding of the hierarchy's type, flags and counts equal."""
    ours = np.asarray(ours, np.float64)
    ref = np.asarray(ref, np.float64)
    if what == "min_dist":
        tol = 1e-5 if dtype == np.float32 else 1e-9
        return np.mean(np.abs(ours - ref) <= tol * np.maximum(1.0, np.abs(ref)))
    return np.mean(ours == ref)


def idlest_cores(n, seconds=0.2):
    """The n cores of this process's affinity set that were idle the longest
    over `seconds`, with the idle share of each (from /proc/stat); None where
    fewer than n cores are allowed or threads cannot be pinned."""
    if not hasattr(os, "sched_setaffinity"):
        return None
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < n:
        return None

    def ticks():  # core -> (idle ticks, all ticks)
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                name, *fields = line.split()
                if name[:3] == "cpu" and name[3:].isdigit():
                    v = [int(x) for x in fields]
                    out[int(name[3:])] = (v[3] + v[4], sum(v))
        return out

    try:
        before = ticks()
        time.sleep(seconds)
        after = ticks()
    except OSError:
        return [(c, math.nan) for c in allowed[:n]]
    share = {}
    for c in allowed:
        idle, total = (after.get(c, (0, 0))[k] - before.get(c, (0, 0))[k] for k in (0, 1))
        share[c] = idle / total if total else 0.0
    return [(c, share[c]) for c in sorted(allowed, key=lambda c: -share[c])[:n]]


def split_threads(fn, nthreads, cores=None):
    """Runs fn(part) on nthreads Python threads at once, one part each; thread
    t on core cores[t] alone when cores are given (the affinity of a thread is
    its own on Linux)."""
    def run(t):
        if cores:
            os.sched_setaffinity(0, {cores[t]})
        fn(t)

    threads = [threading.Thread(target=run, args=(t,)) for t in range(nthreads)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


LIMIT = {"isect": MINDIST, "min_dist": None, "count": MAXDIST}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--poses", type=int, default=10_000)
    ap.add_argument("--ref-poses", type=int, default=200, help="poses for cKDTree and the peers")
    ap.add_argument("--subset", type=int, default=30, help="poses for the naive_ references")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    rng = np.random.default_rng(2024)
    c1 = ball_cloud(rng, NPTS, RADIUS)
    c2 = ball_cloud(rng, NPTS, RADIUS)
    dist = half_clash_distance(_bvh.SphereBVH_double(c1), _bvh.SphereBVH_double(c2), rng)
    pos2 = poses_at(rng, args.poses, dist)
    pos1 = np.ascontiguousarray(np.broadcast_to(np.eye(4), pos2.shape))
    nref = min(args.ref_poses, args.poses)
    nsub = min(args.subset, args.poses)

    # References (double precision): name -> (fn(what) or None, poses it runs).
    tree = cKDTree(c1)
    peers = Peers(c1, c2)

    def reference(ref, what):
        """The call that answers `what` for the first poses, or None."""
        if ref == "cKDTree":
            return lambda: kd_per_pose(tree, c2, pos2[:nref], what, LIMIT[what])
        fn = peers.rows[ref].get(what)
        return None if fn is None else (lambda: fn(pos2[:nref], LIMIT[what]))

    print(f"two clouds of {NPTS} points in balls of radius {RADIUS}; {args.poses} poses at centre distance "
          f"{dist:.2f}; mindist {MINDIST}, maxdist {MAXDIST}; best of {args.repeat} for every side, the "
          f"runs of all sides interleaved; references on {nref} poses, naive_ on {nsub}")
    print()
    print(f"{'query':<10} {'type':<7} {'us/pose':>9} {'2 threads':>10}  {'reference':<18} {'ref us/pose':>12} "
          f"{'ref/ours':>9} {'agree':>6}")

    for dtype, cls in ((np.float32, _bvh.SphereBVH_float), (np.float64, _bvh.SphereBVH_double)):
        b1, b2 = cls(c1.astype(dtype)), cls(c2.astype(dtype))
        p1, p2 = pos1.astype(dtype), pos2.astype(dtype)
        name = np.dtype(dtype).name
        queries = {
            "isect": lambda a, b: _bvh.bvh_isect_vec(b1, b2, a, b, MINDIST),
            "min_dist": lambda a, b: _bvh.bvh_min_dist_vec(b1, b2, a, b)[0],
            "count": lambda a, b: _bvh.bvh_count_pairs_vec(b1, b2, a, b, MAXDIST),
        }
        for what, q in queries.items():
            # The runs of every side alternate, so that all of them see the
            # same machine load; each side keeps its best run.
            sides = {"ours": lambda: q(p1, p2), "ours on ref poses": lambda: q(p1[:nref], p2[:nref]),
                     "naive_": lambda: naive_per_pose(b1, b2, p1[:nsub], p2[:nsub], what, LIMIT[what])}
            for ref in ["cKDTree"] + peers.names:
                fn = reference(ref, what)
                if fn is not None:
                    sides[ref] = fn
            best, out = {k: math.inf for k in sides}, {}
            for _ in range(args.repeat):
                for k, fn in sides.items():
                    tk, out[k] = best_time(fn, 1)
                    best[k] = min(best[k], tk)
            res = out["ours"]
            t = best["ours"] / args.poses
            t_ref = best["ours on ref poses"] / nref  # the base of every ratio

            # One thread and two threads alternate, so that both see the same
            # machine load; each keeps its best run. The workload is repeated
            # to last about half a second, so that a short run's scheduling
            # noise does not decide the ratio.
            half = args.poses // 2
            parts = [(p1[:half], p2[:half]), (p1[half:], p2[half:])]
            reps = max(1, math.ceil(0.5 / (t * args.poses)))

            def one_thread(_):
                for _ in range(reps):
                    q(p1, p2)

            def two_threads(k):
                for _ in range(reps):
                    q(*parts[k])

            # Each thread on a core of its own, the single thread on the first
            # of the two: unpinned, the two threads may share a core for part of
            # a run, and single runs varied from 0.9x to 1.8x.
            pinned = idlest_cores(2)
            cores = [c for c, _ in pinned] if pinned else None
            t1 = t2 = math.inf
            for _ in range(args.repeat):
                t1 = min(t1, best_time(lambda: split_threads(one_thread, 1, cores), 1)[0])
                t2 = min(t2, best_time(lambda: split_threads(two_threads, 2, cores), 1)[0])

            rows = [("naive_", best["naive_"] / nsub, agreement(what, res[:nsub], out["naive_"], dtype))]
            for ref in sides:
                if ref not in ("ours", "ours on ref poses", "naive_"):
                    rows.append((ref, best[ref] / nref, agreement(what, res[:nref], out[ref], dtype)))
            head = f"{what:<10} {name:<7} {1e6 * t:>9.2f} {t1 / t2:>10.2f}"
            for k, (ref, tr, agree) in enumerate(rows):
                print(f"{head if k == 0 else ' ' * len(head)}  {ref:<18} {1e6 * tr:>12.1f} {tr / t_ref:>8.1f}x "
                      f"{agree:>6.3f}")
            note = {"isect": f"clash fraction {np.mean(res):.3f}", "min_dist": f"median {np.median(res):.3f}",
                    "count": f"mean count {np.mean(res):.1f}"}[what]
            where = (f"2 threads on cores {pinned[0][0]} and {pinned[1][0]}, idle {pinned[0][1]:.0%} and "
                     f"{pinned[1][1]:.0%} before" if pinned else "2 threads not pinned: fewer than 2 cores allowed")
            print(f"{' ' * len(head)}  ({note}; {1e6 * t_ref:.2f} us/pose on the first {nref} poses; {where})")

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
