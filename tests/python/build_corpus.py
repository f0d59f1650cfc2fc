"""A fixed corpus of point clouds and the digests of the hierarchies built over
them: any change to the construction that is meant to keep its results must
leave every digest as recorded in data/build_corpus.json.

A case is (cloud, n, dtype, variant); its cloud is generated from a seed
derived from its name, so the corpus is the same on every run. The digest is
SHA-256 over the full pickled state: dtype, shape and bytes of all five arrays,
every NaN taken as the one quiet NaN.
The small cases run in the test suite; the large ones (up to 10^6 points) are
checked and recorded by scripts/record_corpus.py.
"""

import hashlib
import json
import os
import zlib

import numpy as np

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "build_corpus.json")


def _uniform(rng, n):
    return rng.uniform(-1.0, 1.0, size=(n, 3))


def _ball(rng, n):
    # Uniform in the unit ball by rejection from the cube. Only correctly
    # rounded arithmetic enters, so the cloud has the same bits on every
    # machine: numpy's powers and cube roots come from vector math libraries
    # chosen by the processor, and differ from libm in the last bit.
    out = np.empty((0, 3))
    while len(out) < n:
        p = rng.uniform(-1.0, 1.0, size=(2 * n + 16, 3))
        out = np.concatenate([out, p[p[:, 0] * p[:, 0] + p[:, 1] * p[:, 1] + p[:, 2] * p[:, 2] <= 1.0]])
    return out[:n]


def _shell(rng, n):
    d = rng.normal(size=(n, 3))
    return 5.0 * d / np.linalg.norm(d, axis=1, keepdims=True)


def _circle(rng, n):
    t = rng.uniform(0.0, 2.0 * np.pi, size=n)
    return np.stack([np.cos(t), np.sin(t), np.zeros(n)], axis=1)


def _grid(rng, n):
    side = int(np.ceil(n ** (1.0 / 3.0)))
    g = np.indices((side, side, side)).reshape(3, -1).T[:n]
    return g.astype(np.float64)


def _presorted(rng, n):
    p = _uniform(rng, n)
    return p[np.lexsort((p[:, 2], p[:, 1], p[:, 0]))]


def _line(rng, n):
    t = rng.uniform(-10.0, 10.0, size=n)
    return t[:, None] * np.array([1.0, 2.0, -0.5])


def _plane(rng, n):
    p = _uniform(rng, n) * 10.0
    p[:, 2] = 0.0
    return p


def _duplicates(rng, n):
    base = _uniform(rng, 5)
    return base[rng.integers(0, 5, size=n)]


def _offset_1e4(rng, n):
    return 1e4 + _uniform(rng, n)


def _offset_1e9(rng, n):
    return 1e9 + _uniform(rng, n)


def _tiny(rng, n):
    return 1e-12 * _uniform(rng, n)


def _tiny_at_one(rng, n):
    return 1.0 + 1e-12 * _uniform(rng, n)


def _nonfinite(rng, n):
    p = _uniform(rng, n)
    hit = rng.random(size=(n, 3)) < 0.03
    vals = np.array([np.nan, np.inf, -np.inf])[rng.integers(0, 3, size=(n, 3))]
    p[hit] = vals[hit]
    return p


def _circle_tilted(rng, n):
    # A circle of radius 100 to 900 in a random plane, with relative radial
    # noise: near-collinear support points of such clouds are where rounding
    # misleads the Welzl steps.
    radius = rng.uniform(100.0, 900.0)
    q, r = np.linalg.qr(rng.normal(size=(3, 3)))
    q = q * np.sign(np.diag(r))
    t = rng.uniform(0.0, 2.0 * np.pi, size=n)
    u = np.outer(np.cos(t), q[:, 0]) + np.outer(np.sin(t), q[:, 1])
    return u * (radius * (1.0 + 1e-4 * rng.uniform(-1.0, 1.0, size=(n, 1))))


def _cylinder(rng, n):
    t = rng.uniform(0.0, 2.0 * np.pi, size=n)
    return np.stack([np.cos(t), np.sin(t), rng.uniform(-2.0, 2.0, size=n)], axis=1)


def _clusters(rng, n):
    centres = rng.uniform(-100.0, 100.0, size=(10, 3))
    return centres[rng.integers(0, 10, size=n)] + 0.5 * rng.normal(size=(n, 3))


CLOUDS = {
    "uniform": _uniform,
    "ball": _ball,
    "shell": _shell,
    "circle": _circle,
    "grid": _grid,
    "presorted": _presorted,
    "line": _line,
    "plane": _plane,
    "duplicates": _duplicates,
    "offset1e4": _offset_1e4,
    "offset1e9": _offset_1e9,
    "tiny": _tiny,
    "tiny_at_one": _tiny_at_one,
    "nonfinite": _nonfinite,
    "clusters": _clusters,
    "circle_tilted": _circle_tilted,
    "cylinder": _cylinder,
}

DTYPES = {"f": np.float32, "d": np.float64}
SMALL_SIZES = [2, 3, 4, 5, 6, 7, 8, 16, 31, 100, 257, 600, 1000, 3000]
VARIANT_SIZES = [5, 1000]
VARIANTS = ["plain", "mask", "ids", "mask_ids"]

# Large cases: clouds that build in seconds today at these sizes.
LARGE = [
    ("uniform", 10**6), ("ball", 200_000), ("clusters", 200_000), ("duplicates", 100_000),
    ("presorted", 100_000), ("nonfinite", 100_000), ("offset1e9", 100_000), ("grid", 100_000),
    ("plane", 100_000), ("line", 100_000), ("shell", 20_000), ("circle", 20_000),
    ("shell", 100_000), ("circle", 100_000),
]


def case_name(cloud, n, dt, variant):
    return f"{cloud}-{n}-{dt}-{variant}"


def small_cases():
    out = []
    for cloud in CLOUDS:
        for dt in DTYPES:
            for n in SMALL_SIZES:
                out.append((cloud, n, dt, "plain"))
            for n in VARIANT_SIZES:
                for v in VARIANTS[1:]:
                    out.append((cloud, n, dt, v))
    return out


def large_cases():
    return [(cloud, n, dt, "plain") for cloud, n in LARGE for dt in DTYPES]


def arguments(cloud, n, dt, variant):
    """(coords, which, ids) of a case; which / ids are None when not used."""
    rng = np.random.default_rng([zlib.crc32(cloud.encode()), n])
    coords = np.ascontiguousarray(CLOUDS[cloud](rng, n).astype(DTYPES[dt]))
    which = ids = None
    if variant in ("mask", "mask_ids"):
        which = rng.random(n) < 0.7
        which[:2] = True
    if variant in ("ids", "mask_ids"):
        ids = rng.integers(-1000, 1000, size=n).astype(np.int32)
    return coords, which, ids


def build(bvh_module, cloud, n, dt, variant):
    coords, which, ids = arguments(cloud, n, dt, variant)
    cls = bvh_module.SphereBVH_float if dt == "f" else bvh_module.SphereBVH_double
    if which is None and ids is None:
        return cls(coords)
    empty_mask = np.zeros(0, dtype=bool)
    empty_ids = np.zeros(0, dtype=np.int32)
    return cls(coords, empty_mask if which is None else which, empty_ids if ids is None else ids)


def state_digest(state):
    h = hashlib.sha256()
    for a in state:
        a = np.ascontiguousarray(a)
        if a.dtype.kind == "f":
            # The sign and payload of a NaN depend on the compiler's ordering
            # of commutative operations, not on the construction: one NaN.
            a = np.where(np.isnan(a), np.array(np.nan, a.dtype), a)
        h.update(str(a.dtype).encode())
        h.update(str(a.shape).encode())
        h.update(a.tobytes())
    return h.hexdigest()[:32]


def load_digests():
    with open(DATA) as f:
        return json.load(f)
