"""What construction costs on the clouds where the fixed Welzl order is slow.

The Welzl spheres take their points in range order (no shuffle, no
move-to-front), and on points that lie on one circle or one sphere that order
makes many points fail and rescan their prefix. Times one build of each cloud
(double unless marked float, one thread) in a child process killed after
--limit seconds, beside the uniform cloud of the same size, and prints a
Markdown table. With --overflow it times instead bvh_min_dist of a cloud with
itself at scale 1 and at scales where squared coordinate differences
overflow, and prints the ratios.

    python bench/bench_construction_cost.py [--limit SECONDS] [--only NAME_PART]
    python bench/bench_construction_cost.py --overflow
"""

import argparse
import time

import numpy as np

import _bvh
from workload import run_in_child


def _plane(rng):
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    return q * np.sign(np.diag(r))


def uniform(rng, n):
    return rng.uniform(-1, 1, size=(n, 3))


def circle(rng, n, noise=0.0):
    q = _plane(rng)
    t = rng.uniform(0, 2 * np.pi, n)
    u = np.outer(np.cos(t), q[:, 0]) + np.outer(np.sin(t), q[:, 1])
    return u * (1 + noise * rng.uniform(-1, 1, (n, 1)))


def sphere(rng, n):
    d = rng.normal(size=(n, 3))
    return d / np.linalg.norm(d, axis=1, keepdims=True)


def cylinder(rng, n):
    t = rng.uniform(0, 2 * np.pi, n)
    return np.stack([np.cos(t), np.sin(t), rng.uniform(-2, 2, n)], axis=1)


def torus(rng, n):
    s, t = rng.uniform(0, 2 * np.pi, (2, n))
    return np.stack([(2 + 0.5 * np.cos(t)) * np.cos(s), (2 + 0.5 * np.cos(t)) * np.sin(s), 0.5 * np.sin(t)], axis=1)


# (label, cloud, n, seed); every cloud is timed in double and in float.
CASES = [
    ("uniform", uniform, 100_000, 1),
    ("circle in a random plane, sample 1", circle, 100_000, 1),
    ("circle in a random plane, sample 2", circle, 100_000, 2),
    ("circle, relative noise 1e-6", lambda r, n: circle(r, n, 1e-6), 100_000, 1),
    ("circle, relative noise 1e-3", lambda r, n: circle(r, n, 1e-3), 100_000, 1),
    ("unit sphere", sphere, 100_000, 1),
    ("unit sphere", sphere, 200_000, 1),
    ("unit sphere", sphere, 1_000_000, 1),
    ("cylinder", cylinder, 100_000, 1),
    ("torus", torus, 100_000, 1),
]


def _build(label_index, n, seed, dtype):
    _, cloud, _, _ = CASES[label_index]
    p = np.ascontiguousarray(cloud(np.random.default_rng(seed), n).astype(dtype))
    cls = _bvh.SphereBVH_float if dtype == np.float32 else _bvh.SphereBVH_double
    t = time.perf_counter()
    cls(p)
    return time.perf_counter() - t


def timed(i, n, seed, dtype, limit):
    """One build's time in a child process, None past the limit."""
    return run_in_child(_build, (i, n, seed, dtype), limit)


def table(args):
    print("| cloud | points | double (s) | float (s) | double / uniform |")
    print("|---|---:|---:|---:|---:|")
    base = {}
    for i, (label, _, n, seed) in enumerate(CASES):
        if args.only and args.only not in label:
            continue
        cells = []
        for dtype in (np.float64, np.float32):
            t = timed(i, n, seed, dtype, args.limit)
            cells.append(t)
            if label == "uniform":
                base[dtype] = t

        def fmt(t):
            return f"> {args.limit:.0f}" if t is None else f"{t:.2f}"

        ratio = "" if cells[0] is None or not base else f"{cells[0] / base[np.float64] * (100_000 / n):.0f} x per point"
        print(f"| {label} | {n:,} | {fmt(cells[0])} | {fmt(cells[1])} | {ratio} |", flush=True)


def overflow():
    p = np.random.default_rng(3).normal(size=(5000, 3))
    e = np.eye(4)
    for dtype, cls, scales in [(np.float64, _bvh.SphereBVH_double, [1e154, 1e300]),
                               (np.float32, _bvh.SphereBVH_float, [1e20, 1e37])]:
        def query(scale):
            b = cls((p * scale).astype(dtype))
            best = 1e9
            for _ in range(5):
                t = time.perf_counter()
                _bvh.bvh_min_dist(b, b, e, e)
                best = min(best, time.perf_counter() - t)
            return best
        one = query(1.0)
        for s in scales:
            print(f"{np.dtype(dtype).name} 5,000 normal points at scale {s:g}: bvh_min_dist "
                  f"{query(s) / one:.2f} x its time at scale 1")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--limit", type=float, default=90.0)
    ap.add_argument("--only", default="")
    ap.add_argument("--overflow", action="store_true")
    args = ap.parse_args()
    if args.overflow:
        overflow()
    else:
        table(args)


if __name__ == "__main__":
    main()
