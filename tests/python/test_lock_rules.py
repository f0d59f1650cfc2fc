"""Which calls release the interpreter lock and which hold it.

Each row makes one call on the main thread while a second Python thread counts
loop turns. The switch interval is raised so far that the main thread never
hands the lock over by itself: the counter can only run while the call has
released the lock (it naps briefly every few thousand turns, which lets the main
thread take the lock back when the call returns). A holding call therefore sees
exactly 0 turns; a releasing call sees at least one burst of turns, once the
counter thread has been woken during the released part. The work is made long
with hierarchies of coincident points, whose node spheres always pass and whose
object tests never do, so every object pair is visited.
"""

import contextlib
import io
import sys
import threading

import numpy as np
import pytest

import _bvh
import _dravel
import _pindrel

BURST = 2000  # counter turns between naps
ATTEMPTS = 10  # a releasing call must let the counter run in one of them


def turns_during(call):
    """Counter turns that happen while `call()` runs on this thread."""
    state = {"turns": 0, "stop": False}
    ready = threading.Event()
    nap = threading.Event()  # never set: waiting on it releases the lock

    def count():
        ready.set()
        k = 0
        while not state["stop"]:
            k += 1
            state["turns"] = k
            if k % BURST == 0:
                nap.wait(0.0005)

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    counter = threading.Thread(target=count)
    try:
        counter.start()
        ready.wait()
        start = state["turns"]
        call()
        end = state["turns"]
    finally:
        state["stop"] = True
        counter.join()
        sys.setswitchinterval(old)
    return end - start


def chain_hierarchy(cls, dt, m):
    """A hierarchy of m objects at the origin restored from a state whose nodes
    form a chain (node 0 holds objects 0 and 1, node k node k - 1 and object
    k + 1): far quicker to make than a build of as many points."""
    n = m - 1
    child = np.empty(2 * n, np.int32)
    child[0], child[1] = n, n + 1
    k = np.arange(1, n, dtype=np.int32)
    child[2::2] = k - 1
    child[3::2] = n + k + 1
    state = (child, np.zeros((n, 4), dt), np.zeros((n, 2), np.int32), np.zeros((m, 3), dt), np.zeros(m, np.int32))
    b = cls.__new__(cls)
    b.__setstate__(state)
    return b


@pytest.fixture(scope="module")
def w():
    """Workload: hierarchies of coincident points and poses 1 apart."""
    D = _bvh.SphereBVH_double
    e = np.eye(4)
    far = e.copy()
    far[0, 3] = 1.0
    far5 = e.copy()
    far5[0, 3] = 5.0
    rng = np.random.default_rng(3)
    return {
        "z": D(np.zeros((1200, 3))),  # one pose pair: ~1.4M object pairs
        "s": D(np.zeros((200, 3))),  # stacks of 40 pose pairs
        "zf": _bvh.SphereBVH_float(np.zeros((200, 3), np.float32)),
        "big": D(np.zeros((100000, 3))),  # single-tree walks
        "huge": chain_hierarchy(_bvh.SphereBVH_float, np.float32, 3_000_000),  # com: ~10 ms
        "e": e, "far": far, "far5": far5,
        "stack": np.array([far] * 40), "stack5": np.array([far5] * 40), "e1": np.array([e]),
        "stackf": np.array([far] * 40, np.float32),
        "x": np.array([1.0, 0.0, 0.0]),
        "coords": rng.normal(size=(20000, 3)),
        "rows": rng.normal(size=(3000, 3)),
        "poses": np.array([e] * 1000),
        "out": np.zeros((1, 2), np.int32),
        "state": D(np.zeros((5, 3))).__getstate__(),
    }


def quiet_print(b):
    with contextlib.redirect_stdout(io.StringIO()):  # no file write, which would release
        _bvh.bvh_print(b)


# name: (call on the workload, whether it releases the lock)
ROWS = {
    "bvh_min_dist": (lambda w: _bvh.bvh_min_dist(w["z"], w["z"], w["e"], w["far"]), True),
    "bvh_min_dist_vec": (lambda w: _bvh.bvh_min_dist_vec(w["s"], w["s"], np.array([w["e"]] * 40), w["stack"]), True),
    "bvh_min_dist_fixed": (lambda w: _bvh.bvh_min_dist_fixed(w["z"], w["z"]), False),
    "naive_min_dist": (lambda w: _bvh.naive_min_dist(w["z"], w["z"], w["e"], w["far"]), False),
    "naive_min_dist_fixed": (lambda w: _bvh.naive_min_dist_fixed(w["z"], w["z"]), False),
    "bvh_isect": (lambda w: _bvh.bvh_isect(w["z"], w["z"], w["e"], w["far"], 1.0), True),
    "bvh_isect_vec": (lambda w: _bvh.bvh_isect_vec(w["s"], w["s"], w["e1"], w["stack"], 1.0), True),
    "bvh_isect_fixed": (lambda w: _bvh.bvh_isect_fixed(w["z"], w["z"], 0.0), False),
    "naive_isect": (lambda w: _bvh.naive_isect(w["z"], w["z"], w["e"], w["far"], 1.0), False),
    "naive_isect_fixed": (lambda w: _bvh.naive_isect_fixed(w["z"], w["z"], 0.0), False),
    "bvh_isect_fixed_range_vec": (
        lambda w: _bvh.bvh_isect_fixed_range_vec(w["s"], w["s"], w["e1"], w["stack"], 1.0), True),
    "bvh_isect_range_single": (
        lambda w: _bvh.bvh_isect_range_single(w["z"], w["z"], w["e"], w["far"], 1.0), True),
    "bvh_isect_range": (lambda w: _bvh.bvh_isect_range(w["s"], w["s"], w["e1"], w["stack"], 1.0), True),
    "naive_bvh_isect_range": (lambda w: _bvh.naive_bvh_isect_range(w["z"], w["z"], w["e"], w["far"], 1.0), False),
    "bvh_slide": (lambda w: _bvh.bvh_slide(w["z"], w["z"], w["e"], w["far5"], 1.0, w["x"]), True),
    "bvh_slide_vec": (
        lambda w: _bvh.bvh_slide_vec(w["s"], w["s"], np.array([w["e"]] * 40), w["stack5"], 1.0, w["x"]), True),
    "bvh_collect_pairs": (
        lambda w: _bvh.bvh_collect_pairs(w["z"], w["z"], w["e"], w["far"], 1.0, w["out"]), True),
    "bvh_collect_pairs_vec": (lambda w: _bvh.bvh_collect_pairs_vec(w["s"], w["s"], w["e1"], w["stack"], 1.0), True),
    "bvh_collect_pairs_vec float32 poses": (
        lambda w: _bvh.bvh_collect_pairs_vec(w["zf"], w["zf"], w["e1"].astype(np.float32), w["stackf"], 1.0), True),
    "naive_collect_pairs": (
        lambda w: _bvh.naive_collect_pairs(w["z"], w["z"], w["e"], w["far"], 1.0, w["out"]), False),
    "bvh_count_pairs": (lambda w: _bvh.bvh_count_pairs(w["z"], w["z"], w["e"], w["far"], 1.0), True),
    "bvh_count_pairs_vec": (lambda w: _bvh.bvh_count_pairs_vec(w["s"], w["s"], w["e1"], w["stack"], 1.0), True),
    "bvh_print": (lambda w: quiet_print(w["s"]), False),
    "bvh_min_dist_one": (lambda w: _bvh.bvh_min_dist_one(w["big"], w["x"]), True),
    "bvh_collect_pairs_range_vec": (
        lambda w: _bvh.bvh_collect_pairs_range_vec(w["s"], w["s"], w["e1"], w["stack"], 1.0), True),
    "__init__": (lambda w: _bvh.SphereBVH_double(w["coords"]), True),
    "__len__": (lambda w: len(w["big"]), False),
    "radius": (lambda w: w["big"].radius(), False),
    "center": (lambda w: w["big"].center(), False),
    "centers": (lambda w: w["big"].centers(), False),
    "com": (lambda w: w["huge"].com(), True),
    "max_id": (lambda w: w["big"].max_id(), False),
    "min_lb": (lambda w: w["big"].min_lb(), False),
    "max_ub": (lambda w: w["big"].max_ub(), False),
    "obj_id": (lambda w: w["big"].obj_id(), False),
    "vol_lb": (lambda w: w["big"].vol_lb(), False),
    "vol_ub": (lambda w: w["big"].vol_ub(), False),
    "__getstate__": (lambda w: w["big"].__getstate__(), False),
    "__setstate__": (lambda w: _bvh.SphereBVH_double.__new__(_bvh.SphereBVH_double).__setstate__(w["state"]), False),
    "dravel2_split": (lambda w: _dravel.dravel2_split(w["poses"], w["poses"], 1.0), True),
    "pindrel": (lambda w: _pindrel.pindrel(w["rows"], 0.0), True),
}


def test_every_registered_name_has_a_row():
    names = {n for n in dir(_bvh) if n.startswith(("bvh_", "naive_"))}
    assert names <= set(ROWS)


@pytest.mark.parametrize("name", list(ROWS))
def test_lock_state(w, name):
    call, releases = ROWS[name]
    if releases:
        # com is one pass over the objects, the shortest release of all: give
        # it more chances to catch the counter thread awake.
        attempts = 30 if name == "com" else ATTEMPTS
        seen = [turns_during(lambda: call(w)) for _ in range(1)]
        while seen[-1] < BURST and len(seen) < attempts:
            seen.append(turns_during(lambda: call(w)))
        assert seen[-1] >= BURST, f"{name} never let the other thread run: {seen}"
    else:
        assert turns_during(lambda: call(w)) == 0, f"{name} released the lock"
