"""Malformed pose arrays, one table run against every entry point that takes
pose arrays: each refuses the same arrays with the same message, whichever of
pos1 and pos2 holds it; the shape is tested before the strides, pos1 before
pos2, and both before the pose counts."""

import numpy as np
import pytest

import _bvh
from helpers import CLASS_OF, EITHER_POSE_DTYPE, POSE_ARRAY_CALLS

SHAPE_2D = "2D array must be shape (4,4)"
SHAPE_3D = "3D array must be shape (N,4,4)"
STRIDES = "bad strides, strides not supported"

#: Arrays of a pose dtype that the entry points refuse, and the message.
BAD_POSE_ARRAYS = {
    "3x4": (lambda dt: np.zeros((3, 4), dt), SHAPE_2D),
    "4x3": (lambda dt: np.zeros((4, 3), dt), SHAPE_2D),
    "3x4 column-major": (lambda dt: np.zeros((3, 4), dt, order="F"), SHAPE_2D),  # the shape is tested first
    "16": (lambda dt: np.zeros(16, dt), SHAPE_3D),
    "0-d": (lambda dt: np.array(1, dt), SHAPE_3D),
    "2x3x4": (lambda dt: np.zeros((2, 3, 4), dt), SHAPE_3D),
    "2x4x3": (lambda dt: np.zeros((2, 4, 3), dt), SHAPE_3D),
    "2x4x4x1": (lambda dt: np.zeros((2, 4, 4, 1), dt), SHAPE_3D),
    "column-major": (lambda dt: np.eye(4, dtype=dt, order="F"), STRIDES),
    "transposed": (lambda dt: np.arange(16, dtype=dt).reshape(4, 4).T, STRIDES),
    "step slice": (lambda dt: np.zeros((6, 4, 4), dt)[::2], STRIDES),
    "reversed last axis": (lambda dt: np.zeros((6, 4, 4), dt)[:, :, ::-1], STRIDES),
    "leading new axis": (lambda dt: np.eye(4, dtype=dt)[None], STRIDES),  # first stride 0
}

#: (entry point, hierarchy dtype, pose dtype): pose arrays of the dtype of the
#: row that runs, so that they reach the entry point as the caller made them.
ROWS = [
    pytest.param(name, tree_t, pose_t, id=f"{name}-{np.dtype(tree_t).name}-{np.dtype(pose_t).name}")
    for name in POSE_ARRAY_CALLS
    for tree_t in (np.float32, np.float64)
    for pose_t in (np.float32, np.float64)
    if name in EITHER_POSE_DTYPE or pose_t == tree_t
    if name != "dravel2_split" or tree_t == np.float64  # no hierarchies: one row per pose dtype
]


@pytest.fixture(scope="module")
def trees():
    """Two small hierarchies of each type: every refusal comes before any query."""
    rng = np.random.default_rng(4)
    return {dt: (CLASS_OF[dt](rng.random((5, 3)).astype(dt)), CLASS_OF[dt](rng.random((4, 3)).astype(dt)))
            for dt in CLASS_OF}


def refusal(call, *args):
    with pytest.raises(RuntimeError) as e:
        call(*args)
    return str(e.value)


@pytest.mark.parametrize("case", list(BAD_POSE_ARRAYS))
@pytest.mark.parametrize("name, tree_t, pose_t", ROWS)
def test_bad_pose_array_is_refused_on_either_side(trees, name, tree_t, pose_t, case):
    make, message = BAD_POSE_ARRAYS[case]
    b1, b2 = trees[tree_t]
    bad, good = make(pose_t), np.eye(4, dtype=pose_t)
    call = POSE_ARRAY_CALLS[name]
    assert (refusal(call, b1, b2, bad, good), refusal(call, b1, b2, good, bad)) == (message, message)


@pytest.mark.parametrize("name, tree_t, pose_t", ROWS)
def test_pos1_before_pos2_and_poses_before_counts(trees, name, tree_t, pose_t):
    b1, b2 = trees[tree_t]
    call = POSE_ARRAY_CALLS[name]
    z = np.zeros
    for p1, p2, message in [
        (z((3, 4), pose_t), z(16, pose_t), SHAPE_2D),
        (z(16, pose_t), z((3, 4), pose_t), SHAPE_3D),
        (z((4, 4, 4), pose_t)[::2], z((3, 4), pose_t), STRIDES),
        # Counts 3 and 2 break every count rule: the pose fault is reported.
        (z((3, 4, 4), pose_t), z((2, 3, 4), pose_t), SHAPE_3D),
        (z((3, 4, 4), pose_t), z((4, 4, 4), pose_t)[::2], STRIDES),
    ]:
        assert refusal(call, b1, b2, p1, p2) == message


def test_every_entry_point_taking_pose_arrays_is_in_the_table():
    # The functions whose signatures show a pose array (numpy.ndarray of a
    # float type without a shape).
    stacks = {name for name in dir(_bvh) if "numpy.float64]," in (getattr(_bvh, name).__doc__ or "")}
    assert stacks | {"dravel2_split"} == set(POSE_ARRAY_CALLS)
