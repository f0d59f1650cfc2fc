"""Pair queries of two builds of the modules side by side: new / old time.

Each build of _bvh (a directory holding its extension modules, e.g. the
baseline of main and build/dev of a work tree) runs in its own worker
process; the two take turns on the same workloads, each keeping its best of
the same number of repeats, so that both see the same load of a shared
machine. Every worker answers with its time and a digest of its results, so
the table also says whether the two builds agree.

Workloads: two clouds of 2,000 points uniform in balls of radius 15 (float and
double), placed by random rigid poses at the centre distance where about half
of them clash at 3.0, at three offsets of both clouds from the origin (0, 1e4
and 1e6: where the rounding of the sphere tests is below, near and far above
the node pad), for the queries
  isect       bvh_isect_vec at 3.0
  min_dist    bvh_min_dist_vec
  count       bvh_count_pairs_vec at 5.0
  collect     bvh_collect_pairs_vec at 3.0
  slide       bvh_slide_vec, rad 1.5, along x
  nearest     bvh_min_dist_one at 2,000 points near the cloud

    taskset -c 2,3 python bench/bench_queries_ab.py OLD_DIR NEW_DIR [--poses N] [--repeat R]
        [--queries isect,min_dist,...] [--offsets 0,1e4,1e6] [--types f,d]
"""

import argparse
import os
import subprocess
import sys

WORKER = r"""
import hashlib, sys, time
import numpy as np
import _bvh

def ball(rng, n, r):
    d = rng.normal(size=(n, 3)); d /= np.linalg.norm(d, axis=1, keepdims=True)
    return d * (r * rng.random(n) ** (1 / 3))[:, None]

def rotations(rng, n):
    q = rng.normal(size=(n, 4)); q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    r = np.empty((n, 3, 3))
    r[:, 0] = np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], 1)
    r[:, 1] = np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], 1)
    r[:, 2] = np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], 1)
    return r

cache = {}
def setup(dt, offset, n):
    key = (dt, offset, n)
    if key not in cache:
        rng = np.random.default_rng(1)
        t = np.float32 if dt == "f" else np.float64
        cls = _bvh.SphereBVH_float if dt == "f" else _bvh.SphereBVH_double
        c1, c2 = ball(rng, 2000, 15.0) + offset, ball(rng, 2000, 15.0) + offset
        p1 = np.tile(np.eye(4), (n, 1, 1))
        p2 = np.tile(np.eye(4), (n, 1, 1))
        p2[:, :3, :3] = rotations(rng, n)
        u = rng.normal(size=(n, 3)); u /= np.linalg.norm(u, axis=1, keepdims=True)
        # about half of the poses clash at 3.0 at this centre distance
        p2[:, :3, 3] = offset + u * 28.0 - np.einsum("nij,j->ni", p2[:, :3, :3], np.full(3, offset))
        pts = (ball(rng, 2000, 16.0) + offset).astype(t)
        cache[key] = (cls(c1.astype(t)), cls(c2.astype(t)), p1.astype(t), p2.astype(t), pts, t)
    return cache[key]

def run(query, b1, b2, p1, p2, pts, t):
    if query == "isect": return _bvh.bvh_isect_vec(b1, b2, p1, p2, 3.0)
    if query == "min_dist": return _bvh.bvh_min_dist_vec(b1, b2, p1, p2)
    if query == "count": return _bvh.bvh_count_pairs_vec(b1, b2, p1, p2, 5.0)
    if query == "collect": return _bvh.bvh_collect_pairs_vec(b1, b2, p1, p2, 3.0)
    if query == "slide": return _bvh.bvh_slide_vec(b1, b2, p1, p2, 1.5, np.array([1, 0, 0], t))
    return [_bvh.bvh_min_dist_one(b1, p) for p in pts]

for line in sys.stdin:
    query, dt, offset, n = line.split()
    args = setup(dt, float(offset), int(n))
    t0 = time.perf_counter()
    res = run(query, *args)
    t0 = time.perf_counter() - t0
    parts = res if isinstance(res, tuple) else (res,)
    h = hashlib.sha1(repr([np.asarray(r).tobytes() for r in parts]).encode()).hexdigest()[:10]
    print(t0, h, flush=True)
"""


class Worker:
    def __init__(self, moddir):
        env = dict(os.environ, PYTHONPATH=os.path.abspath(moddir))
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)

    def run(self, *spec):
        self.proc.stdin.write(" ".join(map(str, spec)) + "\n")
        self.proc.stdin.flush()
        t, h = self.proc.stdout.readline().split()
        return float(t), h


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("--poses", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--queries", default="isect,min_dist,count,collect,slide,nearest")
    ap.add_argument("--offsets", default="0,1e4,1e6")
    ap.add_argument("--types", default="f,d")
    args = ap.parse_args()
    old, new = Worker(args.old), Worker(args.new)
    print(f"{'query':9} {'T':6} {'offset':>7} {'old ms':>9} {'new ms':>9} {'new/old':>8}  same")
    for dt in args.types.split(","):
        for offset in map(float, args.offsets.split(",")):
            for query in args.queries.split(","):
                best = [float("inf"), float("inf")]
                digests = [None, None]
                for _ in range(args.repeat):
                    for k, w in enumerate((old, new)):
                        t, h = w.run(query, dt, offset, args.poses)
                        best[k] = min(best[k], t)
                        digests[k] = h
                print(f"{query:9} {'float' if dt == 'f' else 'double':6} {offset:7.0e} {best[0] * 1e3:9.2f} "
                      f"{best[1] * 1e3:9.2f} {best[1] / best[0]:8.3f}  {'yes' if digests[0] == digests[1] else 'NO'}",
                      flush=True)


if __name__ == "__main__":
    main()
