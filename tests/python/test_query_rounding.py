"""Hierarchy queries where the rounding of the sphere tests is large against
the node pad (coordinates far from the origin, limits at a pair's own
distance), at negative limits, and slides where squared offsets overflow:
every answer is the brute-force one."""

import numpy as np
import pytest

import _bvh
from helpers import CLASS_OF, assert_pair_queries_match_naive, random_rotation

F32, F64 = np.float32, np.float64


def eye(dt):
    return np.eye(4, dtype=dt)


def rigid(rng, dt, translation=0.0):
    p = np.eye(4)
    p[:3, :3] = random_rotation(rng)
    p[:3, 3] = rng.normal(size=3) * translation
    return p.astype(dt)


def mapped(pose, pts):
    """pose applied to pts in their dtype, term by term as the queries do."""
    return np.stack([((pose[r, 0] * pts[:, 0] + pose[r, 1] * pts[:, 1]) + pose[r, 2] * pts[:, 2]) + pose[r, 3]
                     for r in range(3)], axis=1)


def distances_in_t(a, b):
    """All pair distances |a_i - b_j| formed in the dtype as the queries form
    them: the root of the squared sum, or, where that overflows, the offset
    scaled by its largest component."""
    d = a[:, None, :] - b[None, :, :]
    with np.errstate(over="ignore", invalid="ignore", divide="ignore"):
        d2 = (d[..., 0] * d[..., 0] + d[..., 1] * d[..., 1]) + d[..., 2] * d[..., 2]
        out = np.sqrt(d2)
        m = np.abs(d).max(axis=-1)
        u = d / m[..., None]
        scaled = m * np.sqrt((u[..., 0] * u[..., 0] + u[..., 1] * u[..., 1]) + u[..., 2] * u[..., 2])
    return np.where(np.isinf(d2), scaled, out)


# --- coordinates far from the origin -----------------------------------------

def copies(rng, n, scale, repeat, jitter, dt):
    """n points at scale * N(0, 1), each repeated, jittered uniformly."""
    c = np.repeat(rng.normal(size=(n, 3)) * scale, repeat, axis=0)
    return (c + rng.uniform(-jitter, jitter, c.shape)).astype(dt)


@pytest.mark.parametrize("scale, limit, jitter", [
    pytest.param(1e6, 1e-3, 0.0, id="coincident-1e6"),
    pytest.param(1e5, 1e-3, 5e-4, id="jittered-1e5"),
    pytest.param(1e6, 1e-2, 5e-3, id="jittered-1e6"),
])
def test_float_copies_far_out_keep_every_close_pair(scale, limit, jitter):
    # Node spheres over a few distinct points far out, each repeated: the
    # copies of one point fall into different nodes whose spheres touch only
    # within the rounding at 1e6 (0.06 in float), far above the node pad.
    rng = np.random.default_rng(0)
    i = eye(F32)
    for _ in range(4):
        b = _bvh.SphereBVH_float(copies(rng, 40, scale, 5, jitter, F32))
        assert_pair_queries_match_naive(b, b, i, i, limit)
        out = np.zeros((len(b) ** 2, 2), np.int32)
        n = _bvh.naive_collect_pairs(b, b, i, i, limit, out)
        pairs, ranges = _bvh.bvh_collect_pairs_vec(b, b, i, i, limit)
        assert sorted(map(tuple, pairs)) == sorted(map(tuple, out[:n]))
        assert _bvh.bvh_count_pairs_vec(b, b, i, i, limit).tolist() == [n]


@pytest.mark.parametrize("scale", [1.0, 1e6])
def test_float_cluster_pairs_at_their_own_distance(scale):
    # Two clusters of three copies of one point, `scale` apart, the limit set
    # to the clusters' own computed distance: the object test passes or fails
    # by the last bit, and the sphere test must never decide it.
    rng = np.random.default_rng(5)
    i = eye(F32)
    for _ in range(300):
        a = (rng.normal(size=3) * scale).astype(F32)
        u = rng.normal(size=3)
        b = (a + u / np.linalg.norm(u) * scale).astype(F32)
        t = _bvh.SphereBVH_float(np.array([a] * 3 + [b] * 3))
        limit = distances_in_t(a[None], b[None])[0, 0]
        out = np.zeros((36, 2), np.int32)
        assert _bvh.bvh_count_pairs(t, t, i, i, limit) == _bvh.naive_collect_pairs(t, t, i, i, limit, out)


@pytest.mark.parametrize("dt, scale", [
    pytest.param(dt, s, id=f"{dt.__name__}-{s:g}")
    for dt, s in [(F32, 1e5), (F32, 1e13), (F64, 1e17), (F64, 1e58), (F64, 1e150)]])
def test_copies_under_rotations_at_their_own_distances(dt, scale):
    # Copies of points far out against half of them, rotated, with limits set
    # to pair distances as computed: a pair passes or fails the object test
    # by its last bit, while the rounding of the node tests is far above the
    # pad (double near 1e150: 86 pairs counted where there are 95).
    rng = np.random.default_rng(1)
    cls = CLASS_OF[dt]
    for _ in range(4):
        c1 = fuzzed_cloud(rng, "copies", 64, scale, dt)
        c2 = c1[rng.permutation(len(c1))[:32]]
        b1, b2 = cls(c1), cls(c2)
        p = rigid(rng, dt)
        d = distances_in_t(c1, mapped(p, c2))
        out = np.zeros((len(c1) * len(c2), 2), np.int32)
        for limit in rng.choice(d[d > 0], 10):
            n = _bvh.naive_collect_pairs(b1, b2, eye(dt), p, limit, out)
            assert _bvh.bvh_count_pairs(b1, b2, eye(dt), p, limit) == n


@pytest.mark.parametrize("dt, scale", [(F32, 1e5), (F64, 1e17)])
def test_posed_cluster_pairs_at_their_own_distance(dt, scale):
    # Two clusters of three copies far out, placed by poses that far from the
    # origin, the limit at the pair's own distance: the references' root
    # pre-test in the world frame rounds at the poses' scale, and once said no
    # pair where the object test (through the relative transform) passes.
    rng = np.random.default_rng(6)
    cls = CLASS_OF[dt]
    for _ in range(30):
        a = rng.normal(size=3) * scale
        b1 = cls(np.array([a] * 3, dt))
        b2 = cls(np.array([a + rng.normal(size=3) * scale * 1e-3] * 3, dt))
        p1, p2 = rigid(rng, dt, scale), rigid(rng, dt, scale)
        dist = dt(_bvh.bvh_min_dist(b1, b2, p1, p2)[0])
        for limit in (np.nextafter(dist, dt(np.inf)), dist):
            out = np.zeros((9, 2), np.int32)
            n = _bvh.naive_collect_pairs(b1, b2, p1, p2, limit, out)
            assert n == (9 if _bvh.bvh_isect(b1, b2, p1, p2, limit) else 0)
            assert _bvh.bvh_count_pairs(b1, b2, p1, p2, limit) == n
            assert _bvh.naive_isect(b1, b2, p1, p2, limit) == (n > 0)


def fuzzed_cloud(rng, kind, n, scale, dt):
    if kind == "gauss":
        c = rng.normal(size=(n, 3)) * scale
    elif kind == "copies":
        c = np.repeat(rng.normal(size=(n // 4, 3)) * scale, 4, axis=0)
    elif kind == "cluster":
        c = rng.normal(size=(n, 3)) * scale * 1e-3 + rng.normal(size=3) * scale
    else:  # "near copies": copies jittered by a random fraction of the scale
        c = np.repeat(rng.normal(size=(n // 3, 3)) * scale, 3, axis=0)
        c = c + rng.normal(size=c.shape) * scale * 10.0 ** rng.uniform(-8, -1)
    return c.astype(dt)


FAR = [(F32, s) for s in (1e5, 1e13, 1e17, 1e30)] + [(F64, s) for s in (1e17, 1e58, 1e112, 1e150, 1e300)]


@pytest.mark.parametrize("dt, scale", [pytest.param(dt, s, id=f"{dt.__name__}-{s:g}") for dt, s in FAR])
def test_far_clouds_under_rotations_agree_with_brute_force(dt, scale):
    # Random clouds far out against half of themselves, rotated, at limits
    # among the smallest pair distances; the minimum distance, the nearest
    # object and the slide as well.
    rng = np.random.default_rng(int(np.log10(scale)))
    cls = CLASS_OF[dt]
    for kind in ("gauss", "copies", "cluster", "near copies"):
        c1 = fuzzed_cloud(rng, kind, 60, scale, dt)
        c2 = c1[rng.permutation(len(c1))[:30]]
        b1, b2 = cls(c1), cls(c2)
        p = rigid(rng, dt)
        d = distances_in_t(c1, mapped(p, c2))
        for limit in np.quantile(d[d > 0], [0.01, 0.05]).astype(dt):
            assert_pair_queries_match_naive(b1, b2, eye(dt), p, limit)
        dist, _, _ = _bvh.bvh_min_dist(b1, b2, eye(dt), p)
        assert dist == d.min()
        q = c1[0] + (rng.normal(size=3) * scale * 1e-6).astype(dt)
        assert _bvh.bvh_min_dist_one(b1, q)[0] == distances_in_t(c1, q[None].astype(dt)).min()
        x = np.array([1, 0, 0], dt)
        rad = dt(np.quantile(d, 0.02) / 2)
        lo, hi = slide_interval(c1, mapped(p, c2), x, rad, dt)
        assert lo <= _bvh.bvh_slide(b1, b2, eye(dt), p, rad, x) <= hi


# --- negative limits --------------------------------------------------------

def limit_calls():
    """(name, call(b1, b2, pos1, pos2, limit) -> comparable result) for every
    entry point that takes a distance limit."""
    def collect(b1, b2, p1, p2, m):
        rows, overflow = _bvh.bvh_collect_pairs(b1, b2, p1, p2, m, np.zeros((len(b1) * len(b2), 2), np.int32))
        assert not overflow
        return sorted(map(tuple, rows))

    def stack(p):
        return np.stack([p, p, p])

    return [
        ("bvh_isect", lambda b1, b2, p1, p2, m: _bvh.bvh_isect(b1, b2, p1, p2, m)),
        ("bvh_isect_vec", lambda b1, b2, p1, p2, m: _bvh.bvh_isect_vec(b1, b2, p1, stack(p2), m).tolist()),
        ("bvh_count_pairs", lambda b1, b2, p1, p2, m: _bvh.bvh_count_pairs(b1, b2, p1, p2, m)),
        ("bvh_count_pairs_vec",
         lambda b1, b2, p1, p2, m: _bvh.bvh_count_pairs_vec(b1, b2, p1, stack(p2), m).tolist()),
        ("bvh_collect_pairs", collect),
        ("bvh_collect_pairs_vec",
         lambda b1, b2, p1, p2, m: sorted(map(tuple, _bvh.bvh_collect_pairs_vec(b1, b2, p1, p2, m)[0]))),
        ("bvh_collect_pairs_range_vec",
         lambda b1, b2, p1, p2, m: sorted(map(tuple, _bvh.bvh_collect_pairs_range_vec(b1, b2, p1, p2, m)[0]))),
        ("bvh_isect_fixed_range_vec",
         lambda b1, b2, p1, p2, m: _bvh.bvh_isect_fixed_range_vec(b1, b2, p1, p2, m)[0].tolist()),
        ("bvh_isect_range_single", lambda b1, b2, p1, p2, m: _bvh.bvh_isect_range_single(b1, b2, p1, p2, m)),
        ("bvh_isect_range",
         lambda b1, b2, p1, p2, m: tuple(v.tolist() for v in _bvh.bvh_isect_range(b1, b2, p1, p2, m))),
    ]


def reference(name, b1, b2, c1, c2, p1, p2, m):
    """The brute-force answer of `name`: from the naive_ references, or, for
    the trimming of float hierarchies (no reference), the same loop here."""
    out = np.zeros((len(c1) * len(c2), 2), np.int32)
    n = _bvh.naive_collect_pairs(b1, b2, p1, p2, m, out)
    pairs = sorted(map(tuple, out[:n]))
    if name == "bvh_isect":
        assert _bvh.naive_isect(b1, b2, p1, p2, m) == (n > 0)
    if name in ("bvh_isect", "bvh_isect_fixed_range_vec"):
        return (n > 0) if name == "bvh_isect" else [n > 0]
    if name == "bvh_isect_vec":
        return [n > 0] * 3
    if name == "bvh_count_pairs":
        return n
    if name == "bvh_count_pairs_vec":
        return [n] * 3
    if name.startswith("bvh_collect"):
        return pairs
    # Trimming with the defaults: every clash below u / 2 raises lb, the others
    # lower ub (ids are row numbers here).
    if isinstance(b1, _bvh.SphereBVH_double):
        lb, ub = _bvh.naive_bvh_isect_range(b1, b2, p1, p2, m)
    else:
        u = len(c1) - 1
        lb, ub = 0, u
        for a, _ in pairs:
            if a < u // 2:
                lb = max(lb, a + 1)
            else:
                ub = min(ub, a - 1)
    return (lb, ub) if name == "bvh_isect_range_single" else ([lb], [ub])


@pytest.fixture(scope="module")
def uniform_clouds():
    rng = np.random.default_rng(3)
    return rng.uniform(-5, 5, (300, 3)), rng.uniform(-5, 5, (300, 3))


@pytest.mark.parametrize("name, call", [pytest.param(n, c, id=n) for n, c in limit_calls()])
@pytest.mark.parametrize("limit", [-2.5, -1.0, -1e-9, -0.0])
def test_negative_limits_give_the_references_answer(dtype, uniform_clouds, name, call, limit):
    # With limit -1 the sphere tests once took the signed value while the
    # object test took its square: 46 pairs counted where the reference finds
    # 340.
    cls = CLASS_OF[dtype]
    c1, c2 = (c.astype(dtype) for c in uniform_clouds)
    b1, b2 = cls(c1), cls(c2)
    rng = np.random.default_rng(8)
    for p2 in (eye(dtype), rigid(rng, dtype, 1.0)):
        p1 = eye(dtype)
        got = call(b1, b2, p1, p2, dtype(limit))
        assert got == reference(name, b1, b2, c1, c2, p1, p2, dtype(limit))
        assert got == call(b1, b2, p1, p2, dtype(abs(limit)))


def test_negative_limits_reach_past_the_root_spheres(dtype):
    # Two balls of radius 1 whose centres are 4 apart, their closest points 2
    # apart: at limit -2.5 the pair at 2 counts. The references' root
    # pre-test and the sphere tests once grew the roots by the signed limit,
    # so both said no pair.
    rng = np.random.default_rng(4)
    u = rng.normal(size=(200, 3))
    c1 = np.concatenate([u / np.linalg.norm(u, axis=1, keepdims=True), [[1, 0, 0]]]).astype(dtype)
    c2 = (c1 + [4, 0, 0]).astype(dtype)
    c2[-1] = [3, 0, 0]
    cls = CLASS_OF[dtype]
    b1, b2, i = cls(c1), cls(c2), eye(dtype)
    out = np.zeros((len(c1) * len(c2), 2), np.int32)
    n = _bvh.naive_collect_pairs(b1, b2, i, i, dtype(2.5), out)
    assert n > 0
    assert _bvh.naive_collect_pairs(b1, b2, i, i, dtype(-2.5), out) == n
    assert _bvh.naive_isect(b1, b2, i, i, dtype(-2.5))
    assert _bvh.bvh_count_pairs(b1, b2, i, i, dtype(-2.5)) == n
    assert _bvh.bvh_isect(b1, b2, i, i, dtype(-2.5))


@pytest.mark.parametrize("name, call", [pytest.param(n, c, id=n) for n, c in limit_calls()])
def test_nan_limits_pass_nothing(dtype, uniform_clouds, name, call):
    cls = CLASS_OF[dtype]
    c1, c2 = (c.astype(dtype) for c in uniform_clouds)
    b1, b2 = cls(c1), cls(c2)
    got = call(b1, b2, eye(dtype), eye(dtype), dtype(np.nan))
    assert got == reference(name, b1, b2, c1, c2, eye(dtype), eye(dtype), dtype(np.nan))
    assert got == call(b1, b2, eye(dtype), eye(dtype), dtype(0.0))


def test_negative_slide_radius_slides_as_its_magnitude(dtype, uniform_clouds):
    cls = CLASS_OF[dtype]
    c1, c2 = (c.astype(dtype) for c in uniform_clouds)
    b1, b2 = cls(c1), cls(c2)
    p2 = eye(dtype)
    p2[0, 3] = 12
    x = np.array([1, 0, 0], dtype)
    got = _bvh.bvh_slide(b1, b2, eye(dtype), p2, dtype(-0.3), x)
    assert got == _bvh.bvh_slide(b1, b2, eye(dtype), p2, dtype(0.3), x)
    lo, hi = slide_interval(c1, mapped(p2, c2), x, dtype(0.3), dtype)
    assert lo <= got <= hi


# --- slides where squared offsets overflow ------------------------------------

def slide_interval(a, xb, direction, rad, dt):
    """Bounds on the slide of objects a against the mapped objects xb (both in
    dt) that its computation in dt can give: the smallest contact parameter
    over all pairs, formed in long double from the offsets as formed in dt,
    for contact distances 2 rad -+ dR, widened by the forward rounding.

    In dt, perp2 = d.d - proj^2 carries an error of up to 14 u |d|^2 (u = eps
    / 2), so a parameter as computed is the exact one of a contact distance R'
    with |R'^2 - R^2| <= A = 8 eps W^2 + eps R^2 (W the largest offset):
    dR = min(sqrt A, A / 2R). The rounding of proj, the root and the
    subtraction adds at most 8 eps (W + R). Contact parameters fall as the
    contact distance grows, so the two extremes bound the answer."""
    ld = np.longdouble
    eps = ld(np.finfo(dt).eps)
    with np.errstate(over="ignore", invalid="ignore"):
        d = (xb[None, :, :] - a[:, None, :]).astype(ld)
    r = ld(2) * ld(rad)
    w = np.sqrt((d * d).sum(-1)).max()
    big = 8 * eps * w * w + eps * r * r
    dr = np.sqrt(big) if r == 0 else min(np.sqrt(big), big / (2 * r))
    fwd = 8 * eps * (w + r)
    u = np.asarray(direction, dt).astype(ld)
    proj = (d * u).sum(-1)
    perp2 = (d * d).sum(-1) - proj * proj

    def smallest(rr):
        c = np.where(perp2 > rr * rr, ld(dt(9e9)), proj - np.sqrt(np.maximum(rr * rr - perp2, 0)))
        return c.min()
    return smallest(r + dr) - fwd, smallest(max(r - dr, ld(0))) + fwd


@pytest.mark.parametrize("dt, s", [(F32, 1.0), (F32, 1e21), (F32, 1e37), (F64, 1.0), (F64, 1e160), (F64, 1e307)])
def test_slide_of_a_small_cloud_at_every_scale(dt, s):
    # Squares of offsets overflow from s = 1e20 (float) / 1e154 (double):
    # the answer once became -inf there.
    c = (np.array([[0, 0, 0], [0.1, 0, 0], [0, 0.1, 0], [0, 0, 0.1]]) * s).astype(dt)
    b = CLASS_OF[dt](c)
    got = _bvh.bvh_slide(b, b, eye(dt), eye(dt), dt(0.01 * s), np.array([1, 0, 0], dt))
    assert got == pytest.approx(-0.12 * s, rel=8 * float(np.finfo(dt).eps))


@pytest.mark.parametrize("dt", [F32, F64])
def test_slide_beside_far_objects_agrees_with_long_double(dt):
    # Small objects beside a few far out, up to the largest finite
    # coordinates: the finite node spheres over them once gave inf - inf in
    # the contact parameter, a NaN bound and a pruned subtree (3.4e38, "no
    # pair examined", where the answer is negative).
    rng = np.random.default_rng(11)
    big = np.finfo(dt).max
    for far in (1e20, 1.5e20, 1e30, big / 8) if dt is F32 else (1e155, 1e200, 1e300, big / 8):
        for _ in range(3):
            near = rng.normal(size=(12, 3))
            out = far * (1 + 0.1 * rng.normal(size=(3, 3)))
            c = np.concatenate([near, out]).astype(dt)
            b = CLASS_OF[dt](c)
            p = rigid(rng, dt)
            xb = mapped(p, c)
            for rad in (dt(0.5), dt(far * 0.01)):
                for x in (np.array([1, 0, 0], dt), np.array([0, 0, -1], dt)):
                    lo, hi = slide_interval(c, xb, x, rad, dt)
                    got = _bvh.bvh_slide(b, b, eye(dt), p, rad, x)
                    assert lo <= got <= hi, (far, rad, x)


def test_slide_beyond_9e9_keeps_the_miss():
    # Contacts beyond 9e9 (float, coordinates near 1e19): a node ball met
    # farther out than 9e9 can hold a pair that misses, whose 9e9 is then the
    # smaller value; the node's bound must not exceed it. Once 3.5e17 here,
    # where every pair misses.
    h = float.fromhex
    c1 = np.array([[h("0x1.c0dcbep+60"), h("-0x1.2c9e6cp+60"), h("-0x1.b686e2p+60")],
                   [h("-0x1.2c451ep+57"), h("0x1.2ec8p+57"), h("-0x1.c847f8p+61")],
                   [h("0x1.ce6caap+59"), h("-0x1.94b4eap+61"), h("-0x1.7c5364p+60")],
                   [h("0x1.9c537ep+60"), h("0x1.433acep+61"), h("0x1.e47a86p+59")],
                   [h("0x1.27091cp+60"), h("0x1.b6e27p+60"), h("-0x1.17b742p+61")]], F32)
    c2 = np.array([[h("-0x1.9554e8p+60"), h("0x1.5e6f4cp+61"), h("0x1.6b72a8p+61")]], F32)
    pose = np.array([[h("0x1.fffeb6p-1"), h("0x1.0ddbfp-8"), h("0x1.b27f18p-10"), h("0x1.38ec54p+62")],
                     [h("-0x1.0e1f3ap-8"), h("0x1.fffe8p-1"), h("0x1.3da78cp-9"), h("0x1.e3b672p+62")],
                     [h("-0x1.afe02p-10"), h("-0x1.3e8bfap-9"), h("0x1.ffff7p-1"), h("-0x1.5f0928p+58")],
                     [0, 0, 0, 1]], F32)
    b1, b2 = _bvh.SphereBVH_float(c1), _bvh.SphereBVH_float(c2)
    x = np.array([-0.3782636523246765, 0.3574122190475464, 0.30126672983169556], F32)
    assert _bvh.bvh_slide(b1, b2, pose, pose, F32(1.999999968613499e18), x) == F32(9e9)
