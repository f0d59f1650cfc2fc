"""Hierarchy construction time against scipy's cKDTree on the same points.

Builds SphereBVH_float, SphereBVH_double and cKDTree over uniform random clouds
of growing size, stopping after the first size at which one build passes the
time limit, and prints the times, their ratios and the growth of the time per
point between sizes.

    python bench/bench_build.py [--limit SECONDS] [--max-n N]
"""

import argparse
import math
import time

import numpy as np
from scipy.spatial import cKDTree

from workload import best_time
import _bvh


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--limit", type=float, default=60.0, help="stop after a size where one build passes this")
    ap.add_argument("--max-n", type=int, default=1_000_000)
    args = ap.parse_args()

    rng = np.random.default_rng(7)
    sizes = [1000, 2000, 4000, 8000, 16000, 32000, 64000, 125000, 250000, 500000, 1000000]
    print(f"{'N':>8} {'float s':>9} {'double s':>9} {'cKDTree s':>10} {'float/kd':>9} {'double/kd':>10}"
          f" {'us/pt f':>8} {'us/pt d':>8} {'growth d':>9}")
    prev = None
    for n in sizes:
        if n > args.max_n:
            break
        pts = rng.uniform(-50.0, 50.0, size=(n, 3))
        pts32 = pts.astype(np.float32)
        repeat = 3 if n <= 64000 else 1
        tf = best_time(lambda: _bvh.SphereBVH_float(pts32), repeat)[0]
        td = best_time(lambda: _bvh.SphereBVH_double(pts), repeat)[0]
        tk = best_time(lambda: cKDTree(pts), repeat)[0]
        growth = ""
        if prev is not None:
            # exponent k of time ~ N^k between this size and the previous one
            growth = f"{math.log(td / prev[1]) / math.log(n / prev[0]):.2f}"
        print(f"{n:>8} {tf:>9.4f} {td:>9.4f} {tk:>10.4f} {tf / tk:>9.1f} {td / tk:>10.1f}"
              f" {1e6 * tf / n:>8.2f} {1e6 * td / n:>8.2f} {growth:>9}")
        prev = (n, td)
        if max(tf, td) > args.limit:
            break


if __name__ == "__main__":
    main()
