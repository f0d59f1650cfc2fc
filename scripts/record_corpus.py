"""Records or checks the digests of the construction corpus (tests/python/build_corpus.py).

    python scripts/record_corpus.py check [--large] [--only NAME_PART]
    python scripts/record_corpus.py record [--large] [--only NAME_PART]
    python scripts/record_corpus.py save DIR [--large] [--only NAME_PART]
    python scripts/record_corpus.py compare DIR [--large] [--only NAME_PART]

`check` builds every case and compares its digest with the recorded one
(the test suite does this for the small cases; --large adds the large ones).
`record` writes the digests of the selected cases into the data file,
keeping the others. `save` writes the full states of the selected cases into
DIR as .npz files, and `compare` reports, case by case, how far the states of
the current build lie from the saved ones (changed nodes, largest relative
radius change, largest centre move against the radius).
"""

import argparse
import json
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))
import _bvh  # noqa: E402
import build_corpus as corpus  # noqa: E402


def selected(args):
    cases = corpus.small_cases() + (corpus.large_cases() if args.large else [])
    if args.only:
        cases = [c for c in cases if args.only in corpus.case_name(*c)]
    return cases


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("mode", choices=["check", "record", "save", "compare"])
    ap.add_argument("dir", nargs="?")
    ap.add_argument("--large", action="store_true")
    ap.add_argument("--only", default="")
    args = ap.parse_args()
    digests = corpus.load_digests() if os.path.exists(corpus.DATA) else {}
    bad = 0
    for case in selected(args):
        name = corpus.case_name(*case)
        t = time.perf_counter()
        state = corpus.build(_bvh, *case).__getstate__()
        dt = time.perf_counter() - t
        if args.large or dt > 1.0:
            print(f"{name}: built in {dt:.2f} s", flush=True)
        if args.mode == "check":
            want = digests.get(name)
            if want != corpus.state_digest(state):
                bad += 1
                print(f"{name}: {'no digest recorded' if want is None else 'DIFFERS'}")
        elif args.mode == "record":
            digests[name] = corpus.state_digest(state)
        elif args.mode == "save":
            os.makedirs(args.dir, exist_ok=True)
            np.savez(os.path.join(args.dir, name + ".npz"), *state)
        else:
            with np.load(os.path.join(args.dir, name + ".npz")) as f:
                old = [f[f"arr_{i}"] for i in range(5)]
            report = compare(old, state)
            if report:
                bad += 1
                print(f"{name}: {report}")
    if args.mode == "record":
        os.makedirs(os.path.dirname(corpus.DATA), exist_ok=True)
        with open(corpus.DATA, "w") as f:
            json.dump(dict(sorted(digests.items())), f, indent=0)
            f.write("\n")
    print(f"{len(selected(args))} cases, {bad} differ")
    return 1 if bad and args.mode in ("check", "compare") else 0


def compare(old, new):
    """'' when the states are identical, else a one-line summary of the change."""
    same = [a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes() for a, b in zip(old, new)]
    if all(same):
        return ""
    names = ["child", "spheres", "ranges", "coords", "ids"]
    parts = [f"{names[i]} differ" for i in (0, 2, 3, 4) if not same[i]]
    if not same[1] and old[1].shape == new[1].shape:
        o, n = old[1].astype(np.float64), new[1].astype(np.float64)
        changed = np.any(o != n, axis=1) & ~(np.isnan(o) & np.isnan(n)).all(axis=1)
        with np.errstate(invalid="ignore", divide="ignore"):
            rel = np.abs(n[:, 3] - o[:, 3]) / o[:, 3]
            move = np.linalg.norm(n[:, :3] - o[:, :3], axis=1) / o[:, 3]
        parts.append(f"{changed.sum()} of {len(o)} node spheres changed, largest relative radius change"
                     f" {np.nanmax(rel[changed]):.3g}, largest centre move / radius {np.nanmax(move[changed]):.3g},"
                     f" radius sum ratio {np.nansum(n[:, 3]) / np.nansum(o[:, 3]):.9f}")
    elif not same[1]:
        parts.append("spheres differ in shape")
    return "; ".join(parts)


if __name__ == "__main__":
    sys.exit(main())
