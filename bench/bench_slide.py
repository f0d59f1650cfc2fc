"""Slide into contact and nearest object to a point, against brute force, cKDTree and the peers.

Slide: two clouds of 2,000 points uniform in balls of radius 15, 10,000 random
rigid pose pairs, ball radius 1.5, in two workloads: "near" places the second
cloud 0 to 45 from the first (mostly overlapping) with random unit directions;
"apart" places it 32 to 45 away with directions that point at it, so contacts
lie ahead. bvh_slide_vec runs the poses in blocks of 1,000, each block with its
own direction (the function takes one direction per call). The references,
timed per pose on a subset: a vectorised numpy slide over all 4,000,000
object pairs, and naive_min_dist (the all-pairs minimum distance in native
code). The bvh answers are checked against numpy on the subset. None of the
peer libraries has a slide query.

Nearest object: bvh_min_dist_one against cKDTree.query and the peers' nearest
neighbour queries (pykdtree, scikit-learn KDTree / BallTree, open3d's
NearestNeighborSearch, where installed), one point per call, on the first
cloud; each answer is checked against the hierarchy's.

Every side is timed best of --repeat runs in this one process (in the
nearest-object table the runs of all sides alternate).

    python bench/bench_slide.py [--poses N] [--subset N] [--points N] [--repeat R]
"""

import argparse
import math
import os

# One core for every side: numpy's BLAS and the OpenMP peers stay single-threaded.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

import _bvh  # noqa: E402
from workload import ball_cloud, best_time, optional_import, random_rotations  # noqa: E402


def pose_pairs(rng, n):
    """pos1 a rotation about the origin, pos2 a rotation moved 0 to 45 away."""
    p1 = np.zeros((n, 4, 4))
    p2 = np.zeros((n, 4, 4))
    p1[:, :3, :3] = random_rotations(rng, n)
    p2[:, :3, :3] = random_rotations(rng, n)
    away = rng.normal(size=(n, 3))
    away *= (45.0 * rng.random((n, 1))) / np.linalg.norm(away, axis=1, keepdims=True)
    p2[:, :3, 3] = away
    p1[:, 3, 3] = p2[:, 3, 3] = 1.0
    return p1, p2


def numpy_slide(c1, c2, p1, p2, rad, dirn):
    """Slide of one pose pair over all object pairs, in bvh1's frame."""
    x = np.linalg.inv(p1) @ p2
    u = p1[:3, :3].T @ dirn
    u /= np.linalg.norm(u)
    d = (c2 @ x[:3, :3].T + x[:3, 3])[None, :, :] - c1[:, None, :]
    proj = d @ u
    disc = proj * proj - np.einsum("ijk,ijk->ij", d, d) + (2 * rad) ** 2
    hit = disc >= 0
    return (proj[hit] - np.sqrt(disc[hit])).min() if hit.any() else 9e9


def random_dirs(rng, n):
    d = rng.normal(size=(n, 3))
    return d / np.linalg.norm(d, axis=1, keepdims=True)


def approach_pairs(rng, n, block):
    """Separated clouds: each block moves pos2 32 to 45 away along one random
    axis; its direction points at pos2 within 30 degrees."""
    nblocks = math.ceil(n / block)
    axes = random_dirs(rng, nblocks)
    p1, p2 = pose_pairs(rng, n)
    dist = rng.uniform(32.0, 45.0, n)
    p2[:, :3, 3] = axes[np.arange(n) // block] * dist[:, None]
    dirs = np.empty((nblocks, 3))
    for b, a in enumerate(axes):
        while True:
            d = a + 0.6 * rng.normal(size=3)
            d /= np.linalg.norm(d)
            if d @ a > np.cos(np.radians(30)):
                break
        dirs[b] = d
    return p1, p2, dirs


def slide_table(title, c1, c2, p1, p2, dirs, rad, block, sub, repeat):
    n, nblocks = len(p1), len(dirs)
    print(f"\n{title}")
    print(f"{'type':>7} {'bvh us/pose':>12} {'numpy us/pose':>14} {'naive us/pose':>14}"
          f" {'numpy/bvh':>10} {'naive/bvh':>10} {'max |err|':>10}")
    numpy_t, want = best_time(lambda: [numpy_slide(c1, c2, p1[i], p2[i], rad, dirs[i // block]) for i in sub],
                              repeat)
    numpy_per = numpy_t / len(sub)
    for cls, dt in ((_bvh.SphereBVH_float, np.float32), (_bvh.SphereBVH_double, np.float64)):
        h1, h2 = cls(c1.astype(dt)), cls(c2.astype(dt))
        q1, q2, dd = p1.astype(dt), p2.astype(dt), dirs.astype(dt)

        def run():
            return np.concatenate([
                _bvh.bvh_slide_vec(h1, h2, q1[b * block:(b + 1) * block], q2[b * block:(b + 1) * block], rad, dd[b])
                for b in range(nblocks)
            ])

        bvh_t, got = best_time(run, repeat)
        naive_t, _ = best_time(lambda: [_bvh.naive_min_dist(h1, h2, q1[i], q2[i]) for i in sub], repeat)
        bvh_per, naive_per = bvh_t / n, naive_t / len(sub)
        err = max(abs(float(got[i]) - w) if w < 9e9 else float(got[i] != dt(9e9)) for i, w in zip(sub, want))
        print(f"{dt.__name__:>7} {1e6 * bvh_per:>12.1f} {1e6 * numpy_per:>14.0f} {1e6 * naive_per:>14.0f}"
              f" {numpy_per / bvh_per:>10.0f} {naive_per / bvh_per:>10.0f} {err:>10.2g}")
    want = np.asarray(want)
    print(f"  subset: {(want < 9e9).sum()} of {len(sub)} poses make contact, {(want < 0).sum()} of them "
          f"overlap already or touch only behind")


def nearest_peers(c1):
    """name -> fn(point) giving the distance to the nearest point of c1, one
    point per call, for the peers that are installed."""
    out = {"cKDTree": (lambda kd: lambda p: kd.query(p)[0])(cKDTree(c1))}
    pyk = optional_import("pykdtree.kdtree", "pykdtree")
    if pyk is not None:
        t = pyk.KDTree(c1)
        out["pykdtree"] = lambda p: t.query(p[None, :], k=1)[0][0]
    sk = optional_import("sklearn.neighbors", "scikit-learn")
    if sk is not None:
        for label, cls in (("sklearn KDTree", sk.KDTree), ("sklearn BallTree", sk.BallTree)):
            out[label] = (lambda t: lambda p: t.query(p[None, :], k=1)[0][0, 0])(cls(c1))
    o3d = optional_import("open3d", "open3d")
    if o3d is not None:
        nns = o3d.core.nns.NearestNeighborSearch(o3d.core.Tensor(c1))
        nns.knn_index()
        out["open3d"] = lambda p: math.sqrt(nns.knn_search(o3d.core.Tensor(p[None, :]), 1)[1].numpy()[0, 0])
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--poses", type=int, default=10_000)
    ap.add_argument("--subset", type=int, default=20, help="poses timed with the references")
    ap.add_argument("--points", type=int, default=10_000, help="query points of the nearest-object test")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()

    rng = np.random.default_rng(2024)
    rad, block = 1.5, 1000
    c1, c2 = ball_cloud(rng, 2000, 15.0), ball_cloud(rng, 2000, 15.0)
    nblocks = math.ceil(args.poses / block)

    print(f"slide: 2000 x 2000 points, {args.poses} poses in blocks of {block}, rad {rad}, best of {args.repeat}")
    sub = np.linspace(0, args.poses - 1, args.subset).astype(int)
    near = pose_pairs(rng, args.poses) + (random_dirs(rng, nblocks),)
    slide_table("near: centres 0 to 45 apart, random directions", c1, c2, *near, rad, block, sub, args.repeat)
    far = approach_pairs(rng, args.poses, block)
    slide_table("apart: centres 32 to 45 apart, directions within 30 deg of the line of centres",
                c1, c2, *far, rad, block, sub, args.repeat)

    print(f"\nnearest object: 2000 points, {args.points} query points, one per call, best of {args.repeat}")
    pts = ball_cloud(rng, args.points, 20.0)
    peers = nearest_peers(c1)
    print(f"{'type':>7} {'bvh us/call':>12}  {'reference':<18} {'ref us/call':>12} {'ref/bvh':>8} {'max |err|':>10}")
    for cls, dt in ((_bvh.SphereBVH_float, np.float32), (_bvh.SphereBVH_double, np.float64)):
        h = cls(c1.astype(dt))
        q = pts.astype(dt)
        # The runs of every side alternate, so that all of them see the same
        # machine load; each side keeps its best run.
        sides = {"bvh": lambda: [_bvh.bvh_min_dist_one(h, p)[0] for p in q]}
        sides.update({k: (lambda fn=fn: [fn(p) for p in pts]) for k, fn in peers.items()})
        best, out = {k: math.inf for k in sides}, {}
        for _ in range(args.repeat):
            for k, fn in sides.items():
                t, res = best_time(fn, 1)
                best[k] = min(best[k], t)
                out[k] = np.asarray(res, np.float64)
        per = best["bvh"] / args.points
        for k, label in enumerate(peers):
            head = f"{dt.__name__:>7} {1e6 * per:>12.2f}" if k == 0 else " " * 20
            ref_per = best[label] / args.points
            err = np.max(np.abs(out["bvh"] - out[label]))
            print(f"{head}  {label:<18} {1e6 * ref_per:>12.2f} {ref_per / per:>7.1f}x {err:>10.2g}")

if __name__ == "__main__":
    main()
