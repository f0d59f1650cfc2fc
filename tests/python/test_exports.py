"""The built modules export their module entry and nothing else."""

import shutil
import subprocess

import pytest

import _bvh
import _dravel
import _pindrel


@pytest.mark.parametrize("module", [_bvh, _dravel, _pindrel], ids=lambda m: m.__name__)
def test_only_the_module_entry_is_exported(module):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed: cannot list the exported symbols")
    out = subprocess.run([nm, "-D", "--defined-only", module.__file__], capture_output=True, text=True, check=True)
    names = [line.split()[-1] for line in out.stdout.splitlines() if line.strip()]
    assert names == [f"PyInit_{module.__name__}"]
