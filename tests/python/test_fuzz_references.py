"""Fixed-seed slices of the fuzzed comparison of every bvh_ query with its
reference (scripts/fuzz_references.py, which states what each query is
compared with). Every slice must find no difference. A kind of difference
that a build still has goes into a slice marked xfail (strict), so that the
build that mends it turns the slice into a failure and the mark is removed."""

import importlib.util
import io
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_harness():
    spec = importlib.util.spec_from_file_location("fuzz_references", ROOT / "scripts" / "fuzz_references.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module  # the dataclasses of the module look themselves up there
    spec.loader.exec_module(module)
    return module


fuzz = load_harness()

BOTH = ("float32", "float64")
NOT_STYLES = tuple(g for g in fuzz.GROUPS if g != "styles")


def xfail(reason):
    return pytest.mark.xfail(strict=True, reason=reason)


#: name -> (options of the harness, or a list of them; what must be free of
#: differences; marks). "queries": the bvh_ queries (differences where the
#: reference is the one at fault do not count); "references": the naive_
#: references against the brute force; "queries but <class>": the queries,
#: leaving out the differences of that class of input (another slice holds
#: them). Options with only_cases replay cases that the harness found with
#: them.
SLICES = {
    # Every query and reference at ordinary scales and positive, zero, NaN and
    # infinite limits.
    "ordinary-scales": (dict(seed=0, cases=24, scales={"float32": [1e-3, 1.0], "float64": [1e-3, 1.0]},
                             limit_kinds=("positive", "special"), groups=NOT_STYLES, max_points=40), "all", ()),
    # The same at the scales where squares of coordinates overflow, for the
    # queries that are sound there (minimum distance, nearest object) and
    # the pair queries with NaN and infinite limits.
    "overflow-scales": (dict(seed=0, cases=8, scales={"float32": [1e30], "float64": [1e200]},
                             limit_kinds=("special",), groups=("pairs", "fixed", "vec", "min_dist", "point"),
                             max_points=30), "all", ()),
    # Sphere tests at coordinates where their rounding exceeds the pad of the
    # node spheres prune no pair that the object test accepts: repeated and
    # jittered points, limits at a pair's own computed distance; also at 1e4
    # in float (two copies each of p and -p, |2p| = 1e4, under a rotation,
    # limit 1e4).
    "rounding-large-scale": ([dict(seed=3, cases=9, scales={"float32": [1e6], "float64": [1e150, 1e154]},
                                   shapes=("repeated", "jittered", "two_clusters"), limit_kinds=("positive",),
                                   groups=("pairs",), max_points=60),
                              dict(seed=1, only_cases=(623,), limit_kinds=("positive",), groups=("pairs",))],
                             "queries", ()),
    # The push tests of the best-first searches, likewise: without a margin
    # bvh_min_dist, bvh_min_dist_fixed and bvh_min_dist_one return the
    # distance of an object one rounding step farther than the nearest, in
    # float from 1e4 on; and where node radii are large, far more (float: two
    # points 1e-6 from
    # the origin against a lattice of spacing 2.5e11 with a point at the
    # origin, rotated: 8.6e-7 for 7.1e-7; double: lattice points at 1e300
    # under one pose on both sides, 3.5e281 where two points coincide).
    "best-first-rounding": ([dict(seed=1, only_cases=(92, 217, 379), dtypes=("float32",), scales={"float32": [1e6]},
                                  shapes=("jittered",), limit_kinds=("positive",),
                                  groups=("fixed", "min_dist", "point"), max_points=120),
                             dict(seed=100, only_cases=(27420,), limit_kinds=("positive",), groups=("min_dist",)),
                             dict(seed=101, only_cases=(2992,), limit_kinds=("positive",), groups=("min_dist",)),
                             dict(seed=200, only_cases=(4184,), limit_kinds=("positive", "special"),
                                  groups=("min_dist",))],
                            "queries", ()),
    # Negative limits: the hierarchy queries against the references' squared
    # limit.
    "negative-limits": (dict(seed=0, cases=6, scales={"float32": [1.0], "float64": [1.0]},
                             limit_kinds=("negative",), groups=("pairs", "fixed", "vec", "range"), max_points=40),
                        "queries", ()),
    # The root pre-test of naive_collect_pairs and naive_isect takes the
    # limit's magnitude, as the object test takes its square.
    "negative-limits-references": (dict(seed=0, cases=6, scales={"float32": [1.0], "float64": [1.0]},
                                        limit_kinds=("negative",), groups=("pairs",), max_points=40), "references", ()),
    # The same pre-test is conservative by rounding: two copies of one point
    # at 4.5e99 under two poses, the limit one step above their computed
    # distance: all 4 pairs, as the object test takes them.
    "pre-test-rounding-references": (dict(seed=101, only_cases=(17311,), limit_kinds=("positive",),
                                          groups=("pairs",)), "references", ()),
    # The slide where squared offsets overflow, and where contact parameters
    # lie beyond 9e9.
    "slide-overflow": (dict(seed=0, cases=4, scales={"float32": [1e21], "float64": [1e160]},
                            limit_kinds=("positive",), groups=("slide",), max_points=20),
                       "queries", ()),
    # The slide where contact parameters exceed 9e9, the value of a pair that
    # misses: a node bound above 9e9 would prune subtrees whose objects miss
    # (one point at the origin against five at 1e10 * (5, 0, -4), (9, -3, -1),
    # (9, -4, 2), (6, 1, -3), (6, 3, 0), rad 2e10, along x: 9e9, where two
    # pairs miss, not 3.35e10).
    "slide-beyond-9e9": (dict(seed=300, only_cases=(3118,), dtypes=("float64",),
                              scales={"float64": [1e20, 1e12, 1e100]}, limit_kinds=("positive", "special"),
                              groups=("slide",)), "queries", ()),
    # The slide with a negative radius slides as |rad|: the object test
    # squares 2 rad, and the node bounds grow the node radii by its magnitude.
    "slide-negative-radius": (dict(seed=0, cases=6, scales={"float32": [1.0], "float64": [1.0]},
                                   limit_kinds=("negative",), groups=("slide",), max_points=40), "queries", ()),
    # A Python int, a numpy scalar or int64 windows give the answer of the
    # same call with a float limit and int32 windows (no other overload).
    "conversions": (dict(seed=1, cases=10, dtypes=("float64",), scales={"float64": [1.0, 1e6]},
                         limit_kinds=("positive",), groups=("styles",), max_points=40), "queries", ()),
}


@pytest.mark.parametrize("name", [pytest.param(n, marks=m) for n, (_, _, m) in SLICES.items()])
def test_fuzz_slice_finds_no_difference(name):
    options, what, _ = SLICES[name]
    what, _, ignored = what.partition(" but ")
    text, total = io.StringIO(), 0
    for opts in options if isinstance(options, list) else [options]:
        tally = fuzz.run(fuzz.Config(**opts))
        assert tally.cases and sum(tally.calls.values())
        faults = tally.faults(what, ignore_tags=(ignored,) if ignored else ())
        if faults:
            total += faults
            tally.report(text)
    if total:
        pytest.fail(f"{total} differences\n{text.getvalue()}")
