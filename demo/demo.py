"""The whole pipeline on generated data.

1. Build float and double sphere hierarchies over a deterministic cloud of
   100,000 points; pickle one and restore it.
2. Dock one atom-like cloud against another: a stack of random rigid poses with
   clash flags, minimum distances and pair counts, checked against brute force
   on a few poses.
3. Collect the close pairs of the clashing poses.
4. Slide the second cloud into contact with the first along random directions
   and check that the slid poses touch.
5. Cluster the poses that do not clash on their translations and compare the
   cluster representatives by translation and rotation.
"""

import pickle
import time

import numpy as np

import _bvh
import _dravel
import _pindrel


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


def random_rotations(rng, n):
    q = rng.normal(size=(n, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    w, x, y, z = q.T
    r = np.empty((n, 3, 3))
    r[:, 0] = np.stack([1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)], 1)
    r[:, 1] = np.stack([2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)], 1)
    r[:, 2] = np.stack([2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)], 1)
    return r


def random_poses(rng, n, near, far):
    """Rigid poses whose translations lie between `near` and `far` from the origin."""
    p = np.zeros((n, 4, 4))
    p[:, :3, :3] = random_rotations(rng, n)
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    p[:, :3, 3] = d * rng.uniform(near, far, size=n)[:, None]
    p[:, 3, 3] = 1.0
    return p


def dock(rng):
    section("2. Docking a stack of 10,000 poses")
    h1 = _bvh.SphereBVH_double(cloud(rng, 2000, 15.0))
    h2 = _bvh.SphereBVH_double(cloud(rng, 2000, 15.0))
    pos1 = np.eye(4)
    pos2 = random_poses(rng, 10_000, 28.0, 34.0)
    t = time.perf_counter()
    clash = _bvh.bvh_isect_vec(h1, h2, pos1, pos2, 3.0)
    dist, id1, id2 = _bvh.bvh_min_dist_vec(h1, h2, np.broadcast_to(pos1, pos2.shape).copy(), pos2)
    count = _bvh.bvh_count_pairs_vec(h1, h2, pos1, pos2, 5.0)
    dt = time.perf_counter() - t
    print(f"{len(pos2)} poses in {dt:.3f} s: {clash.sum()} clash at 3.0, "
          f"minimum distance {dist.min():.3f} .. {dist.max():.3f}, "
          f"{count.sum()} pairs within 5.0 (at most {count.max()} for one pose)")
    for i in range(3):
        ref_d = _bvh.naive_min_dist(h1, h2, pos1, pos2[i])
        ref_c = _bvh.naive_isect(h1, h2, pos1, pos2[i], 3.0)
        print(f"  pose {i}: clash {clash[i]!s:5} (brute force {ref_c!s:5}), min distance {dist[i]:.6f} "
              f"(brute force {ref_d:.6f}) between objects {id1[i]} and {id2[i]}, {count[i]} pairs within 5.0")
        if ref_c != clash[i] or abs(ref_d - dist[i]) > 1e-9:
            raise SystemExit("hierarchy answers differ from brute force")
    return h1, h2, pos1, pos2, clash


def collect(h1, h2, pos1, pos2, clash):
    section("3. Close pairs of the clashing poses")
    clashing = np.ascontiguousarray(pos2[clash])
    pairs, ranges = _bvh.bvh_collect_pairs_vec(h1, h2, pos1, clashing, 5.0)
    per_pose = ranges[:, 1] - ranges[:, 0]
    print(f"{len(clashing)} clashing poses: {len(pairs)} pairs within 5.0, "
          f"{per_pose.mean():.1f} per pose on average")
    if len(clashing):
        a, b = ranges[0]
        print(f"  first clashing pose: {b - a} pairs, the first ones {pairs[a:min(b, a + 4)].tolist()}")


def slide(rng, h1, h2, pos2):
    section("4. Sliding into contact")
    rad = 1.5
    starts = np.ascontiguousarray(pos2[:200])
    pos1 = np.broadcast_to(np.eye(4), starts.shape).copy()
    for _ in range(3):
        dirn = rng.normal(size=3)
        dirn /= np.linalg.norm(dirn)
        travel = _bvh.bvh_slide_vec(h1, h2, pos1, starts, rad, dirn)
        hits = np.flatnonzero(travel < 9e9)
        worst = 0.0
        for i in hits:
            touching = pos1[i].copy()
            touching[:3, 3] += travel[i] * dirn
            d, _, _ = _bvh.bvh_min_dist(h1, h2, touching, starts[i])
            worst = max(worst, abs(d - 2 * rad))
        print(f"direction {np.round(dirn, 3)}: {len(hits)} of {len(travel)} poses reach contact; "
              f"after sliding, |min distance - 2 rad| <= {worst:.1e}")
        if worst > 1e-6:
            raise SystemExit("slid poses do not touch")


def cluster(pos2, clash):
    section("5. Clusters of the poses that do not clash")
    free = np.ascontiguousarray(pos2[~clash])
    seeds, labels = _pindrel.pindrel(np.ascontiguousarray(free[:, :3, 3]), 6.0)
    sizes = np.bincount(labels, minlength=len(free))[seeds]
    reps = np.ascontiguousarray(free[seeds])
    trans2, rot2 = _dravel.dravel2_split(reps, reps, 15.0)
    print(f"{len(free)} poses without clash -> {len(seeds)} clusters at radius 6.0; "
          f"largest {sizes.max()} poses")
    score = trans2 + rot2
    np.fill_diagonal(score, np.inf)
    for k in np.argsort(-sizes)[:3]:
        j = int(np.argmin(score[k]))
        print(f"  cluster of pose {seeds[k]} ({sizes[k]} poses): nearest representative pose {seeds[j]}, "
              f"translation {np.sqrt(trans2[k, j]):.2f}, rotation term {rot2[k, j]:.2f}")


def main():
    rng = np.random.default_rng(2026)
    build_hierarchies(rng)
    h1, h2, pos1, pos2, clash = dock(rng)
    collect(h1, h2, pos1, pos2, clash)
    slide(rng, h1, h2, pos2)
    cluster(pos2, clash)


if __name__ == "__main__":
    main()
