"""Hierarchy objects that hold no hierarchy (made by __new__, or left by a failed
__init__ or __setstate__), objects whose construction is running on another
thread, second initialisations, and pickling with every protocol."""

import copy
import gc
import pickle
import threading

import numpy as np
import pytest

import _bvh
from helpers import CLASSES, ball_cloud


def built(cls, dt, n=40, seed=0):
    rng = np.random.default_rng(seed)
    return cls(ball_cloud(rng, n, radius=3.0, dtype=dt), ids=rng.integers(-99, 99, n).astype(np.int32))


def never_built(cls, dt):
    return cls.__new__(cls)


def failed_init(cls, dt):
    o = cls.__new__(cls)
    with pytest.raises(RuntimeError):
        o.__init__(np.zeros((3, 2), dt))  # two columns: refused by the shape check
    return o


def failed_setstate(cls, dt):
    o = cls.__new__(cls)
    state = list(built(cls, dt).__getstate__())
    state[0] = state[0][:-1]
    with pytest.raises(RuntimeError):
        o.__setstate__(tuple(state))
    return o


EMPTY_OBJECTS = [never_built, failed_init, failed_setstate]


def members(o):
    return {name: (lambda name=name: getattr(o, name)()) for name in
            ["__len__", "radius", "center", "centers", "com", "max_id", "min_lb", "max_ub", "obj_id", "vol_lb",
             "vol_ub", "__getstate__"]} | {
        "len()": lambda: len(o),
        "pickle": lambda: pickle.dumps(o),
        "pickle protocol 0": lambda: pickle.dumps(o, protocol=0),
        "copy": lambda: copy.copy(o),
    }


def queries(b1, b2, dt):
    """One call of every module function with hierarchy arguments."""
    e = np.eye(4, dtype=dt)
    s = np.array([e, e])
    x = np.array([1, 0, 0], dt)
    out = np.zeros((4, 2), np.int32)
    m = _bvh
    double_only = {"naive_bvh_isect_range": lambda: m.naive_bvh_isect_range(b1, b2, e, e, 0.5)}
    return (double_only if dt == np.float64 else {}) | {
        "bvh_min_dist": lambda: m.bvh_min_dist(b1, b2, e, e),
        "bvh_min_dist_vec": lambda: m.bvh_min_dist_vec(b1, b2, s, s),
        "bvh_min_dist_fixed": lambda: m.bvh_min_dist_fixed(b1, b2),
        "naive_min_dist": lambda: m.naive_min_dist(b1, b2, e, e),
        "naive_min_dist_fixed": lambda: m.naive_min_dist_fixed(b1, b2),
        "bvh_isect": lambda: m.bvh_isect(b1, b2, e, e, 0.5),
        "bvh_isect_vec": lambda: m.bvh_isect_vec(b1, b2, s, s, 0.5),
        "bvh_isect_fixed": lambda: m.bvh_isect_fixed(b1, b2, 0.5),
        "naive_isect": lambda: m.naive_isect(b1, b2, e, e, 0.5),
        "naive_isect_fixed": lambda: m.naive_isect_fixed(b1, b2, 0.5),
        "bvh_isect_fixed_range_vec": lambda: m.bvh_isect_fixed_range_vec(b1, b2, s, s, 0.5),
        "bvh_isect_range_single": lambda: m.bvh_isect_range_single(b1, b2, e, e, 0.5),
        "bvh_isect_range": lambda: m.bvh_isect_range(b1, b2, s, s, 0.5),
        "bvh_slide": lambda: m.bvh_slide(b1, b2, e, e, 0.1, x),
        "bvh_slide_vec": lambda: m.bvh_slide_vec(b1, b2, s, s, 0.1, x),
        "bvh_collect_pairs": lambda: m.bvh_collect_pairs(b1, b2, e, e, 0.5, out),
        "bvh_collect_pairs_vec": lambda: m.bvh_collect_pairs_vec(b1, b2, s, s, 0.5),
        "naive_collect_pairs": lambda: m.naive_collect_pairs(b1, b2, e, e, 0.5, out),
        "bvh_count_pairs": lambda: m.bvh_count_pairs(b1, b2, e, e, 0.5),
        "bvh_count_pairs_vec": lambda: m.bvh_count_pairs_vec(b1, b2, s, s, 0.5),
        "bvh_print": lambda: m.bvh_print(b1),
        "bvh_min_dist_one": lambda: m.bvh_min_dist_one(b1, x),
        "bvh_collect_pairs_range_vec": lambda: m.bvh_collect_pairs_range_vec(b1, b2, s, s, 0.5),
    }


def test_the_query_table_covers_every_function():
    names = {n for n in dir(_bvh) if n.startswith(("bvh_", "naive_"))}
    assert set(queries(None, None, np.float64)) == names
    # ... and its calls are valid on built hierarchies
    b = built(_bvh.SphereBVH_double, np.float64)
    for f in queries(b, b, np.float64).values():
        f()


# --- objects without a hierarchy ----------------------------------------------

@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("make", EMPTY_OBJECTS)
def test_every_member_refuses_an_object_without_hierarchy(cls, dt, make):
    o = make(cls, dt)
    for name, call in members(o).items():
        with pytest.raises(RuntimeError, match=f"^{cls.__name__} is not initialised$"):
            call()


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("make", EMPTY_OBJECTS)
@pytest.mark.parametrize("side", ["bvh1", "bvh2"])
def test_every_query_refuses_an_object_without_hierarchy(cls, dt, make, side):
    o, b = make(cls, dt), built(cls, dt)
    b1, b2 = (o, b) if side == "bvh1" else (b, o)
    for name, call in queries(b1, b2, dt).items():
        if side == "bvh2" and name in ("bvh_print", "bvh_min_dist_one"):
            continue
        with pytest.raises(RuntimeError, match=f"^{cls.__name__} is not initialised$"):
            call()


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_refusal_does_not_depend_on_freed_memory(cls, dt):
    # A freed hierarchy's memory once showed through an object without one.
    for _ in range(3):
        built(cls, dt, n=500)
        gc.collect()
        with pytest.raises(RuntimeError, match="is not initialised"):
            len(cls.__new__(cls))


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("make", EMPTY_OBJECTS)
def test_an_object_without_hierarchy_can_still_be_initialised(cls, dt, make):
    src = built(cls, dt)
    by_init, by_state = make(cls, dt), make(cls, dt)
    coords = ball_cloud(np.random.default_rng(0), 40, radius=3.0, dtype=dt)
    by_init.__init__(coords, ids=np.ones(40, np.int32))
    assert len(by_init) == 40 and set(by_init.obj_id()) == {1}
    by_state.__setstate__(src.__getstate__())
    for x, y in zip(by_state.__getstate__(), src.__getstate__()):
        assert np.array_equal(x, y)


# --- second initialisation ----------------------------------------------------

@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize(
    "how",
    [
        lambda b, other: b.__init__(other.centers()[:, :3].copy()),
        lambda b, other: b.__init__(np.zeros((3, 2))),  # invalid arguments too
        lambda b, other: b.__setstate__(other.__getstate__()),
        lambda b, other: b.__setstate__((1, 2, 3, 4, 5)),
    ],
    ids=["init", "init with bad shape", "setstate", "setstate with bad state"],
)
def test_reinitialisation_raises_and_changes_nothing(cls, dt, how):
    b, other = built(cls, dt, seed=1), built(cls, dt, n=7, seed=2)
    before = b.__getstate__()
    with pytest.raises(RuntimeError, match=f"^{cls.__name__} is already initialised"):
        how(b, other)
    for x, y in zip(b.__getstate__(), before):
        assert np.array_equal(x, y)


# --- construction running on another thread ------------------------------------

@pytest.mark.parametrize("cls,dt", CLASSES)
def test_calls_during_a_running_construction_are_refused(cls, dt):
    rng = np.random.default_rng(5)
    coords = ball_cloud(rng, 60000, radius=20.0, dtype=dt)
    other_state = built(cls, dt).__getstate__()
    o = cls.__new__(cls)
    errors = []
    seen = {}

    def build():
        try:
            o.__init__(coords)
        except BaseException as e:  # reported below
            errors.append(e)

    t = threading.Thread(target=build)
    t.start()
    # Wait until the build runs (with the lock released), then try everything.
    while t.is_alive():
        try:
            len(o)
        except RuntimeError as e:
            if "construction is still running" not in str(e):
                continue
            attempts = {
                "__setstate__": lambda: o.__setstate__(other_state),
                "__init__": lambda: o.__init__(coords[:10]),
                "query": lambda: _bvh.bvh_isect_fixed(o, o, 1.0),
                "member": lambda: o.radius(),
            }
            for name, call in attempts.items():
                try:
                    call()
                    seen[name] = "returned"
                except RuntimeError as err:
                    seen[name] = str(err)
            break
        else:
            break  # the build ended before it was seen running
    t.join()
    assert not errors
    if not seen:
        pytest.skip("the construction ended before another thread could see it running")
    name = cls.__name__
    assert seen == {
        "__setstate__": f"{name} is being initialised by another call",
        "__init__": f"{name} is being initialised by another call",
        "query": f"{name} is not initialised: its construction is still running",
        "member": f"{name} is not initialised: its construction is still running",
    }
    # The one hierarchy is the build's.
    for x, y in zip(o.__getstate__(), cls(coords).__getstate__()):
        assert np.array_equal(x, y)
    del o
    gc.collect()


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_concurrent_initialisations_of_one_object_leave_one_hierarchy(cls, dt):
    rng = np.random.default_rng(6)
    inputs = [ball_cloud(rng, 20000 + 1000 * k, radius=10.0, dtype=dt) for k in range(4)]
    for _ in range(3):
        o = cls.__new__(cls)
        start = threading.Barrier(len(inputs))
        outcome = [None] * len(inputs)

        def work(k):
            start.wait()
            try:
                o.__init__(inputs[k])
                outcome[k] = "built"
            except RuntimeError as e:
                outcome[k] = str(e)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(len(inputs))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        winners = [k for k, r in enumerate(outcome) if r == "built"]
        assert len(winners) == 1, outcome
        assert all(r.startswith(f"{cls.__name__} is ") for k, r in enumerate(outcome) if k != winners[0])
        assert len(o) == len(inputs[winners[0]])
        del o
        gc.collect()


# --- pickling -----------------------------------------------------------------

@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("n", [0, 1, 2, 50])
def test_every_pickle_protocol_round_trips(cls, dt, n):
    b = built(cls, dt, n=n, seed=n)
    state = b.__getstate__()
    copies = [pickle.loads(pickle.dumps(b, protocol=p)) for p in range(pickle.HIGHEST_PROTOCOL + 1)]
    for p in (0, 1):
        f, args, *rest = b.__reduce_ex__(p)
        copies.append(f(*args))
        copies[-1].__setstate__(rest[0])
    for c in copies:
        assert type(c) is cls and c is not b
        for x, y in zip(c.__getstate__(), state):
            assert x.dtype == y.dtype and np.array_equal(x, y)


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_protocols_from_2_reduce_as_before(cls, dt):
    # The reduction of protocols 2 and up is object's own, unchanged.
    b = built(cls, dt)
    for p in range(2, pickle.HIGHEST_PROTOCOL + 1):
        mine, base = b.__reduce_ex__(p), object.__reduce_ex__(b, p)
        assert mine[:2] == base[:2] and len(mine) == len(base)
