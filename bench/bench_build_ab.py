"""Construction time of two builds of the modules side by side, with cKDTree.

Each build of _bvh (a directory holding its extension modules, e.g. build/dev
of two work trees) runs in its own worker process; the two workers and
cKDTree take turns on the same uniform clouds, each side keeping its best of
the same number of repeats, so that all three see the same load of a shared
machine. Prints the times, the ratios to cKDTree, the time per point, the
speed-up of B over A and whether the two builds give the same pickled state.

    python bench/bench_build_ab.py DIR_A DIR_B [--sizes N,N,...] [--repeat R]
"""

import argparse
import math
import os
import subprocess
import sys
import time

import numpy as np

WORKER = r"""
import hashlib, sys, time
import numpy as np
import _bvh
for line in sys.stdin:
    n, dt, seed = line.split()
    pts = np.random.default_rng(int(seed)).uniform(-50.0, 50.0, size=(int(n), 3))
    if dt == "f":
        pts = pts.astype(np.float32)
    cls = _bvh.SphereBVH_float if dt == "f" else _bvh.SphereBVH_double
    t = time.perf_counter()
    b = cls(pts)
    t = time.perf_counter() - t
    h = hashlib.sha1(b"".join(np.ascontiguousarray(a).tobytes() for a in b.__getstate__())).hexdigest()
    print(t, h, flush=True)
"""


class Worker:
    def __init__(self, moddir):
        env = dict(os.environ, PYTHONPATH=os.path.abspath(moddir))
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)

    def build(self, n, dt, seed):
        """(build time, digest of the pickled state)"""
        self.proc.stdin.write(f"{n} {dt} {seed}\n")
        self.proc.stdin.flush()
        t, h = self.proc.stdout.readline().split()
        return float(t), h


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--sizes", default="1000,4000,16000,64000,250000,500000,1000000")
    ap.add_argument("--repeat", type=int, default=0, help="repeats per side (default: by size)")
    args = ap.parse_args()
    from scipy.spatial import cKDTree

    a, b = Worker(args.a), Worker(args.b)
    print(f"{'N':>8} {'type':>6} {'A s':>9} {'B s':>9} {'cKDTree s':>10} {'A/kd':>6} {'B/kd':>6}"
          f" {'us/pt A':>8} {'us/pt B':>8} {'A/B':>6} same")
    for n in (int(x) for x in args.sizes.split(",")):
        for dt in "fd":
            repeat = args.repeat if args.repeat else (7 if n <= 64000 else 5 if n <= 250000 else 3)
            seed = 7 + n
            pts = np.random.default_rng(seed).uniform(-50.0, 50.0, size=(n, 3))
            if dt == "f":
                pts = pts.astype(np.float32)
            ta = tb = tk = math.inf
            for _ in range(repeat):
                t, ha = a.build(n, dt, seed)
                ta = min(ta, t)
                t, hb = b.build(n, dt, seed)
                tb = min(tb, t)
                t = time.perf_counter()
                cKDTree(pts)
                tk = min(tk, time.perf_counter() - t)
            print(f"{n:>8} {'float' if dt == 'f' else 'double':>6} {ta:>9.4f} {tb:>9.4f} {tk:>10.4f}"
                  f" {ta / tk:>6.1f} {tb / tk:>6.1f} {1e6 * ta / n:>8.2f} {1e6 * tb / n:>8.2f} {ta / tb:>6.2f}"
                  f" {'yes' if ha == hb else 'NO'}", flush=True)


if __name__ == "__main__":
    main()
