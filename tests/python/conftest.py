"""Fixtures shared by the Python tests: the two hierarchy classes with their
coordinate dtypes. Tables and helpers that test files import by name live in
helpers.py."""

import pytest

from helpers import CLASS_OF, KIND_IDS, KINDS


@pytest.fixture(params=KINDS, ids=KIND_IDS)
def kind(request):
    """(class, coordinate dtype), once for each scalar type."""
    return request.param


@pytest.fixture(params=list(CLASS_OF), ids=KIND_IDS)
def dtype(request):
    """The coordinate dtype, once for each scalar type (the class is CLASS_OF[dtype])."""
    return request.param
