"""The Python example at the top of README.md runs as written."""

import numpy as np
from doc_examples import ROOT, python_blocks, run_block

README = ROOT / "README.md"


def test_readme_example_runs_and_its_pickled_hierarchy_answers_alike():
    blocks = python_blocks(README)
    assert blocks, "README.md has no python code block"
    ns = {}
    run_block(README, *blocks[0], ns)
    a, a2, b, poses = ns["a"], ns["a2"], ns["b"], ns["poses"]
    assert type(a2) is type(a) and a2 is not a
    for x, y in zip(a.__getstate__(), a2.__getstate__(), strict=True):
        assert np.array_equal(x, y)
    eye = np.tile(np.eye(4), (len(poses), 1, 1))
    for x, y in zip(ns["_bvh"].bvh_min_dist_vec(a2, b, eye, poses), (ns["dist"], ns["id_a"], ns["id_b"]), strict=True):
        assert np.array_equal(x, y)
