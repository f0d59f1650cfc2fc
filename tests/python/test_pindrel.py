"""pindrel: greedy first-fit radius clustering of matrix rows."""

import tracemalloc

import numpy as np
import pytest

import _pindrel
import helpers

pindrel = _pindrel.pindrel

SIG64 = "1. pindrel(arg0: numpy.ndarray[numpy.float64[m, n], flags.writeable, flags.c_contiguous], arg1: float) -> tuple"
SIG32 = "2. pindrel(arg0: numpy.ndarray[numpy.float32[m, n], flags.writeable, flags.c_contiguous], arg1: float) -> tuple"


def first_fit(coords, radius):
    """Plain Python greedy first fit, distances and radius squared in the dtype of coords."""
    coords = np.asarray(coords)
    dt = coords.dtype.type
    rows = coords.reshape(len(coords), -1)
    r2 = dt(radius) * dt(radius)
    seeds, labels = [], []
    for i, row in enumerate(rows):
        for s in seeds:
            d2 = dt(0)
            for a, b in zip(row, rows[s]):
                d2 = d2 + (a - b) * (a - b)
            if r2 >= d2:
                labels.append(s)
                break
        else:
            seeds.append(i)
            labels.append(i)
    return seeds, labels


def check(coords, radius, seeds, labels):
    s, lab = pindrel(coords, radius)
    assert isinstance(s, np.ndarray) and s.dtype == np.int32 and s.ndim == 1
    assert isinstance(lab, list) and all(type(v) is int for v in lab)
    assert s.tolist() == seeds
    assert lab == labels


def test_module_surface():
    assert _pindrel.__doc__ is None
    assert [a for a in dir(_pindrel) if not a.startswith("__")] == ["pindrel"]
    doc = pindrel.__doc__.splitlines()
    assert doc.index(SIG64) < doc.index(SIG32)


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize(
    "coords, radius, seeds, labels",
    [
        ([0, 0.5, 1.0, 5.0], 0.6, [0, 2, 3], [0, 0, 2, 3]),
        ([0, 2, 1.2], 1.5, [0, 1], [0, 1, 0]),  # first fit, not nearest
        ([0, 1.0, 2.0], 1.0, [0, 2], [0, 0, 2]),  # inclusive
        ([1.0, 1.0, 2.0, 1.0], 0.0, [0, 2], [0, 0, 2, 0]),  # radius 0: duplicates only
        ([0, 0.5, 1.0, 5.0], -0.6, [0, 2, 3], [0, 0, 2, 3]),  # only the square of the radius is used
        ([0, 0, 0], NAN, [0, 1, 2], [0, 1, 2]),
        ([0, NAN, 0.1, NAN], 1.0, [0, 1, 3], [0, 1, 0, 3]),  # a NaN row is a seed nobody joins
        ([[0, 0], [1e30, -1e30], [5, 5]], INF, [0], [0, 0, 0]),
        ([[0, 0], [3, 4], [3, 4.1]], 5.0, [0, 2], [0, 0, 2]),
    ],
)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_worked_values(coords, radius, seeds, labels, dtype):
    check(np.array(coords, dtype=dtype), radius, seeds, labels)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_empty_shapes(dtype):
    check(np.zeros((0, 3), dtype), 1.0, [], [])
    check(np.zeros(0, dtype), 1.0, [], [])
    check(np.zeros((4, 0), dtype), 1.0, [0], [0, 0, 0, 0])
    check(np.zeros((4, 0), dtype), NAN, [0, 1, 2, 3], [0, 1, 2, 3])


def test_float32_instance_works_in_single_precision():
    # The radius rounds up to 1 + 2**-23 in single precision, exactly the distance of row 1.
    coords = np.array([0.0, 1.0 + 2.0**-23])
    radius = 1.0 + 2.0**-24 + 2.0**-40
    check(coords.astype(np.float32), radius, [0], [0, 0])
    check(coords, radius, [0, 1], [0, 1])


@pytest.mark.parametrize("n", [1, 3, 5, 12])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_against_plain_first_fit(n, dtype):
    rng = np.random.default_rng(n)
    coords = rng.normal(size=(300, n)).astype(dtype)
    for radius in (0.45 * np.sqrt(2 * n), 0.85 * np.sqrt(2 * n)):
        seeds, labels = pindrel(coords, radius)
        exp_seeds, exp_labels = first_fit(coords, radius)
        assert seeds.tolist() == exp_seeds and labels == exp_labels
        assert 1 < len(exp_seeds) < len(coords)
        # Invariants of the rule.
        lab = np.array(labels)
        assert np.all(lab <= np.arange(len(lab)))
        assert np.array_equal(np.flatnonzero(lab == np.arange(len(lab))), seeds)
        assert np.all(np.diff(seeds) > 0)


def test_clusters_of_a_ball_cloud():
    rng = np.random.default_rng(11)
    centers = helpers.ball_cloud(rng, 5, radius=100.0)
    pts = np.concatenate([helpers.ball_cloud(rng, 50, radius=1.0, center=c) for c in centers])
    seeds, labels = pindrel(pts, 2.0)
    exp_seeds, exp_labels = first_fit(pts, 2.0)
    assert seeds.tolist() == exp_seeds and labels == exp_labels


def _refused(dtype):
    base = np.arange(24, dtype=np.float64).reshape(6, 4).astype(dtype)
    readonly = base.copy()
    readonly.flags.writeable = False
    return {
        "int64": np.arange(24).reshape(6, 4),
        "int32": np.arange(24, dtype=np.int32).reshape(6, 4),
        "float16": base.astype(np.float16),
        "complex": base.astype(np.complex128),
        "bool": base > 3,
        "big-endian": base.astype(base.dtype.newbyteorder(">")),
        "column slice": base[:, ::2],
        "column block": base[:, :2],
        "row step": base[::2],
        "reversed rows": base[::-1],
        "transposed": base.T,
        "fortran": np.asfortranarray(base),
        "read-only": readonly,
        "list": base.tolist(),
        "tuple": tuple(map(tuple, base.tolist())),
        "3-D": base.reshape(2, 3, 4),
        "0-d": np.array(1, dtype),
        "scalar": 1.0,
        "None": None,
    }


@pytest.mark.parametrize("name", list(_refused(np.float64)))
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_refused_arrays(name, dtype):
    bad = _refused(dtype)[name]
    with pytest.raises(TypeError) as e:
        pindrel(bad, 1.0)
    msg = str(e.value)
    assert "incompatible function arguments" in msg
    assert SIG64.split("pindrel", 1)[1] in msg and SIG32.split("pindrel", 1)[1] in msg


def test_radius_conversion():
    x = np.array([0.0, 1.0, 3.0])
    check(x, 1, [0, 2], [0, 0, 2])  # an int radius is converted
    for bad in ("1", None, [1.0]):
        with pytest.raises(TypeError):
            pindrel(x, bad)
    with pytest.raises(TypeError):
        pindrel(x)
    with pytest.raises(TypeError):
        pindrel(coords=x, radius=1.0)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_input_is_neither_written_nor_copied(dtype):
    rng = np.random.default_rng(12)
    coords = rng.normal(size=(20000, 200)).astype(dtype)
    before = coords.copy()
    tracemalloc.start()
    try:
        seeds, labels = pindrel(coords, 1e9)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert seeds.tolist() == [0] and len(labels) == 20000
    assert peak < coords.nbytes // 8  # a copy of the input would show up here
    np.testing.assert_array_equal(coords, before)
    assert coords.flags.writeable and coords.flags.c_contiguous


def test_nan_and_inf_inputs_are_not_modified():
    coords = np.array([[NAN, 1.0], [INF, -INF], [0.0, 0.0]])
    before = coords.copy()
    pindrel(coords, 1.0)
    np.testing.assert_array_equal(coords, before)


def test_more_rows_than_int32_refused():
    # Zero columns: no memory behind the 2**31 rows.
    with pytest.raises(RuntimeError, match="int32"):
        pindrel(np.empty((2**31, 0)), 1.0)
