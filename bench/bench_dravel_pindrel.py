"""Benchmark of _dravel.dravel2_split and _pindrel.pindrel against numpy/scipy.

Run against a Release build, e.g.
    PYTHONPATH=build/<dir> .venv/bin/python bench/bench_dravel_pindrel.py

dravel2_split: 2,000 x 2,000 rigid poses, float64 and float32, against the best
numpy way (einsum for the relative rotations, scipy's Rotation for the
quaternions, broadcasting for the translations).
pindrel: 100,000 rows of 3 and of 12 columns at a radius giving about 1,000
seeds, against numpy comparing each row with all seeds so far in one step.
Both sides must agree before a time is reported; each is timed best of
--repeats runs in this one process.
"""

import argparse

import numpy as np
from scipy.spatial.transform import Rotation

import _dravel
import _pindrel
from workload import best_time


def random_poses(rng, n, dtype):
    p = np.zeros((n, 4, 4))
    p[:, :3, :3] = Rotation.random(n, random_state=rng).as_matrix()
    p[:, :3, 3] = rng.uniform(-10, 10, size=(n, 3))
    p[:, 3, 3] = 1
    return np.ascontiguousarray(p.astype(dtype))


def numpy_dravel2_split(pos1, pos2, lever):
    """Same quantities as dravel2_split, quaternion sign brought to its convention."""
    d = pos1[:, None, :3, 3] - pos2[None, :, :3, 3]
    trans = np.einsum("ijk,ijk->ij", d, d)
    m = np.einsum("ikr,jkc->ijrc", pos1[:, :3, :3], pos2[:, :3, :3], optimize=True)
    q = Rotation.from_matrix(m.reshape(-1, 3, 3)).as_quat().reshape(m.shape[:2] + (4,))
    diag = np.diagonal(m, axis1=2, axis2=3)
    lead = np.take_along_axis(q, np.argmax(diag, axis=-1)[..., None], axis=-1)[..., 0]
    sign = np.where(diag.sum(axis=-1) > 0, np.sign(q[..., 3]), np.sign(lead))
    w = q[..., 3] * sign
    rot = (np.einsum("ijk,ijk->ij", q[..., :3], q[..., :3]) + (1 - w) ** 2) * (4 * lever * lever)
    return trans.astype(pos1.dtype), rot.astype(pos1.dtype)


def numpy_pindrel(coords, radius):
    m, n = coords.shape
    r2 = radius * radius
    seeds = np.empty((m, n), coords.dtype)
    seed_rows = np.empty(m, np.int32)
    labels = np.empty(m, np.int64)
    k = 0
    for i in range(m):
        row = coords[i]
        if k:
            diff = seeds[:k] - row
            hit = np.flatnonzero(np.einsum("ij,ij->i", diff, diff) <= r2)
            if hit.size:
                labels[i] = seed_rows[hit[0]]
                continue
        seeds[k] = row
        seed_rows[k] = i
        labels[i] = i
        k += 1
    return seed_rows[:k].copy(), labels.tolist()


def radius_for_seeds(coords, target):
    """Bisection on the radius until pindrel makes about `target` seeds."""
    lo, hi = 0.0, float(np.linalg.norm(coords.max(0) - coords.min(0)))
    for _ in range(40):
        mid = 0.5 * (lo + hi)
        k = len(_pindrel.pindrel(coords, mid)[0])
        if abs(k - target) <= target // 50:
            return mid, k
        lo, hi = (mid, hi) if k > target else (lo, mid)
    return mid, k


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--poses", type=int, default=2000)
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--seeds", type=int, default=1000)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    rng = np.random.default_rng(0)
    rows = []

    for dtype, atol in ((np.float64, 1e-9), (np.float32, 1e-4)):
        p1 = random_poses(rng, args.poses, dtype)
        p2 = random_poses(rng, args.poses, dtype)
        t_native, (trans, rot) = best_time(lambda: _dravel.dravel2_split(p1, p2, 1.0), args.repeats)
        t_numpy, (e_trans, e_rot) = best_time(lambda: numpy_dravel2_split(p1, p2, 1.0), args.repeats)
        np.testing.assert_allclose(trans, e_trans, rtol=1e-5 if dtype == np.float32 else 1e-12)
        np.testing.assert_allclose(rot, e_rot, rtol=0, atol=atol)
        rows.append((f"dravel2_split {args.poses}x{args.poses} {np.dtype(dtype).name}", "", t_native, t_numpy))

    for n in (3, 12):
        coords = rng.random((args.rows, n))
        radius, k = radius_for_seeds(coords, args.seeds)
        t_native, (seeds, labels) = best_time(lambda: _pindrel.pindrel(coords, radius), args.repeats)
        t_numpy, (e_seeds, e_labels) = best_time(lambda: numpy_pindrel(coords, radius), args.repeats)
        assert np.array_equal(seeds, e_seeds) and labels == e_labels
        rows.append((f"pindrel {args.rows}x{n} float64", f"r={radius:.4f}, {k} seeds", t_native, t_numpy))

    print(f"{'case':<34} {'setting':<22} {'native s':>10} {'numpy s':>10} {'ratio':>8}")
    for name, setting, tn, tp in rows:
        print(f"{name:<34} {setting:<22} {tn:>10.4f} {tp:>10.4f} {tp / tn:>7.1f}x")


if __name__ == "__main__":
    main()
