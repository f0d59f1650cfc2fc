"""The Python example at the top of README.md runs as written."""

import pathlib
import re

import numpy as np

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def readme_example():
    blocks = re.findall(r"^```python\n(.*?)^```", README.read_text(), re.S | re.M)
    assert blocks, "README.md has no python code block"
    return blocks[0]


def test_readme_example_runs_and_its_pickled_hierarchy_answers_alike():
    ns = {}
    exec(compile(readme_example(), str(README), "exec"), ns)
    a, a2, b, poses = ns["a"], ns["a2"], ns["b"], ns["poses"]
    assert type(a2) is type(a) and a2 is not a
    for x, y in zip(a.__getstate__(), a2.__getstate__(), strict=True):
        assert np.array_equal(x, y)
    eye = np.tile(np.eye(4), (len(poses), 1, 1))
    for x, y in zip(ns["_bvh"].bvh_min_dist_vec(a2, b, eye, poses), (ns["dist"], ns["id_a"], ns["id_b"]), strict=True):
        assert np.array_equal(x, y)
