"""SphereBVH_float / SphereBVH_double: construction, argument checks and the
inspection members."""

import numpy as np
import pytest

import _bvh
from helpers import CLASSES, assert_state_equal, ball_cloud, objects_below

PAD = {
    np.float32: float(np.array([0x39B504F3], dtype=np.uint32).view(np.float32)[0]),
    np.float64: 2.0**-26,
}

COORDS_MSG = "argument 'coords' shape must be (N, 3)"
WHICH_MSG = "argument 'which' shape must be (N,) matching coord shape"
IDS_MSG = "argument 'idx' shape must be (N,) matching coord shape"


# --- constructor argument checks ---------------------------------------------

@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize(
    "coords,which,ids,message",
    [
        (np.zeros((5, 2)), None, None, COORDS_MSG),
        (np.zeros((5, 4)), None, None, COORDS_MSG),
        (np.zeros((0, 2)), None, None, COORDS_MSG),
        (np.zeros(3), None, None, COORDS_MSG),
        # the coords check comes first, even with which and ids wrong too
        (np.zeros((5, 4)), np.ones(2, bool), np.arange(7, dtype=np.int32), COORDS_MSG),
        # then which, before ids
        (np.zeros((5, 3)), np.ones(4, bool), np.arange(7, dtype=np.int32), WHICH_MSG),
        (np.zeros((5, 3)), np.ones(6, bool), None, WHICH_MSG),
        (np.zeros((0, 3)), np.ones(1, bool), None, WHICH_MSG),
        (np.zeros((5, 3)), None, np.arange(4, dtype=np.int32), IDS_MSG),
        (np.zeros((5, 3)), np.ones(5, bool), np.arange(6, dtype=np.int32), IDS_MSG),
        (np.zeros((0, 3)), None, np.arange(2, dtype=np.int32), IDS_MSG),
    ],
)
def test_shape_errors_in_order(cls, dt, coords, which, ids, message):
    kwargs = {}
    if which is not None:
        kwargs["which"] = which
    if ids is not None:
        kwargs["ids"] = ids
    with pytest.raises(RuntimeError) as info:
        cls(coords, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize(
    "args,kwargs",
    [
        ((), {}),
        ((None,), {}),
        (("abc",), {}),
        (([[1, 2, "x"]],), {}),
        ((np.zeros((3, 3)),), {"which": "abc"}),
        ((np.zeros((3, 3)),), {"ids": object()}),
        ((np.zeros((3, 3)),), {"weights": np.ones(3)}),
    ],
)
def test_unconvertible_arguments_raise_type_error(cls, dt, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


# --- which / ids semantics ---------------------------------------------------

@pytest.mark.parametrize("cls,dt", CLASSES)
def test_dropped_rows_and_ids_by_row_number(cls, dt):
    coords = np.array([[0, 0, 0], [5, 5, 5], [1, 0, 0]], dtype=dt)
    b = cls(coords, np.array([True, False, True]), np.array([10, 20, 30], dtype=np.int32))
    assert len(b) == 2
    assert sorted(b.obj_id().tolist()) == [10, 30]
    assert b.vol_lb().tolist() == [10] and b.vol_ub().tolist() == [30]
    rows = {10: coords[0], 30: coords[2]}
    for i, oid in enumerate(b.obj_id()):
        assert np.array_equal(b.centers()[i, :3], rows[oid])

    # without ids the kept rows keep their row numbers
    b = cls(np.arange(15, dtype=dt).reshape(5, 3), np.array([True, False, True, True, True]))
    assert sorted(b.obj_id().tolist()) == [0, 2, 3, 4]
    assert set(b.vol_lb()) | set(b.vol_ub()) <= {0, 2, 3, 4}
    assert b.vol_lb()[-1] == 0 and b.vol_ub()[-1] == 4


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_row_i_of_centers_belongs_to_obj_id_i(cls, dt):
    rng = np.random.default_rng(4)
    coords = ball_cloud(rng, 300)
    ids = rng.permutation(300).astype(np.int32) * 3 - 450  # distinct, some negative
    b = cls(coords, ids=ids)
    row_of = {int(v): r for r, v in enumerate(ids)}
    c = b.centers()
    for i, oid in enumerate(b.obj_id()):
        assert np.array_equal(c[i, :3], coords[row_of[int(oid)]].astype(dt))
    assert np.all(c[:, 3] == 1)


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_negative_repeated_unordered_ids_are_accepted(cls, dt):
    ids = np.array([5, 5, -2, 9, 5, -2], dtype=np.int32)
    b = cls(np.random.default_rng(1).random((6, 3)), ids=ids)
    assert sorted(b.obj_id().tolist()) == sorted(ids.tolist())
    assert (b.vol_lb()[-1], b.vol_ub()[-1]) == (-2, 9)
    assert (b.max_id(), b.min_lb(), b.max_ub()) == (9, -2, 9)


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_empty_which_and_ids_mean_all_rows_and_row_numbers(cls, dt):
    coords = ball_cloud(np.random.default_rng(2), 50)
    a = cls(coords)
    b = cls(coords, np.zeros(0, bool), np.zeros(0, np.int32))
    assert_state_equal(a.__getstate__(), b.__getstate__())
    assert sorted(a.obj_id().tolist()) == list(range(50))


# --- conversions --------------------------------------------------------------

def test_float64_coords_are_converted_for_the_float_class():
    coords = ball_cloud(np.random.default_rng(3), 40)  # float64
    b = _bvh.SphereBVH_float(coords)
    ref = _bvh.SphereBVH_float(coords.astype(np.float32))
    assert b.centers().dtype == np.float32
    assert_state_equal(b.__getstate__(), ref.__getstate__())


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_array_likes_are_copied_into_the_arguments(cls, dt):
    rng = np.random.default_rng(5)
    coords = ball_cloud(rng, 30)
    which = rng.random(30) > 0.3
    ids = rng.integers(-100, 100, 30).astype(np.int32)
    ref = cls(coords.astype(dt), which, ids).__getstate__()
    variants = [
        (coords.tolist(), which.tolist(), ids.tolist()),            # nested lists
        (np.asfortranarray(coords), which, ids.astype(np.int64)),    # other order and dtype
        (np.repeat(coords, 2, axis=0)[::2], which, ids),             # strided view
    ]
    for c, w, i in variants:
        assert_state_equal(cls(c, w, i).__getstate__(), ref)


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("in_dtype", [np.float32, np.float64])
def test_inputs_are_not_modified(cls, dt, in_dtype):
    rng = np.random.default_rng(6)
    coords = ball_cloud(rng, 64).astype(in_dtype)
    coords[::-1].sort(axis=0)  # an order the build will permute
    which = rng.random(64) > 0.2
    ids = rng.permutation(64).astype(np.int32)
    copies = coords.copy(), which.copy(), ids.copy()
    b = cls(coords, which, ids)
    assert len(b) == which.sum()
    for given, kept in zip((coords, which, ids), copies):
        assert np.array_equal(given, kept) and given.dtype == kept.dtype


# --- members -------------------------------------------------------------------

MEMBERS = ["__init__", "__len__", "radius", "center", "centers", "com", "max_id", "min_lb",
           "max_ub", "obj_id", "vol_lb", "vol_ub", "__getstate__", "__setstate__"]


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_members_in_registration_order_without_instance_dict(cls, dt):
    assert [n for n in vars(cls) if n in MEMBERS] == MEMBERS
    assert cls.__doc__ is None
    b = cls(np.zeros((2, 3)))
    with pytest.raises(AttributeError):
        b.extra = 1


@pytest.mark.parametrize(
    "member,result",
    [
        ("__len__", "int"),
        ("radius", "float"),
        ("center", "numpy.ndarray[numpy.{T}[3, 1]]"),
        ("centers", "numpy.ndarray[numpy.{T}]"),
        ("com", "numpy.ndarray[numpy.{T}[4, 1]]"),
        ("max_id", "int"),
        ("min_lb", "int"),
        ("max_ub", "int"),
        ("obj_id", "numpy.ndarray[numpy.int32[m, 1]]"),
        ("vol_lb", "numpy.ndarray[numpy.int32[m, 1]]"),
        ("vol_ub", "numpy.ndarray[numpy.int32[m, 1]]"),
        ("__getstate__", "tuple"),
    ],
)
@pytest.mark.parametrize("cls,T", [(_bvh.SphereBVH_float, "float32"), (_bvh.SphereBVH_double, "float64")])
def test_member_signatures(cls, T, member, result):
    first = getattr(cls, member).__doc__.splitlines()[0]
    assert first == f"{member}(self: _bvh.{cls.__name__}) -> {result.format(T=T)}"


@pytest.mark.parametrize("cls,T", [(_bvh.SphereBVH_float, "float32"), (_bvh.SphereBVH_double, "float64")])
def test_constructor_and_setstate_signatures(cls, T):
    init = cls.__init__.__doc__.splitlines()[0]
    assert init.startswith(f"__init__(self: _bvh.{cls.__name__}, coords: numpy.ndarray[numpy.{T}[m, n]], "
                           "which: numpy.ndarray[bool[m, 1]] = ")
    assert ", ids: numpy.ndarray[numpy.int32[m, 1]] = " in init and init.endswith(") -> None")
    assert cls.__setstate__.__doc__.splitlines()[0] == (
        f"__setstate__(self: _bvh.{cls.__name__}, arg0: tuple) -> None")


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize("n", [2, 3, 10, 257])
def test_member_results(cls, dt, n):
    rng = np.random.default_rng(n)
    coords = ball_cloud(rng, n, radius=4.0, center=(1, -2, 3))
    ids = rng.integers(-50, 1000, n).astype(np.int32)
    b = cls(coords, ids=ids)
    child, spheres, ranges, pos, oid = b.__getstate__()

    assert type(len(b)) is int and len(b) == n
    r = b.radius()
    assert type(r) is float and r == spheres[-1, 3]
    c = b.center()
    assert c.shape == (3,) and c.dtype == dt and np.array_equal(c, spheres[-1, :3])
    cs = b.centers()
    assert cs.shape == (n, 4) and cs.dtype == dt and cs.flags.c_contiguous
    assert np.array_equal(cs[:, :3], pos) and np.all(cs[:, 3] == 1)
    m = b.com()
    assert m.shape == (4,) and m.dtype == dt and m[3] == 1
    # summed in storage order, in T
    expected = np.cumsum(pos, axis=0, dtype=dt)[-1] / dt(n)
    assert np.array_equal(m[:3], expected)
    for name, ref in [("obj_id", oid), ("vol_lb", ranges[:, 0]), ("vol_ub", ranges[:, 1])]:
        v = getattr(b, name)()
        assert v.dtype == np.int32 and v.ndim == 1 and np.array_equal(v, ref), name
    assert len(b.vol_lb()) == n - 1
    assert b.max_id() == max(0, int(ids.max()))
    assert b.min_lb() == min(0, int(ranges[:, 0].min()))
    assert b.max_ub() == max(0, int(ranges[:, 1].max()))
    assert all(type(getattr(b, f)()) is int for f in ("max_id", "min_lb", "max_ub"))
    # each node's range is the smallest and largest id below it
    for k, run in enumerate(objects_below((child, spheres))):
        assert (ranges[k, 0], ranges[k, 1]) == (oid[run].min(), oid[run].max())
    # results are new arrays, independent of the hierarchy
    c[:] = 99
    cs[:] = 99
    b.obj_id()[:] = 99
    assert np.array_equal(b.center(), spheres[-1, :3])
    assert np.array_equal(b.centers()[:, :3], pos)


def test_radius_of_the_float_class_is_the_float32_value_widened():
    b = _bvh.SphereBVH_float(ball_cloud(np.random.default_rng(9), 100))
    r = b.radius()
    assert r == float(np.float32(r)) and r == float(b.__getstate__()[1][-1, 3])


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize(
    "args",
    [
        (np.zeros((0, 3)),),
        (np.ones((4, 3)), np.zeros(4, bool)),
    ],
    ids=["zero rows", "all rows dropped"],
)
def test_hierarchy_without_objects(cls, dt, args):
    b = cls(*args)
    assert len(b) == 0
    for name in ("obj_id", "vol_lb", "vol_ub"):
        v = getattr(b, name)()
        assert v.shape == (0,) and v.dtype == np.int32
    assert b.centers().shape == (0, 4) and b.centers().dtype == dt
    m = b.com()
    assert m.shape == (4,) and m.dtype == dt and np.all(np.isnan(m))
    assert (b.max_id(), b.min_lb(), b.max_ub()) == (0, 0, 0)
    # no node: the sphere of no objects
    assert b.radius() == 0.0
    c = b.center()
    assert c.shape == (3,) and c.dtype == dt and np.all(c == 0)


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_hierarchy_of_one_object(cls, dt):
    b = cls(np.array([[9, 9, 9], [1, 2, 3]]), np.array([False, True]), np.array([4, 7], np.int32))
    assert len(b) == 1
    assert b.obj_id().tolist() == [7]
    assert b.vol_lb().shape == (0,) and b.vol_ub().shape == (0,)
    assert (b.max_id(), b.min_lb(), b.max_ub()) == (7, 0, 0)
    assert np.array_equal(b.centers(), np.array([[1, 2, 3, 1]], dtype=dt))
    assert np.array_equal(b.com(), np.array([1, 2, 3, 1], dtype=dt))
    # no node: the object's own sphere, its position with the pad as radius
    assert np.array_equal(b.center(), np.array([1, 2, 3], dtype=dt))
    assert b.radius() == PAD[dt]


@pytest.mark.parametrize("cls,dt", CLASSES)
@pytest.mark.parametrize(
    "ids,max_id,min_lb,max_ub",
    [([-5, -3], 0, -5, 0), ([10, 12, 11], 12, 0, 12), ([-4, 6, 2], 6, -4, 6)],
)
def test_running_extremes_start_at_zero(cls, dt, ids, max_id, min_lb, max_ub):
    b = cls(np.arange(3 * len(ids), dtype=dt).reshape(-1, 3), ids=np.array(ids, np.int32))
    assert (b.max_id(), b.min_lb(), b.max_ub()) == (max_id, min_lb, max_ub)


@pytest.mark.parametrize("cls,dt", CLASSES)
def test_two_objects_root_is_the_pair_node(cls, dt):
    b = cls(np.array([[0, 0, 0], [2, 0, 0]], dtype=dt))
    pad = PAD[dt]
    assert b.__getstate__()[0].tolist() == [1, 2]
    assert b.radius() == pytest.approx(1 + 1.5 * pad, abs=4 * float(np.finfo(dt).eps))
    assert np.allclose(b.center(), [1, 0, 0], atol=4 * np.finfo(dt).eps)
    assert (b.vol_lb().tolist(), b.vol_ub().tolist()) == ([0], [1])
