"""The whole pipeline on generated data.

1. Build float and double sphere hierarchies over a deterministic cloud of
   100,000 points; pickle one and restore it.
"""

import pickle
import time

import numpy as np

import _bvh


def cloud(rng, n, radius):
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    return d * (radius * rng.random(n) ** (1.0 / 3.0))[:, None]


def section(title):
    print()
    print(title)
    print("-" * len(title))


def build_hierarchies(rng):
    section("1. Hierarchies over 100,000 points")
    pts = cloud(rng, 100_000, 100.0)
    built = {}
    for cls, data in ((_bvh.SphereBVH_float, pts.astype(np.float32)), (_bvh.SphereBVH_double, pts)):
        t = time.perf_counter()
        b = cls(data)
        dt = time.perf_counter() - t
        c = b.center()
        print(f"{cls.__name__:17s} objects {len(b):7d}  nodes {len(b.vol_lb()):7d}  "
              f"root centre ({c[0]:8.4f}, {c[1]:8.4f}, {c[2]:8.4f})  radius {b.radius():9.4f}  "
              f"built in {dt:6.3f} s")
        built[cls.__name__] = b
    b = built["SphereBVH_double"]
    t = time.perf_counter()
    blob = pickle.dumps(b)
    restored = pickle.loads(blob)
    dt = time.perf_counter() - t
    same = all(np.array_equal(x, y) for x, y in zip(b.__getstate__(), restored.__getstate__()))
    print(f"pickled SphereBVH_double into {len(blob) / 1e6:.1f} MB and restored it in {dt:.3f} s; "
          f"restored state equal: {same}")
    if not same:
        raise SystemExit("restored hierarchy differs from the original")
    return built


def main():
    rng = np.random.default_rng(2026)
    build_hierarchies(rng)


if __name__ == "__main__":
    main()
