"""Pickled state of SphereBVH_float / SphereBVH_double: round trips, the layout
of the 5-tuple, and the refusal of states that do not describe a hierarchy."""

import copy
import pickle

import numpy as np
import pytest

import _bvh
from helpers import CLASS_OF, CLASSES, KIND_IDS, assert_state_equal, ball_cloud

ITEM_DTYPES = lambda dt: (np.int32, dt, np.int32, dt, np.int32)  # noqa: E731


def assert_members_equal(a, b):
    assert len(a) == len(b)
    assert a.radius() == b.radius()
    for f in ("center", "centers", "obj_id", "vol_lb", "vol_ub"):
        assert np.array_equal(getattr(a, f)(), getattr(b, f)()), f
    assert np.array_equal(a.com(), b.com(), equal_nan=True)
    for f in ("max_id", "min_lb", "max_ub"):
        assert getattr(a, f)() == getattr(b, f)(), f


def restore(cls, state):
    b = cls.__new__(cls)
    b.__setstate__(state)
    return b


def built(cls, n, seed=0):
    rng = np.random.default_rng(seed)
    return cls(ball_cloud(rng, n, radius=3.0), ids=rng.integers(-1000, 1000, n).astype(np.int32))


# --- round trips ---------------------------------------------------------------

@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("n", [0, 1, 2, 3, 17, 500])
def test_round_trips_are_equal_element_by_element(cls, dt, n):
    b = built(cls, n, seed=n)
    state = b.__getstate__()
    copies = [pickle.loads(pickle.dumps(b, protocol=p)) for p in range(2, pickle.HIGHEST_PROTOCOL + 1)]
    copies += [copy.copy(b), copy.deepcopy(b), restore(cls, state)]
    for c in copies:
        assert type(c) is cls and c is not b
        assert_state_equal(c.__getstate__(), state)
        assert_members_equal(c, b)


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_state_layout(cls, dt):
    b = built(cls, 40)
    state = b.__getstate__()
    child, spheres, ranges, pos, ids = state
    assert type(state) is tuple and len(state) == 5
    assert [a.dtype for a in state] == list(ITEM_DTYPES(dt))
    assert [a.shape for a in state] == [(78,), (39, 4), (39, 2), (40, 3), (40,)]
    assert all(a.flags.c_contiguous for a in state)
    assert np.array_equal(spheres[-1, :3], b.center()) and spheres[-1, 3] == b.radius()
    assert np.array_equal(ranges[:, 0], b.vol_lb()) and np.array_equal(ranges[:, 1], b.vol_ub())
    assert np.array_equal(pos, b.centers()[:, :3]) and np.array_equal(ids, b.obj_id())
    # the items are copies: editing them changes nothing in the hierarchy
    again = b.__getstate__()
    for x, y in zip(state, again):
        assert not np.shares_memory(x, y)
        x[...] = 0
    assert_state_equal(b.__getstate__(), again)


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_empty_and_one_object_states(cls, dt):
    empty = cls(np.zeros((0, 3))).__getstate__()
    assert [(a.dtype, a.shape) for a in empty] == list(zip(ITEM_DTYPES(dt), [(0,), (0, 4), (0, 2), (0, 3), (0,)]))
    e = restore(cls, empty)
    assert len(e) == 0
    assert_state_equal(e.__getstate__(), empty)

    one = cls(np.array([[1, 2, 3]]), ids=np.array([7], np.int32)).__getstate__()
    expected = (np.zeros(0, np.int32), np.zeros((0, 4), dt), np.zeros((0, 2), np.int32),
                np.array([[1, 2, 3]], dt), np.array([7], np.int32))
    assert_state_equal(one, expected)
    o = restore(cls, one)
    assert len(o) == 1 and o.obj_id().tolist() == [7]
    assert_state_equal(o.__getstate__(), expected)


def test_double_state_restores_a_float_instance():
    d = built(_bvh.SphereBVH_double, 200)
    state = d.__getstate__()
    f = restore(_bvh.SphereBVH_float, state)
    got = f.__getstate__()
    assert got[1].dtype == np.float32 and got[3].dtype == np.float32
    assert np.array_equal(got[1], state[1].astype(np.float32))
    assert np.array_equal(got[3], state[3].astype(np.float32))
    for i in (0, 2, 4):
        assert np.array_equal(got[i], state[i]) and got[i].dtype == np.int32


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_longer_tuples_use_their_first_five_items(cls, dt):
    b = built(cls, 30)
    state = b.__getstate__()
    assert_state_equal(restore(cls, state + (np.arange(3), "ignored")).__getstate__(), state)


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("length", [0, 1, 4])
def test_short_tuples_raise_index_error(cls, dt, length):
    b = built(cls, 30)
    inst = cls.__new__(cls)
    with pytest.raises(IndexError):
        inst.__setstate__(b.__getstate__()[:length])
    # nothing was stored: the instance can still be restored
    inst.__setstate__(b.__getstate__())
    assert_state_equal(inst.__getstate__(), b.__getstate__())


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_edited_id_ranges_are_restored_as_given(cls, dt):
    b = built(cls, 64)
    child, spheres, ranges, pos, ids = b.__getstate__()
    ranges[:, 0] = 0
    ranges[:, 1] = np.arange(len(ranges)) * 1000
    r = restore(cls, (child, spheres, ranges, pos, ids))
    assert np.array_equal(r.vol_lb(), ranges[:, 0])
    assert np.array_equal(r.vol_ub(), ranges[:, 1])
    assert np.array_equal(r.__getstate__()[2], ranges)
    assert (r.min_lb(), r.max_ub()) == (0, 62000)


# Other forms of a state that convert to the same items; only the leading columns
# of wider rows, and the leading rows, are read.
CONVERTED_STATES = {
    "nested lists": lambda state, dt: tuple(a.tolist() for a in state),
    "other dtypes and orders": lambda state, dt: (
        state[0].astype(np.int64), np.asfortranarray(state[1].astype(np.float64)), np.asfortranarray(state[2]),
        state[3].astype(np.float64), state[4].astype(np.int16)),
    "wider and longer items": lambda state, dt: (
        state[0], np.hstack([state[1], np.ones((24, 2), dt)]),
        np.vstack([np.hstack([state[2], state[2]]), [[5, 6, 7, 8]]]),
        np.vstack([np.hstack([state[3], state[3]]), np.zeros((3, 6), dt)]), state[4]),
    "tuple subclass": lambda state, dt: type("StateTuple", (tuple,), {})(state),
}


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("variant", CONVERTED_STATES)
def test_converted_items(cls, dt, variant):
    state = built(cls, 25).__getstate__()
    assert_state_equal(restore(cls, CONVERTED_STATES[variant](state, dt)).__getstate__(), state)


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("state", [None, [], "state", {"a": 1}], ids=["None", "list", "str", "dict"])
def test_non_tuple_state_raises_type_error(cls, dt, state):
    with pytest.raises(TypeError):
        cls.__new__(cls).__setstate__(state)


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("item", [0, 1, 2, 3, 4])
def test_unconvertible_item_raises_runtime_error(cls, dt, item):
    state = list(built(cls, 10).__getstate__())
    state[item] = "not an array"
    with pytest.raises(RuntimeError):
        cls.__new__(cls).__setstate__(tuple(state))


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_items_are_fetched_and_converted_one_after_another(cls, dt):
    child, spheres, ranges, pos, ids = built(cls, 10).__getstate__()
    # a bad item is reported before a missing later one
    with pytest.raises(RuntimeError):
        cls.__new__(cls).__setstate__((child, "bad", ranges))
    with pytest.raises(IndexError):
        cls.__new__(cls).__setstate__((child, spheres, ranges, pos))


# --- refused states -------------------------------------------------------------
#
# Base: five objects in the shape built for five points on a line,
#   node 0: objects 0, 1   node 1: objects 2, 3   node 2: node 1, object 4
#   node 3 (root): nodes 0, 2        child = 4 5 6 7 1 8 0 2

def base_state(dt):
    b = _bvh.SphereBVH_double(np.array([[x, 0, 0] for x in range(5)], dtype=float))
    s = list(b.__getstate__())
    assert s[0].tolist() == [4, 5, 6, 7, 1, 8, 0, 2]
    s[1] = s[1].astype(dt)
    s[3] = s[3].astype(dt)
    return s


def with_child(codes):
    return lambda s: s.__setitem__(0, np.array(codes, np.int32))


BAD_STATES = {
    "child codes one short": lambda s: s.__setitem__(0, s[0][:-1]),
    "child codes one too many": lambda s: s.__setitem__(0, np.append(s[0], 3).astype(np.int32)),
    "one sphere row short": lambda s: s.__setitem__(1, s[1][:-1]),
    "one sphere row too many": lambda s: s.__setitem__(1, np.vstack([s[1], s[1][:1]])),
    "three sphere columns": lambda s: s.__setitem__(1, np.ascontiguousarray(s[1][:, :3])),
    "fewer range rows than nodes": lambda s: s.__setitem__(2, s[2][:-1]),
    "one range column": lambda s: s.__setitem__(2, np.ascontiguousarray(s[2][:, :1])),
    "fewer coordinate rows than ids": lambda s: s.__setitem__(3, s[3][:-1]),
    "two coordinate columns": lambda s: s.__setitem__(3, np.ascontiguousarray(s[3][:, :2])),
    "one id too many": lambda s: s.__setitem__(4, np.append(s[4], 9).astype(np.int32)),
    "one id short": lambda s: s.__setitem__(4, s[4][:-1]),
    "code past the objects": with_child([4, 5, 6, 7, 1, 9, 0, 2]),
    "large code": with_child([4, 5, 6, 7, 1, 2**31 - 1, 0, 2]),
    "negative code": with_child([4, 5, 6, 7, -1, 8, 0, 2]),
    "negative object code": with_child([-4, 5, 6, 7, 1, 8, 0, 2]),
    "object first, node second": with_child([4, 5, 6, 7, 8, 1, 0, 2]),
    "objects not neighbours": with_child([4, 6, 5, 7, 1, 8, 0, 2]),
    "objects in reverse order": with_child([5, 4, 6, 7, 1, 8, 0, 2]),
    "child after its parent": with_child([4, 5, 6, 7, 3, 8, 0, 1]),
    "node its own child": with_child([4, 5, 6, 7, 2, 8, 0, 1]),
    "node used twice": with_child([4, 5, 6, 7, 0, 8, 0, 2]),
    "object used twice": with_child([4, 5, 4, 5, 1, 8, 0, 2]),
    "two objects for the same parent twice": with_child([4, 5, 6, 7, 1, 8, 1, 2]),
    "nodes for fewer than two objects": lambda s: (s.__setitem__(3, s[3][:1]), s.__setitem__(4, s[4][:1])),
    "child codes without nodes": lambda s: s.__setitem__(1, s[1][:0]) or s.__setitem__(2, s[2][:0]),
}


@pytest.mark.parametrize("dt", list(CLASS_OF), ids=KIND_IDS)
def test_base_state_restores(dt):
    cls = CLASS_OF[dt]
    s = base_state(dt)
    assert_state_equal(restore(cls, tuple(s)).__getstate__(), tuple(s))


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("breakage", list(BAD_STATES), ids=list(BAD_STATES))
def test_inconsistent_states_are_refused(cls, dt, breakage):
    s = base_state(dt)
    BAD_STATES[breakage](s)
    inst = cls.__new__(cls)
    with pytest.raises(RuntimeError) as info:
        inst.__setstate__(tuple(s))
    assert str(info.value).startswith("invalid hierarchy state")
    # the refused instance stays uninitialised and accepts a good state
    inst.__setstate__(tuple(base_state(dt)))
    assert len(inst) == 5
