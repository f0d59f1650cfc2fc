"""The _bvh module: its attributes, the interpreter version guard, and
hierarchies built on several threads at once."""

import json
import os
import pathlib
import shutil
import subprocess
import types

import numpy as np
import pytest

import _bvh
from helpers import assert_threads_give_serial_answers, ball_cloud

FUNCTIONS = {
    "bvh_min_dist", "bvh_min_dist_vec", "bvh_min_dist_fixed", "naive_min_dist", "naive_min_dist_fixed",
    "bvh_isect", "bvh_isect_vec", "bvh_isect_fixed", "naive_isect", "naive_isect_fixed",
    "bvh_isect_fixed_range_vec", "bvh_isect_range_single", "bvh_isect_range", "naive_bvh_isect_range",
    "bvh_slide", "bvh_slide_vec", "bvh_collect_pairs", "bvh_collect_pairs_vec", "naive_collect_pairs",
    "bvh_count_pairs", "bvh_count_pairs_vec", "bvh_print", "bvh_min_dist_one", "bvh_collect_pairs_range_vec",
}
MODULE_DUNDERS = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_attributes_are_the_two_classes_and_registered_functions():
    assert _bvh.__doc__ is None
    names = set(dir(_bvh))
    public = {n for n in names if not n.startswith("_")}
    assert names - public <= MODULE_DUNDERS
    classes = {n for n in public if isinstance(getattr(_bvh, n), type)}
    assert classes == {"SphereBVH_float", "SphereBVH_double"}
    for n in classes:
        cls = getattr(_bvh, n)
        assert (cls.__name__, cls.__module__) == (n, "_bvh")
    functions = public - classes
    assert functions == FUNCTIONS
    for n in functions:
        assert isinstance(getattr(_bvh, n), types.BuiltinFunctionType), n


def pyenv_roots():
    """Where pyenv keeps its interpreters: `pyenv root`, else $PYENV_ROOT or its default ~/.pyenv."""
    roots = []
    pyenv = shutil.which("pyenv")
    if pyenv:
        r = subprocess.run([pyenv, "root"], capture_output=True, text=True)
        if r.returncode == 0 and r.stdout.strip():
            roots.append(pathlib.Path(r.stdout.strip()))
    roots.append(pathlib.Path(os.environ.get("PYENV_ROOT", "~/.pyenv")).expanduser())
    return roots


def python312():
    """A Python 3.12 interpreter: python3.12 on PATH, else a pyenv install of 3.12."""
    candidates = [shutil.which("python3.12")]
    for root in pyenv_roots():
        candidates += sorted(str(p) for p in root.glob("versions/3.12*/bin/python3.12"))
    for exe in candidates:
        if not exe or not os.path.exists(exe):
            continue
        r = subprocess.run([exe, "-c", "import sys; print(sys.version_info[:2] == (3, 12))"],
                           capture_output=True, text=True)
        if r.returncode == 0 and r.stdout.strip() == "True":
            return exe
    return None


PROBE = r"""
import json, os, sys
sys.path.insert(0, sys.argv[1])
if sys.argv[2] == "lazy":
    sys.setdlopenflags(os.RTLD_LAZY)
try:
    import _bvh
    result = {"error": None}
except ImportError as e:
    result = {"error": str(e)}
result["version"] = sys.version
result["loaded"] = "_bvh" in sys.modules
print(json.dumps(result))
"""


def run_probe(tmp_path, flags):
    exe = python312()
    if exe is None:
        pytest.skip("no Python 3.12 interpreter")
    shutil.copy(_bvh.__file__, tmp_path / "_bvh.so")
    r = subprocess.run([exe, "-c", PROBE, str(tmp_path), flags], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_version_guard_refuses_python_3_12(tmp_path):
    # Binding the interpreter's functions lazily lets the loader reach the
    # module entry, whose version check must refuse before anything is made.
    out = run_probe(tmp_path, "lazy")
    assert out["error"] == (
        "Python version mismatch: module was compiled for Python 3.13, but the interpreter "
        f"version is incompatible: {out['version']}."
    )
    assert not out["loaded"]


def test_import_under_python_3_12_fails_cleanly(tmp_path):
    out = run_probe(tmp_path, "now")
    assert out["error"] and not out["loaded"]


@pytest.mark.parametrize("cls", [_bvh.SphereBVH_float, _bvh.SphereBVH_double], ids=["float", "double"])
def test_concurrent_builds_equal_serial_builds(cls):
    rng = np.random.default_rng(31)
    inputs = []
    for i in range(12):
        n = 15000 + 997 * i
        coords = ball_cloud(rng, n, radius=20.0)
        inputs.append((coords, rng.random(n) > 0.1, rng.integers(-5000, 5000, n).astype(np.int32)))
    shared = cls(*inputs[0])
    shared_com = shared.com()
    # Each build beside a mean taken on one hierarchy that every thread shares.
    serial = assert_threads_give_serial_answers(lambda a: (cls(*a).__getstate__(), shared.com()), inputs, threads=6)
    assert all(len(state) == 5 and np.array_equal(com, shared_com) for state, com in serial)
