"""Per-call cost of the argument conversion of small calls: members and queries
on a hierarchy of 20 points, where conversion and dispatch dominate; and of
pair collection into `out` and of pose stacks, aligned and misaligned; the
small calls include the rows with id windows (their defaults and an int64
window) and dravel2_split.

Every hierarchy argument is checked to hold a hierarchy before it is used, and
pose arrays, `out` and the pindrel matrix take a copy or memcpy path only when
misaligned. Run this against two builds (PYTHONPATH) to compare.

    python bench/bench_call_overhead.py [--calls N] [--repeat N]
"""

import argparse

import numpy as np

import _bvh
import _dravel
from workload import ball_cloud, best_time


def misaligned(a):
    raw = np.zeros(a.nbytes + a.itemsize + 1, np.uint8)
    start = 1 if raw.ctypes.data % a.itemsize == 0 else 0
    m = raw[start:start + a.nbytes].view(a.dtype).reshape(a.shape)
    m[...] = a
    return m


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    small = _bvh.SphereBVH_double(ball_cloud(rng, 20, 1.0))
    big = _bvh.SphereBVH_double(ball_cloud(rng, 3000, 10.0))
    e = np.eye(4)
    stack = np.array([e] * 2000)
    out = np.zeros((3000 * 3000, 2), np.int32)
    out_m = misaligned(out)
    stack_m = misaligned(stack)
    lb64 = np.array([0], np.int64)
    small_calls = {
        "len(b)": lambda: len(small),
        "b.radius()": lambda: small.radius(),
        "b.max_id()": lambda: small.max_id(),
        "bvh_isect_fixed": lambda: _bvh.bvh_isect_fixed(small, small, 0.1),
        "bvh_isect": lambda: _bvh.bvh_isect(small, small, e, e, 0.1),
        "bvh_isect, int distance": lambda: _bvh.bvh_isect(small, small, e, e, 0),
        "bvh_count_pairs_vec": lambda: _bvh.bvh_count_pairs_vec(small, small, e, e, 0.1),
        "bvh_collect_pairs_vec": lambda: _bvh.bvh_collect_pairs_vec(small, small, e, e, 0.1),
        "bvh_collect_pairs_range_vec": lambda: _bvh.bvh_collect_pairs_range_vec(small, small, e, e, 0.1),
        "  int64 window": lambda: _bvh.bvh_collect_pairs_range_vec(small, small, e, e, 0.1, lb1=lb64),
        "bvh_isect_fixed_range_vec": lambda: _bvh.bvh_isect_fixed_range_vec(small, small, e, e, 0.1),
        "dravel2_split 1 x 1": lambda: _dravel.dravel2_split(e, e, 1.0),
    }
    n = args.calls
    for name, f in small_calls.items():
        t, _ = best_time(lambda: [f() for _ in range(n)], args.repeat)
        print(f"{name:34s} {t / n * 1e9:9.1f} ns per call")
    heavy = {
        "bvh_collect_pairs 3000^2, d=1": lambda: _bvh.bvh_collect_pairs(big, big, e, e, 1.0, out),
        "  misaligned out": lambda: _bvh.bvh_collect_pairs(big, big, e, e, 1.0, out_m),
        "bvh_isect_vec 2000 poses": lambda: _bvh.bvh_isect_vec(big, big, stack, stack, 0.01),
        "  misaligned poses": lambda: _bvh.bvh_isect_vec(big, big, stack_m, stack_m, 0.01),
    }
    for name, f in heavy.items():
        t, _ = best_time(f, args.repeat)
        print(f"{name:34s} {t * 1e3:9.2f} ms")


if __name__ == "__main__":
    main()
