"""Runs the Python examples of the project's Markdown documents.

A ```python block whose first line starts with ">>>" is a session: it runs as a
doctest and every output it shows must be what the call prints (blanks
normalised, "..." matching anything). Any other ```python block runs as a
script."""

import doctest
import pathlib
import re
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[2]

# A fence may be indented (a block inside a list item); its lines lose that
# indentation.
_BLOCK = re.compile(r"^( *)```python\n(.*?)^\1```", re.S | re.M)


def python_blocks(path):
    """(line number of the first code line, code) of every ```python block of
    the Markdown file, in order."""
    text = path.read_text()
    return [(text.count("\n", 0, m.start()) + 2, textwrap.dedent(m.group(2))) for m in _BLOCK.finditer(text)]


def is_session(code):
    return code.lstrip().startswith(">>>")


def run_block(path, lineno, code, ns):
    """Runs one block in the namespace `ns`, which it updates. A session that
    shows other output than it prints fails with doctest's report."""
    name = f"{path.name}:{lineno}"
    if not is_session(code):
        exec(compile("\n" * (lineno - 1) + code, str(path), "exec"), ns)
        return
    test = doctest.DocTestParser().get_doctest(code, ns, name, str(path), lineno - 1)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS)
    report = []
    runner.run(test, out=report.append, clear_globs=False)
    ns.update(test.globs)
    assert runner.failures == 0, "".join(report)
