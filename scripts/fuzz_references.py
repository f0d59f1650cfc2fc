"""Fuzzed comparison of every bvh_ query of _bvh with its reference.

Each case draws a scalar type, a coordinate scale, two clouds (gaussian,
uniform, repeated or jittered points, two far clusters, outliers beside a tight
cluster, lines, planes, lattices, few points, empty, one or two objects, rows
with NaN or infinite coordinates), object ids, a stack of rigid poses and a set
of limits (from below the spacing of the coordinates to above the cloud, a
pair's own computed distance and its neighbours, negative limits, -0.0, 0, NaN,
infinities), then compares every bvh_ query with its reference:

  bvh_isect, _vec, _fixed              naive_isect, naive_isect_fixed
  bvh_min_dist, _vec, _fixed           naive_min_dist, _fixed (the distance bit for
                                       bit; the ids by the distance of their pair)
  bvh_count_pairs, _vec,               naive_collect_pairs, as sets of pairs
  bvh_collect_pairs, _vec
  bvh_collect_pairs_range_vec          naive_collect_pairs filtered by the id
                                       windows (remainders modulo nasym)
  bvh_isect_range, _single             naive_bvh_isect_range, and the trimming
                                       rule applied to the brute-force clashes
  bvh_isect_fixed_range_vec            the brute-force pairs filtered by raw ids
  bvh_slide, _vec                      the contact parameter in long double, with
                                       a tolerance interval per pair (below)
  bvh_min_dist_one                     a numpy brute force in T

The references themselves are checked against a brute force that runs their
own object test without their root pre-test: naive_collect_pairs of bvh1 with
one single-object hierarchy per bvh2 object (a hierarchy of one object has no
node, so no pre-test runs, and the transform is the same). Where pos1 is the
identity, the relative transform is pos2 itself, bit for bit, and the
distances are recomputed in numpy in T exactly as the core forms them.

The _vec entry points are also compared with their single-pose twins (bit for
bit, collection rows in order), and the collection entry points with a Python
int, a numpy scalar or int64 windows in place of a float and int32 arrays, and
with the other pose dtype where pos1 is the identity.

The slide's tolerance. The core forms d = X(b) - a, proj = dir.d and
perp2 = d.d - proj^2 in T. With M the size of the coordinates and translations
involved, each component of d carries an error of order eps * M, proj one of
order eps * (M + |d| + R), and perp2 one of order |d| * eps * M + eps * (|d|^2 +
R^2): near grazing (R^2 - perp2 small against |d|^2) the root sqrt(R^2 - perp2)
moves by up to sqrt(eps) * |d|, and a pair may hit or miss. Each pair
therefore gets the set of values that these errors (times C_TOL) allow: its
contact parameter computed in long double with R^2 - perp2 moved by +-tau and
proj by +-delta, joined with 9e9 wherever the line may miss. The result must
lie between the smallest lower end and the smallest upper end over all pairs;
it must be exactly 9e9 where every pair misses for certain, and exactly the
largest finite T where no pair has a value (a hierarchy without objects, or
only NaN and infinite offsets). A result above 9e9 where the smallest value is
the 9e9 of a pair that misses (contact parameters beyond 9e9, coordinates from
about 1e10) is told apart as its own class of input. The interval is far narrower than a fixed
sqrt(eps) * scale away from grazing, and as wide as that only where the
cancellation is real.

    PYTHONPATH=build/dev python scripts/fuzz_references.py --cases 2000
    PYTHONPATH=build/dev python scripts/fuzz_references.py --budget 1800 --seed 3
    PYTHONPATH=build/dev python scripts/fuzz_references.py --seed 3 --case 117   # one case, verbose

Exit code 1 when any difference was found. Cases are deterministic for a seed
and the options that shape them (--dtypes, --scales, --shapes, --limits,
--groups, --max-points): a reproducer names them.
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import sys
import time
from collections import Counter

import numpy as np

import _bvh

DTYPES = {"float32": np.float32, "float64": np.float64}
CLASS = {np.float32: _bvh.SphereBVH_float, np.float64: _bvh.SphereBVH_double}
LD = np.longdouble

#: Default scales of each scalar type: from 1e-3 up to max/16 (mapped
#: coordinates of a rotated and translated cloud stay finite). Float squares
#: overflow from about 1.8e19, double squares from about 1.3e154.
SCALES = {
    "float32": [1e-3, 1.0, 1e4, 1e6, 1e12, 1e19, 1e20, 1e30, float(np.finfo(np.float32).max) / 16],
    "float64": [1e-3, 1.0, 1e4, 1e6, 1e12, 1e20, 1e100, 1e150, 1e154, 1e156, 1e160, 1e200, 1e300,
                float(np.finfo(np.float64).max) / 16],
}

SHAPES = ("gauss", "uniform", "repeated", "jittered", "two_clusters", "outliers", "line", "plane", "lattice",
          "few", "tiny", "nonfinite")
LIMIT_KINDS = ("positive", "negative", "special")
GROUPS = ("pairs", "fixed", "vec", "min_dist", "range", "slide", "point", "styles")

#: Multiplier of the rounding terms of the slide's tolerance (see the top).
C_TOL = 4.0

#: Relative limits (times the scale): from below the spacing of float
#: coordinates to above the cloud.
REL_LIMITS = (1e-12, 1e-9, 1e-7, 1e-5, 1e-3, 0.01, 0.05, 0.2, 0.5, 1.0, 3.0)


# ---------------------------------------------------------------------------
# Configuration, tallies and reproducers


@dataclasses.dataclass
class Config:
    seed: int = 0
    cases: int | None = 300
    budget: float | None = None
    dtypes: tuple = ("float32", "float64")
    scales: dict | None = None  # dtype name -> scales; None: SCALES
    shapes: tuple = SHAPES
    limit_kinds: tuple = LIMIT_KINDS
    groups: tuple = GROUPS
    max_points: int = 120
    only_cases: tuple | None = None  # run only these case numbers
    verbose: bool = False

    def scales_of(self, dt):
        return (self.scales or SCALES)[dt]

    def combos(self):
        return [(dt, s) for dt in self.dtypes for s in self.scales_of(dt)]

    def options(self):
        """The command-line options that shape the cases."""
        opts = [f"--seed {self.seed}"]
        if tuple(self.dtypes) != ("float32", "float64"):
            opts.append("--dtypes " + ",".join(self.dtypes))
        if self.scales is not None:
            opts.append("--scales '" + ";".join(f"{dt}=" + ",".join(repr(float(s)) for s in self.scales_of(dt))
                                               for dt in self.dtypes) + "'")
        if tuple(self.shapes) != SHAPES:
            opts.append("--shapes " + ",".join(self.shapes))
        if tuple(self.limit_kinds) != LIMIT_KINDS:
            opts.append("--limits " + ",".join(self.limit_kinds))
        if tuple(self.groups) != GROUPS:
            opts.append("--groups " + ",".join(self.groups))
        if self.max_points != 120:
            opts.append(f"--max-points {self.max_points}")
        return " ".join(opts)


@dataclasses.dataclass
class Difference:
    query: str
    kind: str
    dtype: str
    scale: float
    case: int
    where: str  # shapes, sizes, pose, limit
    detail: str
    size: int  # n1 * n2, to pick the smallest reproducer
    ref_fault: bool = False  # the reference, not the bvh_ query, is wrong


class Tally:
    """Calls and differences per (query, dtype, scale), and the smallest
    reproducer of every kind of difference."""

    def __init__(self, cfg):
        self.cfg = cfg
        self.calls = Counter()
        self.diffs = Counter()
        self.by_tag = Counter()  # (query, class of input) -> differences
        self.by_tag_ref = Counter()  # (class of input, reference at fault) -> differences
        self.kinds = {}  # (query, kind) -> [count, smallest Difference]
        self.cases = 0
        self.slide_err = {}  # dtype -> largest |result - exact| / tolerance width seen at scales <= 1e4
        self.tag = ""  # class of the input being checked (limit_tag), for diff

    def call(self, query, case, n=1):
        self.calls[(query, case.dtype, case.scale)] += n

    def diff(self, query, kind, case, where, detail, tag="", ref_fault=False):
        """One difference; `tag` names the class of input (a negative limit, say),
        so that kinds of difference are told apart by it."""
        tag = tag or self.tag
        kind = f"{kind} [{tag}]" if tag else kind
        d = Difference(query, kind, case.dtype, case.scale, case.k, f"{case.describe()} {where}".strip(), detail,
                       case.size, ref_fault)
        self.diffs[(query, case.dtype, case.scale)] += 1
        self.by_tag[(query, tag)] += 1
        self.by_tag_ref[(tag, ref_fault)] += 1
        entry = self.kinds.setdefault((query, kind), [0, d])
        entry[0] += 1
        if (d.size, d.case) < (entry[1].size, entry[1].case):
            entry[1] = d
        if self.cfg.verbose:
            print(f"DIFF {query}: {kind}\n    {d.where}\n    {detail}")

    @property
    def differences(self):
        return sum(self.diffs.values())

    def faults(self, what="all", ignore_tags=()):
        """Differences: "all", "queries" (the bvh_ queries at fault) or
        "references"; those of the classes of input in ignore_tags left out."""
        return sum(n for (tag, ref), n in self.by_tag_ref.items()
                   if tag not in ignore_tags and (what == "all" or ref == (what == "references")))

    def report(self, out=sys.stdout):
        queries = sorted({q for q, _, _ in self.calls})
        for dt in self.cfg.dtypes:
            scales = self.cfg.scales_of(dt)
            print(f"\n{dt}: calls / differences per query and scale", file=out)
            head = f"{'query':30s}" + "".join(f"{s:>14.3g}" for s in scales) + f"{'total':>16s}"
            print(head, file=out)
            for q in queries:
                cells, tc, td = [], 0, 0
                for s in scales:
                    c, d = self.calls[(q, dt, s)], self.diffs[(q, dt, s)]
                    tc, td = tc + c, td + d
                    cells.append(f"{c}/{d}" if c else "-")
                if tc:
                    print(f"{q:30s}" + "".join(f"{x:>14s}" for x in cells) + f"{f'{tc}/{td}':>16s}", file=out)
        if self.by_tag:
            print("\ndifferences per query and class of input ('' for finite non-negative limits and radii):",
                  file=out)
            for (q, tag), n in sorted(self.by_tag.items()):
                print(f"  {q:30s} {tag or "''":18s} {n}", file=out)
        total = sum(self.calls.values())
        print(f"\n{self.cases} cases, {total} calls of bvh_ and naive_ functions, {self.differences} differences",
              file=out)
        for dt, r in sorted(self.slide_err.items()):
            print(f"slide: largest |result - exact| / tolerance at scales up to 1e4, {dt}: {r:.3g}", file=out)
        if not self.kinds:
            return
        print("\nkinds of difference (count, smallest reproducer):", file=out)
        for (q, kind), (n, d) in sorted(self.kinds.items()):
            print(f"\n  {q}: {kind}  [{n}]", file=out)
            print(f"    {d.dtype} scale {d.scale:g}: {d.where}", file=out)
            print(f"    {d.detail}", file=out)
            print(f"    replay: python scripts/fuzz_references.py {self.cfg.options()} --case {d.case}", file=out)


# ---------------------------------------------------------------------------
# Clouds, ids, poses, limits


def unit_cloud(rng, shape, nmax):
    """A cloud of the named shape with coordinates of magnitude at most about 1."""
    n = int(rng.integers(3, nmax + 1))
    if shape == "gauss":
        c = rng.normal(size=(n, 3)) / 4
    elif shape == "uniform":
        c = rng.uniform(-1, 1, size=(n, 3))
    elif shape == "repeated":
        m = max(1, n // int(rng.integers(2, 7)))
        c = np.repeat(rng.normal(size=(m, 3)) / 4, int(rng.integers(2, 7)), axis=0)
        if rng.random() < 0.5:
            c = c[rng.permutation(len(c))]
    elif shape == "jittered":
        m = max(1, n // int(rng.integers(2, 7)))
        base = np.repeat(rng.normal(size=(m, 3)) / 4, int(rng.integers(2, 7)), axis=0)
        c = base + rng.choice([1e-12, 1e-9, 1e-7, 1e-5, 1e-3]) * rng.normal(size=base.shape)
    elif shape == "two_clusters":
        spread = rng.choice([0.0, 1e-9, 1e-6, 1e-3])
        a = rng.normal(size=3)
        a *= 0.5 / np.linalg.norm(a)
        k = n // 2
        c = np.concatenate([a + spread * rng.normal(size=(k, 3)), -a + spread * rng.normal(size=(n - k, 3))])
    elif shape == "outliers":
        spread = rng.choice([1e-3, 1e-6, 1e-12, 1e-18])
        k = int(rng.integers(1, 4))
        out = rng.normal(size=(k, 3))
        out /= np.abs(out).max(axis=1, keepdims=True)
        c = np.concatenate([spread * rng.normal(size=(n - k, 3)), out])
        c = c[rng.permutation(n)]
    elif shape == "line":
        u = rng.normal(size=3)
        u /= np.linalg.norm(u)
        c = np.outer(rng.uniform(-0.5, 0.5, n), u) + rng.choice([0.0, 1e-9, 1e-6]) * rng.normal(size=(n, 3))
    elif shape == "plane":
        u, v = np.linalg.qr(rng.normal(size=(3, 2)))[0].T
        c = np.outer(rng.uniform(-0.5, 0.5, n), u) + np.outer(rng.uniform(-0.5, 0.5, n), v)
    elif shape == "lattice":
        k = int(rng.integers(2, 6))
        g = np.arange(k) / 4.0
        c = np.stack(np.meshgrid(g, g, g, indexing="ij"), -1).reshape(-1, 3)
        c = c[rng.permutation(len(c))[: max(2, n)]]
    elif shape == "few":
        c = rng.normal(size=(int(rng.integers(0, 6)), 3)) / 4
    elif shape == "tiny":  # 0, 1 or 2 objects: no node, or one
        c = rng.normal(size=(int(rng.integers(0, 3)), 3)) / 4
    elif shape == "nonfinite":
        c = rng.normal(size=(n, 3)) / 4
        k = int(rng.integers(1, 3))
        rows = rng.choice(n, k, replace=False)
        c[rows, rng.integers(0, 3, k)] = rng.choice([np.nan, np.inf, -np.inf], k)
    else:
        raise ValueError(shape)
    return c


def make_ids(rng, n):
    """None (row numbers) or unique int32 ids, some negative."""
    r = rng.random()
    if r < 0.65:
        return None
    if r < 0.8:
        return rng.permutation(n).astype(np.int32)
    if r < 0.9:
        return (rng.permutation(n) - n // 2).astype(np.int32)
    return (rng.choice(2_000_001, n, replace=False) - 1_000_000).astype(np.int32)


def rotation(rng, kind):
    if kind == "identity":
        return np.eye(3)
    if kind == "axes":  # an exact rotation by multiples of 90 degrees
        p = np.eye(3)[rng.permutation(3)]
        s = rng.choice([-1.0, 1.0], 3)
        r = p * s[:, None]
        if np.linalg.det(r) < 0:
            r[0] *= -1
        return r
    q = rng.normal(size=4)
    if kind == "small":
        q[0] = 1.0
        q[1:] *= 1e-3
    q /= np.linalg.norm(q)
    w, x, y, z = q
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def rigid(rng, scale, T):
    p = np.eye(4)
    p[:3, :3] = rotation(rng, rng.choice(["random", "random", "identity", "axes", "small"]))
    p[:3, 3] = scale * rng.choice([0.0, 1e-6, 0.01, 0.3, 1.0]) * rng.uniform(-1, 1, 3)
    return p.astype(T)


POSE_MODES = ("identity1", "random", "fixed1", "same", "identity")


def pose_stack(rng, mode, npose, scale, T):
    """(npose, 4, 4) stacks pos1 and pos2 of T."""
    eye = np.eye(4, dtype=T)
    if mode == "identity":
        return np.tile(eye, (npose, 1, 1)), np.tile(eye, (npose, 1, 1))
    pos2 = np.stack([rigid(rng, scale, T) for _ in range(npose)])
    if mode == "identity1":
        pos1 = np.tile(eye, (npose, 1, 1))
    elif mode == "fixed1":
        pos1 = np.tile(rigid(rng, scale, T), (npose, 1, 1))
    elif mode == "same":
        pos1 = pos2.copy()
    else:
        pos1 = np.stack([rigid(rng, scale, T) for _ in range(npose)])
    return np.ascontiguousarray(pos1), np.ascontiguousarray(pos2)


# ---------------------------------------------------------------------------
# Arithmetic of the core, replayed in numpy in T


def apply_T(x, v):
    """X(v) in T as the core forms it: ((x0 v0 + x1 v1) + x2 v2) + x3 per row."""
    return np.stack([((x[r, 0] * v[:, 0] + x[r, 1] * v[:, 1]) + x[r, 2] * v[:, 2]) + x[r, 3] for r in range(3)],
                    axis=-1)


def dist2_T(a, b):
    """(n1, n2) squared distances in T, summed dx*dx + dy*dy + dz*dz."""
    d = [a[:, None, k] - b[None, :, k] for k in range(3)]
    return (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]


def dist_T(a, b):
    """(n1, n2) distances in T as the core's distance(): the square root of the
    squared distance where that is not infinite, else the distance formed from
    the difference scaled by its largest component."""
    T = a.dtype.type
    s = dist2_T(a, b)
    out = np.sqrt(s)
    big = s == np.inf
    if big.any():
        i, j = np.nonzero(big)
        d = a[i] - b[j]
        m = np.abs(d).max(axis=1)
        ok = m <= np.finfo(T).max
        u = d / np.where(ok, m, T(1))[:, None]
        scaled = m * np.sqrt((u[:, 0] * u[:, 0] + u[:, 1] * u[:, 1]) + u[:, 2] * u[:, 2])
        out[i, j] = np.where(ok, scaled, out[i, j])
    return out


def inverse_ld(pose):
    """Affine inverse of a pose of T in long double: (3x3 linear, translation)."""
    p = pose.astype(LD)
    a = p[:3, :3]
    c = np.empty((3, 3), LD)
    for i in range(3):
        for j in range(3):
            i1, i2 = sorted({0, 1, 2} - {i})
            j1, j2 = sorted({0, 1, 2} - {j})
            c[i, j] = (-1) ** (i + j) * (a[i1, j1] * a[i2, j2] - a[i1, j2] * a[i2, j1])
    det = a[0, 0] * c[0, 0] + a[0, 1] * c[0, 1] + a[0, 2] * c[0, 2]
    inv = c.T / det
    return inv, -(inv @ p[:3, 3])


def relative_ld(pos1, pos2):
    """inverse(pos1) * pos2 in long double: (linear, translation, inverse linear)."""
    li, ti = inverse_ld(pos1)
    p2 = pos2.astype(LD)
    return li @ p2[:3, :3], li @ p2[:3, 3] + ti, li


def finite_max(a):
    """Largest magnitude of the finite values of a, in long double (0 for none)."""
    a = np.abs(np.asarray(a).astype(LD))
    return a[np.isfinite(a)].max(initial=LD(0))


def pair_keys(rows):
    """Sorted int64 keys of (id1, id2) rows."""
    rows = np.asarray(rows, dtype=np.int64).reshape(-1, 2)
    return np.sort((rows[:, 0] << 32) | (rows[:, 1] & 0xFFFFFFFF))


def key_ids(keys):
    return (keys >> 32).astype(np.int64), ((keys & 0xFFFFFFFF).astype(np.int64) ^ 0x80000000) - 0x80000000


def fmt_pair(k):
    a, b = key_ids(np.array([k]))
    return f"({a[0]}, {b[0]})"


def compare_sets(got, ref):
    """'' when equal, else a short account of the difference."""
    if got.shape == ref.shape and np.array_equal(got, ref):
        return ""
    lost = np.setdiff1d(ref, got)
    extra = np.setdiff1d(got, ref)
    msg = f"{len(got)} pairs against {len(ref)}"
    if len(lost):
        msg += f"; {len(lost)} missing, e.g. {fmt_pair(lost[0])}"
    if len(extra):
        msg += f"; {len(extra)} extra, e.g. {fmt_pair(extra[0])}"
    return msg


def direction(got, ref):
    lost = len(np.setdiff1d(ref, got))
    extra = len(np.setdiff1d(got, ref))
    return "fewer pairs" if lost and not extra else "more pairs" if extra and not lost else "other pairs"


def fmod_ids(ids, n):
    return np.fmod(ids.astype(np.int64), np.int64(n))


def remainders_exact(ids, n):
    """Whether the node test by remainders skips nothing for these ids: all in
    (-n, n), or all in one block [k n, k n + n - 1] of non-negative ids."""
    if len(ids) == 0:
        return True
    lo, hi = int(ids.min()), int(ids.max())
    if -n < lo and hi < n:
        return True
    return lo >= 0 and lo // n == hi // n


def default_modulus(ids):
    return 1 + max(0, int(ids.max()) if len(ids) else 0)


# ---------------------------------------------------------------------------
# A case


class Case:
    def __init__(self, cfg, k):
        self.k = k
        rng = np.random.default_rng([cfg.seed, k])
        self.rng = rng
        self.dtype, self.scale = cfg.combos()[k % len(cfg.combos())]
        T = self.T = DTYPES[self.dtype]
        self.cls = CLASS[T]
        self.shape1 = str(rng.choice(cfg.shapes))
        c1 = unit_cloud(rng, self.shape1, cfg.max_points)
        self.same = rng.random() < 0.3
        if self.same:
            self.shape2, c2 = self.shape1, c1
        else:
            self.shape2 = str(rng.choice(cfg.shapes))
            c2 = unit_cloud(rng, self.shape2, cfg.max_points)
        s = self.scale
        with np.errstate(all="ignore"):
            self.c1 = np.ascontiguousarray((c1 * s).astype(T))
            self.c2 = self.c1 if self.same else np.ascontiguousarray((c2 * s).astype(T))
        self.n1, self.n2 = len(self.c1), len(self.c2)
        self.size = self.n1 * self.n2
        given1 = make_ids(rng, self.n1)
        given2 = given1 if self.same else make_ids(rng, self.n2)
        self.ids1 = np.arange(self.n1, dtype=np.int32) if given1 is None else given1
        self.ids2 = np.arange(self.n2, dtype=np.int32) if given2 is None else given2
        self.custom_ids = given1 is not None or given2 is not None
        self.b1 = self.build(self.c1, given1)
        self.b2 = self.b1 if self.same else self.build(self.c2, given2)
        self.row1 = {int(v): i for i, v in enumerate(self.ids1)}
        self.row2 = {int(v): i for i, v in enumerate(self.ids2)}
        self.npose = int(rng.integers(1, 4))
        self.mode = str(rng.choice(POSE_MODES))
        self.pos1, self.pos2 = pose_stack(rng, self.mode, self.npose, s, T)
        self.exact_x = self.mode in ("identity1", "identity")  # X = pos2 bit for bit
        self.limits = self.make_limits(cfg)
        self._singles1 = self._singles2 = None

    def build(self, c, ids):
        return self.cls(c) if ids is None else self.cls(c, ids=ids)

    def describe(self):
        same = " (bvh2 is bvh1)" if self.same else ""
        ids = " custom ids" if self.custom_ids else ""
        return (f"case {self.k}: {self.shape1} n1={self.n1} / {self.shape2} n2={self.n2}{same}{ids}, "
                f"poses {self.mode} x{self.npose}")

    @property
    def singles2(self):
        """One hierarchy per bvh2 object (no node, so no pre-test)."""
        if self._singles2 is None:
            self._singles2 = [self.cls(self.c2[j:j + 1], ids=self.ids2[j:j + 1]) for j in range(self.n2)]
        return self._singles2

    @property
    def singles1(self):
        if self._singles1 is None:
            self._singles1 = [self.cls(self.c1[i:i + 1], ids=self.ids1[i:i + 1]) for i in range(self.n1)]
        return self._singles1

    def pair_distances_ld(self, p):
        """(n1, n2) distances of pose pair p in long double."""
        lin, tr, _ = relative_ld(self.pos1[p], self.pos2[p])
        m = self.c2.astype(LD) @ lin.T + tr
        d = self.c1.astype(LD)[:, None, :] - m[None, :, :]
        return np.sqrt((d * d).sum(axis=-1))

    def computed_distances(self, p):
        """(n1, n2) distances of pose pair p as the core computes them, where
        the transform is known bit for bit; else in long double rounded to T."""
        T = self.T
        with np.errstate(all="ignore"):
            if self.exact_x:
                return dist_T(self.c1, apply_T(self.pos2[p], self.c2))
            return self.pair_distances_ld(p).astype(T)

    def make_limits(self, cfg):
        rng, T, s = self.rng, self.T, self.scale
        pos = [s * float(x) for x in rng.choice(REL_LIMITS, 3, replace=False)]
        pos.append(float(rng.choice([1e-3, 1.0, 2.0])))
        if self.size:
            d = self.computed_distances(0)
            fin = d[np.isfinite(d) & (d > 0)]
            if len(fin):
                for v in (fin.min(), rng.choice(fin)):
                    v = T(v)
                    pos.append(float(rng.choice([v, np.nextafter(v, T(np.inf)), np.nextafter(v, T(0))])))
        with np.errstate(all="ignore"):
            pos = [float(T(v)) for v in pos]
        out = []
        if "positive" in cfg.limit_kinds:
            out += list(rng.choice(pos, min(4, len(pos)), replace=False))
        if "negative" in cfg.limit_kinds:
            out += [-float(v) for v in rng.choice(pos, 2, replace=False)]
            if rng.random() < 0.3:
                out.append(float(rng.choice([-0.0, -np.inf])))
        if "special" in cfg.limit_kinds:
            out.append(float(rng.choice([0.0, np.nan, np.inf])))
        return [float(v) for v in out]


# ---------------------------------------------------------------------------
# Checks


def guard(tally, case, query, where, fn, *args, **kw):
    """Calls a bvh_ function; an exception is recorded as a difference."""
    tally.call(query, case)
    try:
        return True, fn(*args, **kw)
    except Exception as e:  # noqa: BLE001 (any exception is a finding)
        tally.diff(query, f"raised {type(e).__name__}", case, where, str(e)[:200])
        return False, None


def naive_rows(case, p, lim, tally, buf):
    tally.call("naive_collect_pairs", case)
    n = _bvh.naive_collect_pairs(case.b1, case.b2, case.pos1[p], case.pos2[p], lim, buf)
    return pair_keys(buf[: min(n, len(buf))])


def brute_rows(case, p, lim, buf):
    """The object test of every pair without any pre-test (see the top)."""
    keys = []
    for s in case.singles2:
        n = _bvh.naive_collect_pairs(case.b1, s, case.pos1[p], case.pos2[p], lim, buf)
        if n:
            keys.append(buf[:n].copy())
    return pair_keys(np.concatenate(keys) if keys else np.zeros((0, 2), np.int32))


def limit_str(lim):
    return f"limit {lim!r}"


def limit_tag(lim, name="limit"):
    """The class of a limit that the kinds of difference are told apart by."""
    if math.isnan(lim):
        return f"NaN {name}"
    if lim < 0 or math.copysign(1.0, lim) < 0:
        return f"negative {name}"
    if math.isinf(lim):
        return f"infinite {name}"
    return ""


def pair_diff(tally, case, query, where, got, naive, brute, refname="naive_collect_pairs", subset=False):
    """A bvh_ pair set against its reference (naive) and the brute force; a
    difference where the bvh_ set equals the brute force is the reference's
    fault (flagged so). subset: only pairs outside the reference count."""
    def bad(ref):
        return len(np.setdiff1d(got, ref)) > 0 if subset else bool(compare_sets(got, ref))
    if not bad(naive):
        return False
    ref_fault = not bad(brute)
    note = " (the brute force agrees with the bvh_ result)" if ref_fault else ""
    tally.diff(query, f"{direction(got, naive)} than {refname}{note}", case, where,
               compare_sets(got, naive) + ("" if ref_fault else f" (brute force: {len(brute)} pairs)"),
               ref_fault=ref_fault)
    return True


def count_diff(tally, case, query, where, got, naive, brute, refname="naive_collect_pairs"):
    """Counts (arrays or ints) against the reference's and the brute force's."""
    got, naive, brute = (np.atleast_1d(np.asarray(x)).astype(np.int64) for x in (got, naive, brute))
    if got.shape == naive.shape and np.array_equal(got, naive):
        return
    ref_fault = got.shape == brute.shape and np.array_equal(got, brute)
    kind = "fewer" if (got <= naive).all() else "more" if (got >= naive).all() else "other"
    note = " (the brute force agrees with the bvh_ result)" if ref_fault else ""
    tally.diff(query, f"{kind} pairs than {refname}{note}", case, where,
               f"{got.tolist()} against {naive.tolist()} (brute force {brute.tolist()})", ref_fault=ref_fault)


def check_pairs(case, tally, refs):
    """Single-pose pair queries against naive_collect_pairs and naive_isect, and
    the references against the brute force."""
    buf = np.zeros((case.size + 1, 2), np.int32)
    for p in range(case.npose):
        P1, P2 = case.pos1[p], case.pos2[p]
        for lim in case.limits:
            tally.tag = limit_tag(lim)
            where = f"pose {p} {limit_str(lim)}"
            ref = naive_rows(case, p, lim, tally, buf)
            brute = brute_rows(case, p, lim, buf)
            refs[(p, lim)] = (ref, brute)
            why = compare_sets(ref, brute)
            if why:
                tally.diff("naive_collect_pairs", f"{direction(ref, brute)} than the brute force", case, where, why,
                           ref_fault=True)
            ok, cnt = guard(tally, case, "bvh_count_pairs", where, _bvh.bvh_count_pairs, case.b1, case.b2, P1, P2, lim)
            if ok:
                count_diff(tally, case, "bvh_count_pairs", where, cnt, len(ref), len(brute))
            out = np.zeros((max(len(ref), len(brute)) + 1, 2), np.int32)
            ok, res = guard(tally, case, "bvh_collect_pairs", where, _bvh.bvh_collect_pairs, case.b1, case.b2, P1, P2,
                            lim, out)
            if ok:
                rows, overflow = res
                if overflow:
                    tally.diff("bvh_collect_pairs", "overflow with room for every pair", case, where, "")
                elif not pair_diff(tally, case, "bvh_collect_pairs", where, pair_keys(rows), ref, brute) \
                        and len(rows) >= 2:
                    # A smaller out: the first rows of the same sequence, and the flag.
                    k = len(rows) // 2
                    small = np.zeros((k, 2), np.int32)
                    okk, res2 = guard(tally, case, "bvh_collect_pairs", where, _bvh.bvh_collect_pairs, case.b1,
                                      case.b2, P1, P2, lim, small)
                    if okk and (not res2[1] or not np.array_equal(res2[0], rows[:k])):
                        tally.diff("bvh_collect_pairs", "out of fewer rows: not the first rows, or no overflow", case,
                                   where, f"{k} rows, overflow={res2[1]}")
            ok, hit = guard(tally, case, "bvh_isect", where, _bvh.bvh_isect, case.b1, case.b2, P1, P2, lim)
            tally.call("naive_isect", case)
            nh = _bvh.naive_isect(case.b1, case.b2, P1, P2, lim)
            truth = len(brute) > 0
            if nh != truth:
                tally.diff("naive_isect", "differs from the brute force", case, where,
                           f"naive_isect {nh}, brute-force pairs {len(brute)}", ref_fault=True)
            if ok and hit != nh:
                ref_fault = hit == truth
                note = " (the brute force agrees with the bvh_ result)" if ref_fault else ""
                tally.diff("bvh_isect", f"differs from naive_isect{note}", case, where,
                           f"bvh_isect {hit}, naive_isect {nh}, naive pairs {len(ref)}, brute-force pairs {len(brute)}",
                           ref_fault=ref_fault)


def check_fixed(case, tally):
    """The _fixed functions: the identity transform."""
    for lim in case.limits:
        tally.tag = limit_tag(lim)
        where = limit_str(lim)
        ok, hit = guard(tally, case, "bvh_isect_fixed", where, _bvh.bvh_isect_fixed, case.b1, case.b2, lim)
        tally.call("naive_isect_fixed", case)
        nh = _bvh.naive_isect_fixed(case.b1, case.b2, lim)
        if ok and hit != nh:
            tally.diff("bvh_isect_fixed", "differs from naive_isect_fixed", case, where, f"{hit} against {nh}")
    tally.tag = ""
    ok, res = guard(tally, case, "bvh_min_dist_fixed", "", _bvh.bvh_min_dist_fixed, case.b1, case.b2)
    tally.call("naive_min_dist_fixed", case)
    nd = _bvh.naive_min_dist_fixed(case.b1, case.b2)
    if ok:
        with np.errstate(all="ignore"):
            d = dist_T(case.c1, case.c2)
        check_min_dist_result(case, tally, "bvh_min_dist_fixed", "", res, nd, d, "naive_min_dist_fixed")


def check_min_dist_result(case, tally, query, where, res, nd, dmat, refname, p=None):
    """(d, id1, id2) against the capped reference nd and, when dmat is given,
    the exact distances of every pair as the core forms them."""
    T = case.T
    d, i1, i2 = res
    cap = float(np.sqrt(T(9e9)))
    tmax = float(np.finfo(T).max)
    if dmat is not None:
        with np.errstate(invalid="ignore"):
            fin = dmat[dmat < T(tmax)] if dmat.size else dmat
        want = float(fin.min()) if fin.size else tmax
        if d != want:
            tally.diff(query, "distance differs from the brute force in T", case, where,
                       f"{d!r} against {want!r} (reference {nd!r})")
            return
        if want < float(T(9e9)):
            hits = np.argwhere(dmat == T(want))
            pairs = {(int(case.ids1[i]), int(case.ids2[j])) for i, j in hits}
            if (i1, i2) not in pairs:
                tally.diff(query, "ids name no pair at the distance", case, where, f"ids ({i1}, {i2}), distance {d!r}")
        elif (i1, i2) != (-1, -1):
            tally.diff(query, "ids recorded for a distance not below 9e9", case, where, f"({i1}, {i2}) at {d!r}")
    # Against the capped reference: equal below the cap, at or above it otherwise.
    if nd < cap:
        if d != nd:
            tally.diff(query, f"distance differs from {refname}", case, where, f"{d!r} against {nd!r}")
            return
    elif not d >= cap:
        tally.diff(query, f"distance below {refname}'s cap where it found none", case, where, f"{d!r} against {nd!r}")
        return
    if dmat is None and p is not None and d < float(T(9e9)):
        # The pair named by the ids, measured by the reference on single objects.
        r1, r2 = case.row1.get(i1), case.row2.get(i2)
        if r1 is None or r2 is None:
            tally.diff(query, "ids name no object", case, where, f"({i1}, {i2})")
            return
        tally.call("naive_min_dist", case)
        pd = _bvh.naive_min_dist(case.singles1[r1], case.singles2[r2], case.pos1[p], case.pos2[p])
        if (pd < cap and pd != d) or (pd >= cap and not d >= cap):
            tally.diff(query, "ids name a pair at another distance", case, where,
                       f"ids ({i1}, {i2}) at {pd!r}, distance {d!r}")


def check_min_dist(case, tally):
    T = case.T
    for p in range(case.npose):
        P1, P2 = case.pos1[p], case.pos2[p]
        where = f"pose {p}"
        ok, res = guard(tally, case, "bvh_min_dist", where, _bvh.bvh_min_dist, case.b1, case.b2, P1, P2)
        tally.call("naive_min_dist", case)
        nd = _bvh.naive_min_dist(case.b1, case.b2, P1, P2)
        if not ok:
            continue
        dmat = None
        if case.exact_x:
            with np.errstate(all="ignore"):
                dmat = dist_T(case.c1, apply_T(P2, case.c2))
        check_min_dist_result(case, tally, "bvh_min_dist", where, res, nd, dmat, "naive_min_dist", p)
        if dmat is None and case.size and nd >= float(np.sqrt(T(9e9))):
            # Beyond the reference's cap: the true smallest distance, to within rounding.
            with np.errstate(all="ignore"):
                dl = case.pair_distances_ld(p)
            fin = dl[np.isfinite(dl)]
            if fin.size:
                want = fin.min()
                mag = finite_max(case.c1) + finite_max(case.c2) + finite_max(P1[:3, 3]) + finite_max(P2[:3, 3])
                tol = C_TOL * LD(np.finfo(T).eps) * (mag + want)
                if not abs(LD(res[0]) - want) <= tol:
                    tally.diff("bvh_min_dist", "distance beyond the reference's cap differs from the long double one",
                               case, where, f"{res[0]!r} against {float(want)!r}")


def check_vec(case, tally, refs):
    """The _vec functions against the references and their single-pose twins."""
    P1, P2 = case.pos1, case.pos2
    # pos1 as given to the broadcasting functions: one (4, 4) pose when constant.
    Q1 = P1[0] if case.mode in ("identity1", "fixed1", "identity") and case.rng.random() < 0.5 else P1
    ok, md = guard(tally, case, "bvh_min_dist_vec", "", _bvh.bvh_min_dist_vec, case.b1, case.b2, P1, P2)
    if ok:
        for p in range(case.npose):
            single = _bvh.bvh_min_dist(case.b1, case.b2, P1[p], P2[p])
            got = (float(md[0][p]), int(md[1][p]), int(md[2][p]))
            if got != single and not (math.isnan(got[0]) and math.isnan(single[0])):
                tally.diff("bvh_min_dist_vec", "differs from bvh_min_dist", case, f"pose {p}", f"{got} against {single}")
    for lim in case.limits:
        tally.tag = limit_tag(lim)
        where = limit_str(lim)
        per = [refs[(p, lim)][0] for p in range(case.npose)]
        brutes = [refs[(p, lim)][1] for p in range(case.npose)]
        ok, cnt = guard(tally, case, "bvh_count_pairs_vec", where, _bvh.bvh_count_pairs_vec, case.b1, case.b2, Q1, P2,
                        lim)
        if ok:
            count_diff(tally, case, "bvh_count_pairs_vec", where, cnt, [len(r) for r in per],
                       [len(r) for r in brutes])
        ok, res = guard(tally, case, "bvh_collect_pairs_vec", where, _bvh.bvh_collect_pairs_vec, case.b1, case.b2, Q1,
                        P2, lim)
        if ok:
            check_collect_vec(case, tally, "bvh_collect_pairs_vec", where, res, per, brutes, lim)
        ok, hits = guard(tally, case, "bvh_isect_vec", where, _bvh.bvh_isect_vec, case.b1, case.b2, Q1, P2, lim)
        if ok:
            want = [_bvh.naive_isect(case.b1, case.b2, P1[p], P2[p], lim) for p in range(case.npose)]
            tally.call("naive_isect", case, case.npose)
            if hits.tolist() != want:
                ref_fault = hits.tolist() == [len(r) > 0 for r in brutes]
                note = " (the brute force agrees with the bvh_ result)" if ref_fault else ""
                tally.diff("bvh_isect_vec", f"differs from naive_isect{note}", case, where,
                           f"{hits.tolist()} against {want}", ref_fault=ref_fault)


def check_collect_vec(case, tally, query, where, res, per, brutes, lim):
    """Per-pose sets of a collection result against the references, and the
    rows of each pose against bvh_collect_pairs's (the same order)."""
    pairs, ranges = res
    if ranges.shape != (case.npose, 2):
        tally.diff(query, "ranges of the wrong shape", case, where, f"{ranges.shape}")
        return
    for p in range(case.npose):
        a, b = ranges[p]
        if pair_diff(tally, case, query, f"pose {p} {where}", pair_keys(pairs[a:b]), per[p], brutes[p]):
            continue
        out = np.zeros((b - a + 1, 2), np.int32)
        tally.call("bvh_collect_pairs", case)
        rows, _ = _bvh.bvh_collect_pairs(case.b1, case.b2, case.pos1[p], case.pos2[p], lim, out)
        if not np.array_equal(rows, pairs[a:b]):
            tally.diff(query, "rows not in the order of bvh_collect_pairs", case, f"pose {p} {where}", "")


def trimming_expectation(case, keys, nasym, maxtrim, lb_, ub_):
    """The result of the trimming rule from the clashes, or None where it
    depends on the visiting order (see the id-range traversals)."""
    t = nasym - 1
    L, U, M = lb_, ub_, maxtrim
    if L >= 0 and U >= 0:
        lb_max, ub_min, mid = L, t - U, int(((t - U) + L) / 2)
        M = L + U if M == -1 else M
        minspan = t - M
    elif U >= 0:
        lb_max, ub_min, mid = t, t - U, 0
        M = U if M == -1 else M
        minspan = t - M
    elif L >= 0:
        lb_max, ub_min, mid = L, 0, t
        M = L if M == -1 else M
        minspan = t - M
    else:
        lb_max, ub_min, mid = t, 0, int(t / 2)
        minspan = -1 if M < 0 else t - M
    if not (0 <= mid <= t + 1) or not remainders_exact(case.ids1, nasym):
        return None
    ids1, _ = key_ids(keys)
    m = np.unique(fmod_ids(ids1, nasym))
    if not len(m):
        return (0, t)
    breaks = lambda lo, hi: hi < ub_min or lo > lb_max or hi - lo < minspan  # noqa: E731
    if breaks(0, t):
        return (-1, -1) if ((m >= 0) & (m <= t)).any() else None
    below, above = m[m < mid], m[m >= mid]
    lo = max(0, int(below.max()) + 1) if len(below) else 0
    hi = min(t, int(above.min()) - 1) if len(above) else t
    return (-1, -1) if breaks(lo, hi) else (lo, hi)


def naive_trimming(case, keys):
    """naive_bvh_isect_range's rule on the clashes: raw ids, split at u / 2."""
    u = default_modulus(case.ids1) - 1
    split = u // 2
    a, _ = key_ids(keys)
    below, above = a[a < split], a[a >= split]
    lo = max(0, int(below.max()) + 1) if len(below) else 0
    hi = min(u, int(above.min()) - 1) if len(above) else u
    return (lo, hi)


def check_range(case, tally, refs):
    rng, T = case.rng, case.T
    P1, P2 = case.pos1, case.pos2
    for lim in case.limits:
        tally.tag = limit_tag(lim)
        where = limit_str(lim)
        brutes = [refs[(p, lim)][1] for p in range(case.npose)]
        naives = [refs[(p, lim)][0] for p in range(case.npose)]
        # Trimming: the defaults, then random limits.
        for params in [(-1, -1, -1, -1), tuple(int(x) for x in rng.integers(-1, 6, 3)) + (-1,),
                       (int(rng.integers(-1, 8)), int(rng.integers(-1, 4)), int(rng.integers(-1, 4)),
                        int(rng.choice([-1, -7, default_modulus(case.ids1) + int(rng.integers(0, 3))])))]:
            maxtrim, mlb, mub, nasym1 = params
            nasym = default_modulus(case.ids1) if nasym1 < 0 else nasym1
            w = f"{where} maxtrim={maxtrim} maxtrim_lb={mlb} maxtrim_ub={mub} nasym1={nasym1}"
            singles = []
            for p in range(case.npose):
                ok, r = guard(tally, case, "bvh_isect_range_single", f"pose {p} {w}", _bvh.bvh_isect_range_single,
                              case.b1, case.b2, P1[p], P2[p], lim, maxtrim, mlb, mub, nasym1)
                singles.append(r)
                if not ok:
                    continue
                want = trimming_expectation(case, brutes[p], nasym, maxtrim, mlb, mub)
                if want is not None and tuple(r) != want:
                    tally.diff("bvh_isect_range_single", "differs from the trimming of the brute-force clashes", case,
                               f"pose {p} {w}", f"{tuple(r)} against {want}")
                if params == (-1, -1, -1, -1) and T is np.float64:
                    tally.call("naive_bvh_isect_range", case)
                    nr = _bvh.naive_bvh_isect_range(case.b1, case.b2, P1[p], P2[p], lim)
                    # The two rules agree but where u / 2 = 0 (largest id 0 or 1): the
                    # hierarchy's trimming then fails where the naive one does not;
                    # and where an id is a negative multiple of nasym (remainder 0, raw id negative).
                    agree = default_modulus(case.ids1) - 1 >= 2 and remainders_exact(case.ids1, nasym)
                    if agree and tuple(r) != tuple(nr):
                        tally.diff("bvh_isect_range_single", "differs from naive_bvh_isect_range", case,
                                   f"pose {p} {w}", f"{tuple(r)} against {tuple(nr)}")
                    nwant = naive_trimming(case, brutes[p])
                    if tuple(nr) != nwant:
                        tally.diff("naive_bvh_isect_range", "differs from its rule on the brute-force clashes", case,
                                   f"pose {p} {w}", f"{tuple(nr)} against {nwant}")
            ok, rv = guard(tally, case, "bvh_isect_range", w, _bvh.bvh_isect_range, case.b1, case.b2, P1, P2, lim,
                           maxtrim, mlb, mub, nasym1)
            if ok and None not in singles:
                got = list(zip(rv[0].tolist(), rv[1].tolist()))
                want = [tuple(s) for s in singles]
                if got != want:
                    tally.diff("bvh_isect_range", "differs from bvh_isect_range_single", case, w, f"{got} against {want}")
        # Windows of the collection with remainders.
        check_collect_range(case, tally, lim, naives, brutes)
        check_fixed_range(case, tally, lim, brutes)


def random_windows(rng, n, npose):
    """lb, ub of length 1 or npose, within [-n, n] or the full int32 range."""
    size = int(rng.choice([1, npose]))
    if rng.random() < 0.2:
        return np.full(size, -2**31, np.int32), np.full(size, 2**31 - 1, np.int32)
    lb = rng.integers(-n, n + 1, size)
    ub = lb + rng.integers(-1, n + 1, size)
    return lb.astype(np.int32), ub.astype(np.int32)


def collect_range_windows(case):
    """Keyword arguments of bvh_collect_pairs_range_vec (windows and moduli), and
    the two moduli after defaulting."""
    rng = case.rng
    nas = []
    for ids in (case.ids1, case.ids2):
        r = rng.random()
        nas.append(-1 if r < 0.5 else -7 if r < 0.6 else int(rng.integers(1, max(2, len(ids)) + 1)))
    moduli = [default_modulus(ids) if n < 0 else n for ids, n in zip((case.ids1, case.ids2), nas)]
    lb1, ub1 = random_windows(rng, moduli[0], case.npose)
    lb2, ub2 = random_windows(rng, moduli[1], case.npose)
    if len(lb1) != len(lb2):
        lb1, ub1, lb2, ub2 = (x[:1] for x in (lb1, ub1, lb2, ub2))
    return dict(lb1=lb1, ub1=ub1, nasym1=nas[0], lb2=lb2, ub2=ub2, nasym2=nas[1]), moduli


def windows_str(args):
    return " ".join(f"{k}={v.tolist() if isinstance(v, np.ndarray) else v}" for k, v in args.items())


def check_collect_range(case, tally, lim, naives, brutes):
    args, moduli = collect_range_windows(case)
    where = f"{limit_str(lim)} {windows_str(args)}"
    query = "bvh_collect_pairs_range_vec"
    ok, res = guard(tally, case, query, where, _bvh.bvh_collect_pairs_range_vec, case.b1, case.b2, case.pos1,
                    case.pos2, lim, **args)
    if not ok:
        return
    # Where a node's id range crosses a block of the modulus, its remainders can
    # skip objects that pass: then only a subset of the pairs is required.
    exact = remainders_exact(case.ids1, moduli[0]) and remainders_exact(case.ids2, moduli[1])
    pairs, ranges = res
    lb1, ub1, lb2, ub2 = args["lb1"], args["ub1"], args["lb2"], args["ub2"]
    def in_windows(keys, k):
        a, b = key_ids(keys)
        ra, rb = fmod_ids(a, moduli[0]), fmod_ids(b, moduli[1])
        return keys[(lb1[k] <= ra) & (ra <= ub1[k]) & (lb2[k] <= rb) & (rb <= ub2[k])]

    for p in range(case.npose):
        k = 0 if len(lb1) == 1 else p
        got = pair_keys(pairs[ranges[p, 0]:ranges[p, 1]])
        pair_diff(tally, case, query, f"pose {p} {where}", got, in_windows(naives[p], k), in_windows(brutes[p], k),
                  "naive_collect_pairs in the windows", subset=not exact)


def check_fixed_range(case, tally, lim, brutes):
    rng = case.rng
    size = int(rng.choice([1, case.npose]))
    span = max(case.n1, case.n2) + 2
    lo = int(min(case.ids1.min(initial=0), case.ids2.min(initial=0)))
    ws = []
    for _ in range(4):
        if rng.random() < 0.3:
            ws.append(None)  # the default
        else:
            ws.append(rng.integers(lo - 2, lo + span, size).astype(np.int32))
    lb1 = ws[0] if ws[0] is not None else np.array([0], np.int32)
    ub1 = (lb1 + rng.integers(0, span, len(lb1))).astype(np.int32) if ws[1] is not None else \
        np.array([99999999], np.int32)
    lb2 = ws[2] if ws[2] is not None else np.array([0], np.int32)
    ub2 = (lb2 + rng.integers(0, span, len(lb2))).astype(np.int32) if ws[3] is not None else \
        np.array([99999999], np.int32)
    where = f"{limit_str(lim)} lb1={lb1.tolist()} ub1={ub1.tolist()} lb2={lb2.tolist()} ub2={ub2.tolist()}"
    q = "bvh_isect_fixed_range_vec"
    ok, res = guard(tally, case, q, where, _bvh.bvh_isect_fixed_range_vec, case.b1, case.b2, case.pos1, case.pos2, lim,
                    lb1, ub1, lb2, ub2)
    if not ok:
        return
    hit, hp = res
    for p in range(case.npose):
        pick = lambda v: int(v[0] if len(v) == 1 else v[p])  # noqa: E731
        a, b = key_ids(brutes[p])
        keep = (pick(lb1) <= a) & (a <= pick(ub1)) & (pick(lb2) <= b) & (b <= pick(ub2))
        want = bool(keep.any())
        pair = (int(hp[p, 0]), int(hp[p, 1]))
        if bool(hit[p]) != want:
            tally.diff(q, "hit differs from the brute force in the id ranges", case, f"pose {p} {where}",
                       f"hit {bool(hit[p])}, {int(keep.sum())} brute-force pairs in range")
        elif want and pair not in set(zip(a[keep].tolist(), b[keep].tolist())):
            tally.diff(q, "hit pair not among the pairs in range", case, f"pose {p} {where}", f"{pair}")
        elif not want and pair != (-1, -1):
            tally.diff(q, "hit pair without a hit", case, f"pose {p} {where}", f"{pair}")


def same_result(a, b):
    """Results equal item by item: arrays by dtype, shape and values (NaN equal
    to NaN), tuples and lists item by item, other values by == (NaN equal)."""
    if isinstance(a, (tuple, list)) or isinstance(b, (tuple, list)):
        return type(a) is type(b) and len(a) == len(b) and all(same_result(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
                and np.array_equal(a, b, equal_nan=a.dtype.kind == "f"))
    return a == b or (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b))


def limit_styles(lim, T):
    """Other forms of the limit a caller may pass: (name, value)."""
    out = []
    if math.isfinite(lim) and lim == int(lim) and abs(lim) < 2**53:
        out += [("int", int(lim)), ("numpy int64", np.int64(int(lim)))]
    if float(np.float32(lim)) == lim or T is np.float32:
        out.append(("numpy float32", np.float32(lim)))
    out.append(("numpy float64", np.float64(lim)))
    return out


def style_table(case, lim):
    """Every entry point that takes a limit or id windows, as f(limit, windows
    dtype), with the windows of this case; the plain call is f(lim, int32)."""
    b1, b2, P1, P2 = case.b1, case.b2, case.pos1, case.pos2
    rargs, _ = collect_range_windows(case)
    frange = [np.array([0], np.int32), np.array([5], np.int32), np.array([1], np.int32), np.array([99], np.int32)]
    dirn = np.array([1.0, 0.5, 0.0], case.T)
    out = np.zeros((case.size + 1, 2), np.int32)

    def windows(args, wt):
        return {k: (v.astype(wt) if isinstance(v, np.ndarray) else v) for k, v in args.items()}

    return {
        "bvh_isect": lambda m, wt: _bvh.bvh_isect(b1, b2, P1[0], P2[0], m),
        "bvh_isect_fixed": lambda m, wt: _bvh.bvh_isect_fixed(b1, b2, m),
        "bvh_isect_vec": lambda m, wt: _bvh.bvh_isect_vec(b1, b2, P1, P2, m),
        "bvh_count_pairs": lambda m, wt: _bvh.bvh_count_pairs(b1, b2, P1[0], P2[0], m),
        "bvh_count_pairs_vec": lambda m, wt: _bvh.bvh_count_pairs_vec(b1, b2, P1, P2, m),
        "bvh_collect_pairs": lambda m, wt: _bvh.bvh_collect_pairs(b1, b2, P1[0], P2[0], m, out)[0].copy(),
        "bvh_collect_pairs_vec": lambda m, wt: _bvh.bvh_collect_pairs_vec(b1, b2, P1, P2, m),
        "bvh_collect_pairs_range_vec": lambda m, wt: _bvh.bvh_collect_pairs_range_vec(b1, b2, P1, P2, m,
                                                                                     **windows(rargs, wt)),
        "bvh_isect_fixed_range_vec": lambda m, wt: _bvh.bvh_isect_fixed_range_vec(
            b1, b2, P1, P2, m, *(w.astype(wt) for w in frange)),
        "bvh_isect_range_single": lambda m, wt: _bvh.bvh_isect_range_single(b1, b2, P1[0], P2[0], m),
        "bvh_isect_range": lambda m, wt: _bvh.bvh_isect_range(b1, b2, P1, P2, m),
        "bvh_slide": lambda m, wt: _bvh.bvh_slide(b1, b2, P1[0], P2[0], m, dirn),  # the limit as the radius
    }, rargs


def check_styles(case, tally):
    """Every entry point with a limit or id windows, called with a Python int
    or numpy scalar for the limit and int64 windows, gives the answer of the
    call with a float and int32 windows; the collection entry points with the
    other pose dtype give, where pos1 is the identity (X is then pos2 in either
    dtype), the answer of the call with the poses rounded to the hierarchies'
    type."""
    T = case.T
    for lim in case.limits:
        tally.tag = limit_tag(lim)
        table, rargs = style_table(case, lim)
        for name, f in table.items():
            ok, plain = guard(tally, case, name, limit_str(lim), f, lim, np.int32)
            if not ok:
                continue
            variants = [(f"{s} limit", v, np.int32) for s, v in limit_styles(lim, T)]
            if name in ("bvh_collect_pairs_range_vec", "bvh_isect_fixed_range_vec"):
                variants.append(("int64 windows", lim, np.int64))
            for style, m, wt in variants:
                where = f"{limit_str(lim)} ({style}: {m!r})"
                if name == "bvh_collect_pairs_range_vec":
                    where += " " + windows_str(rargs)
                ok, got = guard(tally, case, name, where, f, m, wt)
                if ok and not same_result(got, plain):
                    tally.diff(name, f"{style}: not the answer of the float / int32 call", case, where,
                               f"{summary(got)} against {summary(plain)}")
        if not case.exact_x:
            continue
        other = np.float64 if T is np.float32 else np.float32
        with np.errstate(all="ignore"):
            q1, q2 = case.pos1.astype(other), case.pos2.astype(other)
            back1, back2 = q1.astype(T), q2.astype(T)
        if not np.all(np.isfinite(back2)):
            continue
        for name, call in [
            ("bvh_collect_pairs_vec", lambda a, b: _bvh.bvh_collect_pairs_vec(case.b1, case.b2, a, b, lim)),
            ("bvh_collect_pairs_range_vec", lambda a, b: _bvh.bvh_collect_pairs_range_vec(case.b1, case.b2, a, b,
                                                                                         lim, **rargs)),
        ]:
            where = f"{limit_str(lim)} ({np.dtype(other).name} poses)"
            ok1, got = guard(tally, case, name, where, call, q1, q2)
            ok2, want = guard(tally, case, name, where, call, back1, back2)
            if ok1 and ok2 and not same_result(got, want):
                tally.diff(name, f"{np.dtype(other).name} poses: not the answer of the poses in the hierarchies' "
                           "type", case, where, f"{summary(got)} against {summary(want)}")


def summary(r):
    if isinstance(r, tuple):
        return "(" + ", ".join(summary(x) for x in r) + ")"
    if isinstance(r, np.ndarray):
        return f"array{r.shape} {r.ravel()[:6].tolist()}" + ("..." if r.size > 6 else "")
    return repr(r)


def slide_interval(case, p, rad, dirn):
    """(lo, hi, exact, status) of the slide of pose pair p: see the top. status
    is 'empty' (no pair has a value: the largest finite T), 'miss' (every pair
    misses for certain: 9e9) or ''."""
    T = case.T
    eps = LD(np.finfo(T).eps)
    s9 = LD(T(9e9))
    lin, tr, li = relative_ld(case.pos1[p], case.pos2[p])
    dv = li @ dirn.astype(LD)
    dv = dv / np.sqrt((dv * dv).sum())
    a = case.c1.astype(LD)
    b = case.c2.astype(LD)
    xb = b @ lin.T + tr
    d = xb[None, :, :] - a[:, None, :]
    R = LD(2) * LD(T(rad))
    with np.errstate(all="ignore"):
        valid = np.isfinite(d).all(axis=-1) & np.isfinite(R)
        if not valid.any():
            return None, None, None, "empty"
        d = d[valid]
        na = np.sqrt((a * a).sum(axis=-1))
        nb = np.sqrt((b * b).sum(axis=-1))
        ii, jj = np.nonzero(valid)
        mag = na[ii] + nb[jj] + np.sqrt((case.pos1[p][:3, 3].astype(LD) ** 2).sum()) + \
            np.sqrt((case.pos2[p][:3, 3].astype(LD) ** 2).sum())
        proj = d @ dv
        dd = (d * d).sum(axis=-1)
        nd = np.sqrt(dd)
        q = R * R - (dd - proj * proj)
        ddelta = C_TOL * eps * mag
        pdelta = ddelta + C_TOL * eps * (nd + abs(R))
        tau = 2 * nd * (ddelta + pdelta) + ddelta * ddelta + pdelta * pdelta + C_TOL * eps * (dd + R * R)
        exact = np.where(q >= 0, proj - np.sqrt(np.maximum(q, 0)), s9)
        sure_miss = q + tau < 0
        sure_hit = q - tau >= 0
        low = np.where(sure_miss, s9, proj - pdelta - np.sqrt(np.maximum(q + tau, 0)))
        high_hit = proj + pdelta - np.sqrt(np.maximum(q - tau, 0))
        high = np.where(sure_hit, high_hit, np.where(sure_miss, s9, np.maximum(s9, proj + pdelta)))
        low = np.where(sure_hit | sure_miss, low, np.minimum(low, s9))
    status = "miss" if sure_miss.all() else ""
    return low.min(), high.min(), exact.min(), status


def slide_params(case):
    rng, T, s = case.rng, case.T, case.scale
    out = []
    for _ in range(2):
        rad = s * float(rng.choice([0.0, 1e-6, 1e-3, 0.01, 0.05, 0.2, 1.0]))
        if "negative" in case.limit_kinds and rng.random() < 0.25:
            rad = -rad
        if "special" in case.limit_kinds and rng.random() < 0.1:
            rad = float(rng.choice([np.nan, 0.0]))
        dirn = rng.normal(size=3) if rng.random() < 0.6 else np.eye(3)[rng.integers(0, 3)] * rng.choice([-1, 1])
        with np.errstate(all="ignore"):
            out.append((float(T(rad)), (dirn * rng.choice([1.0, 7.0])).astype(T)))
    return out


def check_slide(case, tally):
    T = case.T
    tmax = float(np.finfo(T).max)
    s9 = float(T(9e9))
    for rad, dirn in slide_params(case):
        tally.tag = limit_tag(rad, "rad")
        singles = []
        for p in range(case.npose):
            where = f"pose {p} rad {rad!r} dirn {dirn.tolist()}"
            ok, v = guard(tally, case, "bvh_slide", where, _bvh.bvh_slide, case.b1, case.b2, case.pos1[p],
                          case.pos2[p], rad, dirn)
            singles.append(v)
            if not ok:
                continue
            if case.size == 0:
                if v != tmax:
                    tally.diff("bvh_slide", "not the largest finite T without objects", case, where, f"{v!r}")
                continue
            lo, hi, exact, status = slide_interval(case, p, rad, dirn)
            if status == "empty":
                if v != tmax:
                    tally.diff("bvh_slide", "not the largest finite T where no pair has a value", case, where,
                               f"{v!r}")
                continue
            if status == "miss" and v != s9:
                tally.diff("bvh_slide", "not 9e9 where every pair misses", case, where, f"{v!r}")
                continue
            if not (lo <= LD(v) <= hi):
                tag = ""
                if math.isnan(v) or math.isinf(v):
                    kind = f"returned {v!r}"
                elif v == tmax:
                    kind = "largest finite T (no pair examined) where pairs touch"
                elif v == s9:
                    kind = "9e9 (no contact) where pairs touch"
                elif v > s9 and hi == LD(s9):
                    # Contact parameters beyond 9e9: a pair that misses (9e9) is
                    # the smallest value, and the result is a contact farther out.
                    kind = "a contact beyond 9e9 where a pair misses (9e9)"
                    tag = "contact beyond 9e9" + (f", {tally.tag}" if tally.tag else "")
                else:
                    kind = "above the tolerance interval" if LD(v) > hi else "below the tolerance interval"
                tally.diff("bvh_slide", kind, case, where,
                           f"{v!r}, long double {float(exact)!r}, interval [{float(lo)!r}, {float(hi)!r}]", tag=tag)
            elif case.scale <= 1e4 and v < s9 and exact < s9 and hi > lo:
                r = float(abs(LD(v) - exact) / max(hi - exact, exact - lo))
                tally.slide_err[case.dtype] = max(tally.slide_err.get(case.dtype, 0.0), r)
        ok, vec = guard(tally, case, "bvh_slide_vec", f"rad {rad!r}", _bvh.bvh_slide_vec, case.b1, case.b2, case.pos1,
                        case.pos2, rad, dirn)
        if ok and None not in singles:
            if not np.array_equal(vec, np.array(singles, T), equal_nan=True):
                tally.diff("bvh_slide_vec", "differs from bvh_slide", case, f"rad {rad!r}",
                           f"{vec.tolist()} against {singles}")


def check_point(case, tally):
    T = case.T
    rng = case.rng
    tmax = float(np.finfo(T).max)
    s9 = T(9e9)
    pts = []
    for _ in range(5):
        r = rng.random()
        if r < 0.4 and case.n1:
            v = case.c1[rng.integers(case.n1)].astype(np.float64)
            v = v + case.scale * float(rng.choice([0.0, 1e-9, 1e-6, 1e-3, 0.1])) * rng.normal(size=3)
        elif r < 0.9:
            v = case.scale * rng.normal(size=3) * float(rng.choice([0.3, 1.0, 3.0]))
        else:
            v = np.array([np.nan, 0.0, 0.0]) if rng.random() < 0.5 else np.array([np.inf, 0.0, 0.0])
        with np.errstate(all="ignore"):
            pts.append(v.astype(T))
    for pt in pts:
        where = f"point {pt.tolist()}"
        ok, res = guard(tally, case, "bvh_min_dist_one", where, _bvh.bvh_min_dist_one, case.b1, pt)
        if not ok:
            continue
        d, idx = res
        with np.errstate(all="ignore"):
            dm = dist_T(case.c1, pt[None, :])[:, 0] if case.n1 else np.zeros(0, T)
            fin = dm[dm < T(tmax)]
        want = float(fin.min()) if fin.size else tmax
        if d != want:
            tally.diff("bvh_min_dist_one", "distance differs from the brute force in T", case, where,
                       f"{d!r} against {want!r}")
        elif want < float(s9):
            if idx not in set(case.ids1[dm == T(want)].tolist()):
                tally.diff("bvh_min_dist_one", "id names no object at the distance", case, where, f"{idx}")
        elif idx != -1:
            tally.diff("bvh_min_dist_one", "id recorded for a distance not below 9e9", case, where, f"{idx}")


def run_case(cfg, k, tally):
    case = Case(cfg, k)
    case.limit_kinds = cfg.limit_kinds
    tally.cases += 1
    tally.tag = ""
    refs = {}
    groups = set(cfg.groups)
    with np.errstate(all="ignore"):
        if groups & {"pairs", "vec", "range"}:
            check_pairs(case, tally, refs)
        if "fixed" in groups:
            check_fixed(case, tally)
        if "min_dist" in groups:
            check_min_dist(case, tally)
        if "vec" in groups:
            check_vec(case, tally, refs)
        if "range" in groups:
            check_range(case, tally, refs)
        if "styles" in groups:
            check_styles(case, tally)
        if "slide" in groups:
            check_slide(case, tally)
        if "point" in groups:
            tally.tag = ""
            check_point(case, tally)
    tally.tag = ""
    return case


def run(cfg, out=None):
    """Runs the cases of cfg; returns the Tally (report printed to out if given)."""
    tally = Tally(cfg)
    start = time.monotonic()
    with np.errstate(all="ignore"):
        _run(cfg, tally, start)
    if out is not None:
        tally.report(out)
        print(f"time {time.monotonic() - start:.1f} s", file=out)
    return tally


def _run(cfg, tally, start):
    if cfg.only_cases is not None:
        for k in cfg.only_cases:
            run_case(cfg, k, tally)
    else:
        k = 0
        while cfg.cases is None or k < cfg.cases:
            if cfg.budget is not None and time.monotonic() - start > cfg.budget:
                break
            run_case(cfg, k, tally)
            k += 1


def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--cases", type=int, default=None, help="number of cases (default 300, or unbounded with --budget)")
    ap.add_argument("--budget", type=float, default=None, help="time budget in seconds")
    ap.add_argument("--dtypes", default="float32,float64")
    ap.add_argument("--scales", default=None,
                    help="comma-separated scales for every dtype, or per dtype: 'float32=1,1e20;float64=1e150'")
    ap.add_argument("--shapes", default=",".join(SHAPES))
    ap.add_argument("--limits", default=",".join(LIMIT_KINDS), help="kinds of limit: " + ",".join(LIMIT_KINDS))
    ap.add_argument("--groups", default=",".join(GROUPS), help="checks to run: " + ",".join(GROUPS))
    ap.add_argument("--max-points", type=int, default=120)
    ap.add_argument("--case", default=None, help="run only these cases (comma-separated), printing every difference")
    ap.add_argument("--verbose", action="store_true")
    a = ap.parse_args(argv)
    dtypes = tuple(a.dtypes.split(","))
    scales = None
    if a.scales and "=" in a.scales:  # float32=1,1e20;float64=1e150
        scales = {dt: [float(v) for v in vals.split(",")] for dt, vals in (x.split("=") for x in a.scales.split(";"))}
    elif a.scales:
        vals = [float(s) for s in a.scales.split(",")]
        scales = {dt: [v for v in vals if v <= float(np.finfo(DTYPES[dt]).max)] for dt in dtypes}
    cases = a.cases if a.cases is not None else (None if a.budget is not None else 300)
    return Config(seed=a.seed, cases=cases, budget=a.budget, dtypes=dtypes, scales=scales,
                  shapes=tuple(a.shapes.split(",")), limit_kinds=tuple(a.limits.split(",")),
                  groups=tuple(a.groups.split(",")), max_points=a.max_points,
                  only_cases=None if a.case is None else tuple(int(k) for k in a.case.split(",")),
                  verbose=a.verbose or a.case is not None)


def main(argv=None):
    cfg = parse_args(sys.argv[1:] if argv is None else argv)
    tally = run(cfg, out=sys.stdout)
    return 1 if tally.differences else 0


if __name__ == "__main__":
    sys.exit(main())
