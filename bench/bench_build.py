"""Hierarchy construction time against scipy's cKDTree on the same points.

Builds SphereBVH_float, SphereBVH_double and cKDTree over uniform random clouds
of growing size, stopping after the first size at which one build passes the
time limit, and prints the times (each side best of the same number of
repeats, the three taking turns), their ratios, the time per point and the
growth of the time per point between sizes.

With --awkward it times instead clouds on which rounding decides many of the
construction's containment tests (far outliers, coordinates near the top of the
range, points on circles and spheres), each beside a uniform cloud of the same
size and type; every build runs in a child process killed after --limit
seconds, so a build that hangs shows as "> limit".

    python bench/bench_build.py [--limit SECONDS] [--max-n N] [--repeat R]
    python bench/bench_build.py --awkward [--limit SECONDS] [--max-n N]
"""

import argparse
import math

import numpy as np

import _bvh
from workload import best_time, run_in_child


def uniform_times(args):
    from scipy.spatial import cKDTree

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
        repeat = args.repeat if args.repeat else (5 if n <= 64000 else 3)
        # The three builds take turns, so that all see the same load of a
        # shared machine; each keeps its best of `repeat`.
        tf = td = tk = math.inf
        for _ in range(repeat):
            tf = min(tf, best_time(lambda: _bvh.SphereBVH_float(pts32), 1)[0])
            td = min(td, best_time(lambda: _bvh.SphereBVH_double(pts), 1)[0])
            tk = min(tk, best_time(lambda: cKDTree(pts), 1)[0])
        growth = ""
        if prev is not None:
            # exponent k of time ~ N^k between this size and the previous one
            growth = f"{math.log(td / prev[1]) / math.log(n / prev[0]):.2f}"
        print(f"{n:>8} {tf:>9.4f} {td:>9.4f} {tk:>10.4f} {tf / tk:>9.1f} {td / tk:>10.1f}"
              f" {1e6 * tf / n:>8.2f} {1e6 * td / n:>8.2f} {growth:>9}", flush=True)
        prev = (n, td)
        if max(tf, td) > args.limit:
            break


def awkward_cloud(kind, n, dtype, rng):
    if kind == "uniform":
        return rng.uniform(0.0, 1.0, size=(n, 3)).astype(dtype)
    if kind == "outlier":  # unit cube, one point moved far away
        p = rng.uniform(0.0, 1.0, size=(n, 3))
        p[n // 2] = 1e10 if dtype == np.float32 else 1e200
        return p.astype(dtype)
    if kind == "near-max":  # coordinates near 1e300
        return (1e300 * rng.uniform(0.5, 1.5, size=(n, 3))).astype(dtype)
    if kind == "circle":
        t = rng.uniform(0.0, 2.0 * np.pi, size=n)
        return np.stack([np.cos(t), np.sin(t), np.zeros(n)], axis=1).astype(dtype)
    if kind == "sphere":
        d = rng.normal(size=(n, 3))
        return (d / np.linalg.norm(d, axis=1, keepdims=True)).astype(dtype)
    raise ValueError(kind)


def _best_build(kind, n, dt, repeat):
    dtype = np.float32 if dt == "f" else np.float64
    pts = awkward_cloud(kind, n, dtype, np.random.default_rng(11))
    cls = _bvh.SphereBVH_float if dt == "f" else _bvh.SphereBVH_double
    return best_time(lambda: cls(pts), repeat)[0]


def timed_build(kind, n, dt, repeat, limit):
    """Best build time of `repeat` builds in a child process, None past the limit."""
    return run_in_child(_best_build, (kind, n, dt, repeat), limit)


def awkward_times(args):
    cases = [("outlier", "f"), ("outlier", "d"), ("near-max", "d"), ("circle", "d"), ("sphere", "d"),
             ("circle", "f"), ("sphere", "f")]
    sizes = [500, 1000, 2000, 10_000, 100_000, 200_000, 1_000_000]
    repeat = args.repeat if args.repeat else 3
    print(f"{'cloud':>9} {'type':>5} {'N':>8} {'build s':>9} {'uniform s':>10} {'ratio':>7}")
    for n in sizes:
        if n > args.max_n:
            break
        base = {dt: timed_build("uniform", n, dt, repeat, args.limit) for dt in "fd"}
        for kind, dt in cases:
            t = timed_build(kind, n, dt, repeat, args.limit)
            u = base[dt]
            shown = f"{t:>9.4f}" if t is not None else f"> {args.limit:g}".rjust(9)
            ratio = f"{t / u:>7.2f}" if t is not None and u else "".rjust(7)
            print(f"{kind:>9} {'float' if dt == 'f' else 'double':>5} {n:>8} {shown} {u:>10.4f} {ratio}", flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--limit", type=float, default=60.0, help="stop after a size where one build passes this")
    ap.add_argument("--max-n", type=int, default=1_000_000)
    ap.add_argument("--repeat", type=int, default=0, help="repeats per build (default: by size)")
    ap.add_argument("--awkward", action="store_true", help="time the awkward clouds against uniform ones")
    args = ap.parse_args()
    if args.awkward:
        awkward_times(args)
    else:
        uniform_times(args)


if __name__ == "__main__":
    main()
