"""docs/api.md covers everything the modules register, in registration order,
and every example in it runs and prints what it shows."""

import re

import pytest
from doc_examples import ROOT, is_session, python_blocks, run_block

import _bvh
import _dravel
import _pindrel

API = ROOT / "docs" / "api.md"

# Members the binding library adds to every class on its own; not the
# project's to document.
LIBRARY_MEMBERS = {"__doc__", "__module__", "_pybind11_conduit_v1_"}


def registered_names():
    """Class members, then the module functions of _bvh, _dravel and _pindrel,
    each in the order the modules register them (attribute insertion order)."""
    members = [n for n in vars(_bvh.SphereBVH_double) if n not in LIBRARY_MEMBERS]
    assert members == [n for n in vars(_bvh.SphereBVH_float) if n not in LIBRARY_MEMBERS]
    functions = [n for m in (_bvh, _dravel, _pindrel) for n, v in vars(m).items()
                 if not n.startswith("__") and not isinstance(v, type)]
    return members + functions


def entries():
    """(name, text of its section) of every "### `name`" entry of the page."""
    text = API.read_text()
    heads = list(re.finditer(r"^### `(\w+)`$", text, re.M))
    ends = [h.start() for h in heads[1:]] + [len(text)]
    return [(h.group(1), text[h.end():end]) for h, end in zip(heads, ends, strict=True)]


def test_every_registered_function_and_member_has_an_entry_in_registration_order():
    assert [name for name, _ in entries()] == registered_names()


def test_every_entry_has_an_example_session():
    blocks = re.compile(r"^```python\n(.*?)^```", re.S | re.M)
    missing = [name for name, body in entries() if not any(is_session(code) for code in blocks.findall(body))]
    assert not missing


BLOCKS = python_blocks(API)


def _heading_of(lineno):
    lines = API.read_text().splitlines()[:lineno]
    return next((ln.strip("#` ") for ln in reversed(lines) if ln.startswith("#")), "top")


# The block under "The examples" sets up what every other example starts from.
SETUP = next(b for b in BLOCKS if _heading_of(b[0]) == "The examples")
EXAMPLES = [b for b in BLOCKS if b is not SETUP]


@pytest.fixture(scope="module")
def setup_ns():
    """The namespace of the set-up block, which every example starts from."""
    ns = {}
    run_block(API, *SETUP, ns)
    return ns


@pytest.mark.parametrize("lineno,code", EXAMPLES, ids=[f"{_heading_of(n)}-L{n}" for n, _ in EXAMPLES])
def test_example(lineno, code, setup_ns):
    run_block(API, lineno, code, dict(setup_ns))
