"""Time to check (and refuse or accept) int32 vector arguments of 200,000
elements, for two builds of _bvh side by side.

Each build (a directory holding its extension modules, e.g. /work/baseline/modules
and build/dev) runs in its own worker process; the workers take turns on every
case, each keeping its best of the same number of repeats. The arrays are given
as the constructor's ids (one overload) and as lb1 of bvh_isect_fixed_range_vec
(two overloads, tried in both passes of overload resolution); the result (the
exception type, or ok) must be the same for both builds.

    python bench/bench_int32_args.py DIR_A DIR_B [--n N] [--repeat R]
"""

import argparse
import os
import subprocess
import sys

WORKER = r"""
import sys, time
import numpy as np
import _bvh
n = int(sys.argv[1])
D = _bvh.SphereBVH_double
zeros = np.zeros((n, 3))
tree = D(np.zeros((5, 3)))
eye = np.eye(4)
cases = {
    "object None": lambda: np.array([None] * n, object),
    "object None, then ints": lambda: np.array([None] + list(range(n - 1)), object),
    "strings 'x'": lambda: np.array(["x"] * n),
    "strings '2.5'": lambda: np.array(["2.5"] * n),
    "bytes 'x'": lambda: np.array([b"x"] * n),
    "object ints": lambda: np.array(list(range(n)), object),
    "object numpy int64": lambda: np.array([np.int64(i) for i in range(n)], object),
    "strings of ints": lambda: np.array([str(i) for i in range(n)]),
    "int64": lambda: np.arange(n, dtype=np.int64),
}
calls = {
    "ids": lambda a: D(zeros, ids=a),
    "lb1": lambda a: _bvh.bvh_isect_fixed_range_vec(tree, tree, eye, eye, 1.0, a),
}
arrays = {}
for line in sys.stdin:
    case, call, repeat = line.rstrip("\n").split("\t")
    if case not in arrays:
        arrays[case] = cases[case]()
    a, f, best, outcome = arrays[case], calls[call], float("inf"), None
    for _ in range(int(repeat)):
        t = time.perf_counter()
        try:
            f(a)
            outcome = "ok"
        except Exception as e:
            outcome = type(e).__name__
        best = min(best, time.perf_counter() - t)
    print(best, outcome, flush=True)
"""

CASES = ["object None", "object None, then ints", "strings 'x'", "strings '2.5'", "bytes 'x'",
         "object ints", "object numpy int64", "strings of ints", "int64"]


class Worker:
    def __init__(self, moddir, n):
        env = dict(os.environ, PYTHONPATH=os.path.abspath(moddir))
        self.proc = subprocess.Popen([sys.executable, "-c", WORKER, str(n)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)

    def run(self, case, call, repeat):
        """(best time, outcome)"""
        self.proc.stdin.write(f"{case}\t{call}\t{repeat}\n")
        self.proc.stdin.flush()
        t, outcome = self.proc.stdout.readline().split()
        return float(t), outcome


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("a")
    ap.add_argument("b")
    ap.add_argument("--n", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    a, b = Worker(args.a, args.n), Worker(args.b, args.n)
    print(f"{'array of ' + str(args.n):26s} {'arg':4s} {'outcome':10s} {'A s':>9s} {'B s':>9s} {'B/A':>7s}")
    for case in CASES:
        for call in ("ids", "lb1"):
            if call == "lb1" and case in ("object ints", "object numpy int64", "strings of ints", "int64"):
                continue  # accepted windows of n elements need n poses: ids show acceptance
            best = {"A": float("inf"), "B": float("inf")}
            outcomes = set()
            for _ in range(args.repeat):  # interleaved, each side best of repeat x repeat
                for side, w in (("A", a), ("B", b)):
                    t, outcome = w.run(case, call, args.repeat)
                    best[side] = min(best[side], t)
                    outcomes.add(outcome)
            shown = outcomes.pop() if len(outcomes) == 1 else "DIFFER: " + "/".join(sorted(outcomes))
            print(f"{case:26s} {call:4s} {shown:10s} {best['A']:9.4f} {best['B']:9.4f} "
                  f"{best['B'] / best['A']:7.3f}")


if __name__ == "__main__":
    main()
