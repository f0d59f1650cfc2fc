"""Pair collection and id-range trimming against scipy and the naive references.

Run against a Release build, e.g.
    PYTHONPATH=build/<dir> .venv/bin/python bench/bench_collect.py

Workload: two clouds of 2,000 points each, uniform in balls of radius 15, and
10,000 random rigid poses placing the second cloud beside the first (about
half of them clash at 3.0); pairs within maxdist 5.0; float and double
hierarchies.

- bvh_collect_pairs_vec over all poses against scipy (cKDTree of cloud 1 built
  once, per pose query_ball_point of the transformed cloud 2) and the peers
  where installed (scikit-learn KDTree / BallTree query_radius, open3d's
  fixed_radius_search, same set-up), timed per pose on --subset poses, and
  against naive_collect_pairs on --naive-subset poses; the sets of pairs are
  compared on those poses before any time is reported.
- bvh_collect_pairs into one preallocated out, called per pose, against
  bvh_count_pairs called per pose.
- bvh_isect_range over all poses beside bvh_isect_vec at 3.0.
Every ratio is taken between figures measured in this run, each side best of
--repeats runs; numpy's BLAS and the OpenMP peers are kept to one thread.
"""

import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

import _bvh  # noqa: E402
from workload import ball_cloud, best_time, optional_import, random_rotations, transformed  # noqa: E402

RADIUS = 15.0
MAXDIST = 5.0
CLASH = 3.0
CLASSES = {np.float32: _bvh.SphereBVH_float, np.float64: _bvh.SphereBVH_double}


def beside_poses(rng, n, lo, hi):
    """Rigid poses whose translation has a random direction and a length
    uniform in [lo, hi]."""
    p = np.zeros((n, 4, 4))
    p[:, :3, :3] = random_rotations(rng, n)
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    p[:, :3, 3] = d * rng.uniform(lo, hi, n)[:, None]
    p[:, 3, 3] = 1.0
    return p


def scipy_pairs(tree1, c2, pose, maxdist):
    """Pairs (row of cloud 1, row of cloud 2) within maxdist: query_ball_point
    of the transformed cloud 2 against the tree of cloud 1."""
    pts = c2 @ pose[:3, :3].T + pose[:3, 3]
    hits = tree1.query_ball_point(pts, maxdist)
    return {(i, j) for j, row in enumerate(hits) for i in row}


def peer_pair_finders(c1):
    """label -> fn(cloud 2 moved by a pose, maxdist) giving the set of pairs
    within maxdist, for the peers that are installed."""
    out = {}
    sk = optional_import("sklearn.neighbors", "scikit-learn")
    if sk is not None:
        for label, cls in (("sklearn KDTree", sk.KDTree), ("sklearn BallTree", sk.BallTree)):
            def pairs(pts, maxdist, tree=cls(c1)):
                hits = tree.query_radius(pts, maxdist)
                return {(int(i), j) for j, row in enumerate(hits) for i in row}
            out[label] = pairs
    o3d = optional_import("open3d", "open3d")
    if o3d is not None:
        indexed = {}

        def pairs(pts, maxdist):
            if maxdist not in indexed:
                nns = o3d.core.nns.NearestNeighborSearch(o3d.core.Tensor(c1))
                nns.fixed_radius_index(maxdist)
                indexed[maxdist] = nns
            idx, _, splits = indexed[maxdist].fixed_radius_search(o3d.core.Tensor(pts), maxdist)
            idx, splits = idx.numpy(), splits.numpy()
            return {(int(idx[k]), j) for j in range(len(pts)) for k in range(splits[j], splits[j + 1])}
        out["open3d"] = pairs
    return out


def as_set(rows):
    return {(int(a), int(b)) for a, b in rows}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--poses", type=int, default=10_000)
    ap.add_argument("--subset", type=int, default=300, help="poses timed for scipy and the peers")
    ap.add_argument("--naive-subset", type=int, default=30, help="poses timed for the naive_ references")
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()

    rng = np.random.default_rng(2024)
    c1 = ball_cloud(rng, 2000, RADIUS)
    c2 = ball_cloud(rng, 2000, RADIUS)
    poses = beside_poses(rng, args.poses, 28.0, 36.0)
    ident = np.eye(4)
    sub = poses[:args.subset]
    tree1 = cKDTree(c1)
    t_scipy, ref = best_time(lambda: [scipy_pairs(tree1, c2, p, MAXDIST) for p in sub], args.repeats)
    scipy_per_pose = t_scipy / len(sub)
    print(f"{args.poses} poses, clouds of 2000 points in balls of radius {RADIUS}, maxdist {MAXDIST}, "
          f"best of {args.repeats} for every side")
    print(f"scipy cKDTree.query_ball_point: {scipy_per_pose * 1e6:9.1f} us/pose "
          f"(on {len(sub)} poses, {sum(map(len, ref)) / len(sub):.1f} pairs/pose)")
    peers = {}
    for label, fn in peer_pair_finders(c1).items():
        t, sets = best_time(lambda fn=fn: [fn(transformed(c2, p), MAXDIST) for p in sub], args.repeats)
        # Same pairs as scipy but for pairs at the limit, which no side may hold.
        diff = sum(len(a ^ b) for a, b in zip(sets, ref))
        peers[label] = t / len(sub)
        print(f"{label + ':':<31} {peers[label] * 1e6:9.1f} us/pose  ({diff} pairs differ from scipy's)")

    for dtype, cls in CLASSES.items():
        name = np.dtype(dtype).name
        b1, b2 = cls(c1.astype(dtype)), cls(c2.astype(dtype))
        pd = poses.astype(dtype)
        clash = _bvh.bvh_isect_vec(b1, b2, ident.astype(dtype), pd, CLASH)
        print(f"\n== {name}: {clash.mean() * 100:.1f}% of poses clash at {CLASH}")

        # Whole stack through the _vec function.
        t_vec, (pairs, ranges) = best_time(
            lambda: _bvh.bvh_collect_pairs_vec(b1, b2, ident.astype(dtype), pd, MAXDIST), args.repeats)
        vec_per_pose = t_vec / len(pd)
        # Same sets as scipy on the subset, up to pairs at the limit in float.
        worst = 0
        for i, want in enumerate(ref):
            got = as_set(pairs[ranges[i, 0]:ranges[i, 1]])
            diff = got ^ want
            if diff:
                pts = c2 @ sub[i, :3, :3].T + sub[i, :3, 3]
                gap = max(abs(np.linalg.norm(c1[a] - pts[b]) - MAXDIST) for a, b in diff)
                assert gap < 1e-4, (name, i, gap)
            worst = max(worst, len(diff))
        counts = _bvh.bvh_count_pairs_vec(b1, b2, ident.astype(dtype), pd, MAXDIST)
        assert np.array_equal(ranges[:, 1] - ranges[:, 0], counts)

        # Naive reference on the subset, same sets.
        out = np.zeros((200000, 2), np.int32)
        eye = ident.astype(dtype)

        def naive_run():
            res = []
            for p in pd[:args.naive_subset]:
                k = _bvh.naive_collect_pairs(b1, b2, eye, p, MAXDIST, out)
                res.append(as_set(out[:k]))
            return res

        t_naive, naive_sets = best_time(naive_run, args.repeats)
        for i, s in enumerate(naive_sets):
            assert s == as_set(pairs[ranges[i, 0]:ranges[i, 1]]), (name, i)
        naive_per_pose = t_naive / args.naive_subset
        print(f"bvh_collect_pairs_vec  {vec_per_pose * 1e6:9.1f} us/pose  {len(pairs) / len(pd):8.1f} pairs/pose"
              f"  scipy/bvh {scipy_per_pose / vec_per_pose:7.1f}x  naive/bvh {naive_per_pose / vec_per_pose:7.1f}x"
              f"  (sets equal to scipy's on {len(sub)} poses, at most {worst} pairs at the limit differ)")
        if peers:
            print("    peers/bvh: " + ", ".join(f"{k} {v / vec_per_pose:.1f}x" for k, v in peers.items()))

        # Per-call functions into a preallocated out against the count.
        out = np.zeros((int(counts.max()) + 16, 2), np.int32)

        def collect_calls():
            over = False
            for p in pd:
                over |= _bvh.bvh_collect_pairs(b1, b2, eye, p, MAXDIST, out)[1]
            return over

        def count_calls():
            return sum(_bvh.bvh_count_pairs(b1, b2, eye, p, MAXDIST) for p in pd)

        t_coll, over = best_time(collect_calls, args.repeats)
        t_count, total = best_time(count_calls, args.repeats)
        assert not over and total == len(pairs)
        t_count_vec, _ = best_time(lambda: _bvh.bvh_count_pairs_vec(b1, b2, eye, pd, MAXDIST), args.repeats)
        print(f"bvh_collect_pairs      {t_coll / len(pd) * 1e6:9.1f} us/call  bvh_count_pairs {t_count / len(pd) * 1e6:7.1f}"
              f" us/call  collect/count {t_coll / t_count:5.2f}"
              f"  (bvh_count_pairs_vec {t_count_vec / len(pd) * 1e6:.1f} us/pose, collect_vec/count_vec"
              f" {t_vec / t_count_vec:.2f})")

        # Id-range trimming beside the plain intersection test.
        t_range, (lbs, ubs) = best_time(lambda: _bvh.bvh_isect_range(b1, b2, eye, pd, CLASH), args.repeats)
        t_isect, hit = best_time(lambda: _bvh.bvh_isect_vec(b1, b2, eye, pd, CLASH), args.repeats)
        untouched = (lbs == 0) & (ubs == 1999)
        assert np.array_equal(untouched, ~hit)
        t_nrange = float("nan")
        if dtype == np.float64:
            t_nrange, nres = best_time(
                lambda: [_bvh.naive_bvh_isect_range(b1, b2, eye, p, CLASH) for p in pd[:args.naive_subset]],
                args.repeats)
            assert nres == list(zip(lbs[:args.naive_subset].tolist(), ubs[:args.naive_subset].tolist()))
            t_nrange /= args.naive_subset
        print(f"bvh_isect_range        {t_range / len(pd) * 1e6:9.1f} us/pose  bvh_isect_vec {t_isect / len(pd) * 1e6:7.1f}"
              f" us/pose  range/isect {t_range / t_isect:5.2f}"
              + (f"  naive/bvh {t_nrange / (t_range / len(pd)):7.1f}x" if dtype == np.float64 else ""))


if __name__ == "__main__":
    main()
