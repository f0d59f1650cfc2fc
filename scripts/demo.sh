#!/usr/bin/env bash
# Set up, build and install the modules (Release) into .venv, then run the demo.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash "$root/scripts/setup.sh"
export PATH="$root/.venv/bin:$PATH" PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
unset PYTHONPATH || true
"$root/.venv/bin/python" -m pip install -q --no-build-isolation .
exec "$root/.venv/bin/python" demo/demo.py "$@"
