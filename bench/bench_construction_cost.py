"""What construction costs on the clouds where the fixed Welzl order is slow.

The Welzl spheres take their points in range order (no shuffle, no
move-to-front), and on points that lie on one circle or one sphere that order
makes many points fail and rescan their prefix. How many fail depends on the
cloud's size against the pad that every sphere carries (the square root of the
machine epsilon: 3.45e-4 in float, 1.49e-8 in double): a pad that is large
against the spacing of the points keeps most of them inside. So every cloud is
also timed scaled by a radius of 100 to 1000, and the table shows the radius
against each pad.

Times one build of each cloud (double and float, one thread) in a child
process killed after --limit seconds, beside the uniform cloud of the same
size, and prints a Markdown table. With --overflow it times instead
bvh_min_dist of a cloud with itself at scale 1 and at scales where squared
coordinate differences overflow, and prints the ratios. Run it pinned to one
core, e.g. `taskset -c 3 python bench/bench_construction_cost.py`.

    python bench/bench_construction_cost.py [--limit SECONDS] [--only NAME_PART] [--radius R]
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


# (label, cloud, n, seed, radius): the cloud is made at unit size and scaled by
# radius; every case is timed in double and in float.
CASES = [
    ("uniform in a cube", uniform, 100_000, 1, 1),
    ("uniform in a cube", uniform, 100_000, 1, 700),
    ("circle in a random plane, sample 1", circle, 100_000, 1, 1),
    ("circle in a random plane, sample 1", circle, 100_000, 1, 700),
    ("circle in a random plane, sample 2", circle, 100_000, 2, 1),
    ("circle in a random plane, sample 2", circle, 100_000, 2, 700),
    ("circle in a random plane, sample 1", circle, 50_000, 1, 64),
    ("circle in a random plane, sample 1", circle, 50_000, 1, 700),
    ("circle, relative radial noise 1e-6", lambda r, n: circle(r, n, 1e-6), 100_000, 1, 1),
    ("circle, relative radial noise 1e-3", lambda r, n: circle(r, n, 1e-3), 100_000, 1, 1),
    ("sphere", sphere, 100_000, 1, 1),
    ("sphere", sphere, 100_000, 1, 300),
    ("sphere", sphere, 200_000, 1, 1),
    ("sphere", sphere, 1_000_000, 1, 1),
    ("cylinder (radius 1, height 4)", cylinder, 100_000, 1, 1),
    ("torus (radii 2 and 0.5)", torus, 100_000, 1, 1),
]

# The pad of every node sphere (the square root of the machine epsilon).
PAD = {np.float64: float(np.sqrt(np.finfo(np.float64).eps)), np.float32: float(np.sqrt(np.finfo(np.float32).eps))}


def _build(index, dtype):
    _, cloud, n, seed, radius = CASES[index]
    p = np.ascontiguousarray((cloud(np.random.default_rng(seed), n) * radius).astype(dtype))
    cls = _bvh.SphereBVH_float if dtype == np.float32 else _bvh.SphereBVH_double
    t = time.perf_counter()
    cls(p)
    return time.perf_counter() - t


def timed(index, dtype, limit):
    """One build's time in a child process, None past the limit."""
    return run_in_child(_build, (index, dtype), limit)


def table(args):
    print("| cloud | radius | points | radius / pad, double | radius / pad, float | double (s) | float (s) "
          "| double, per point, against uniform | float, per point, against uniform |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    dtypes = (np.float64, np.float32)
    # Per-point time of the uniform cloud at radius 1, the baseline of the ratios.
    base = {}
    for i, (label, _, n, _, radius) in enumerate(CASES):
        if label.startswith("uniform") and radius == 1:
            base = {dt: timed(i, dt, args.limit) / n for dt in dtypes}
            break
    for i, (label, _, n, _, radius) in enumerate(CASES):
        if args.only and args.only not in label:
            continue
        if args.radius is not None and radius != args.radius:
            continue
        cells = [timed(i, dt, args.limit) for dt in dtypes]

        def fmt(t):
            return f"> {args.limit:.0f}" if t is None else f"{t:.3g}"

        def ratio(t, dt):
            return "" if t is None or not base.get(dt) else f"{t / n / base[dt]:.0f} x"

        print(f"| {label} | {radius:g} | {n:,} | {radius / PAD[np.float64]:.1e} | {radius / PAD[np.float32]:.1e} "
              f"| {fmt(cells[0])} | {fmt(cells[1])} | {ratio(cells[0], np.float64)} | {ratio(cells[1], np.float32)} |",
              flush=True)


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
    ap.add_argument("--only", default="", help="time only the clouds whose label contains this text")
    ap.add_argument("--radius", type=float, default=None, help="time only the clouds of this radius")
    ap.add_argument("--overflow", action="store_true")
    args = ap.parse_args()
    if args.overflow:
        overflow()
    else:
        table(args)


if __name__ == "__main__":
    main()
