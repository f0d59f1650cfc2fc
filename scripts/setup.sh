#!/usr/bin/env bash
# Prepare the development environment; safe to run again, and quick when all is there.
#   1. find a working CPython 3.13 (python3.13 on PATH, else a pyenv install of 3.13);
#   2. make .venv from it if missing;
#   3. install pyproject.toml's `dev` dependency group and its build requirements
#      into .venv (skipped when already satisfied);
#   4. install a C++ compiler, Eigen 3 and GoogleTest from Debian only if CMake
#      cannot find them.
# Set MORVANE_PYTHON=/path/to/python3.13 to choose the interpreter yourself.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
venv="$root/.venv"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1 DEBIAN_FRONTEND=noninteractive

say() { printf '[setup] %s\n' "$*"; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

is_py313() {  # usable CPython 3.13 with venv support
  [ -n "$1" ] && "$1" -c 'import sys, venv, ensurepip; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1
}

find_python() {
  local c pyenv_root
  pyenv_root=$(pyenv root 2>/dev/null || true)
  local candidates=("${MORVANE_PYTHON:-}" python3.13)
  for d in "$pyenv_root" /root/.pyenv "$HOME/.pyenv"; do
    [ -n "$d" ] || continue
    # newest 3.13.x first
    while IFS= read -r c; do candidates+=("$c"); done < <(
      ls -d "$d"/versions/3.13*/bin/python3.13 2>/dev/null | sort -rV)
  done
  candidates+=(/usr/local/bin/python3.13 /usr/bin/python3.13)
  for c in "${candidates[@]}"; do
    if is_py313 "$c"; then
      command -v "$c" 2>/dev/null || echo "$c"
      return 0
    fi
  done
  return 1
}

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"
  elif command -v sudo >/dev/null; then sudo -n "$@"
  else die "need root to run: $*"; fi
}

apt_updated=0
apt_install() {
  command -v apt-get >/dev/null || die "cannot find apt-get to install: $*"
  if [ "$apt_updated" = 0 ]; then
    say "apt-get update"
    as_root apt-get update -qq
    apt_updated=1
  fi
  say "apt-get install -y $*"
  as_root apt-get install -y -qq --no-install-recommends "$@"
}

# --- 1, 2: interpreter and virtual environment
if is_py313 "$venv/bin/python"; then
  say "using $venv ($("$venv/bin/python" -V 2>&1))"
else
  py=$(find_python) || die "no working Python 3.13 found (tried python3.13 and pyenv's versions/3.13*); set MORVANE_PYTHON"
  if [ -e "$venv" ]; then
    say "$venv is not a working Python 3.13 environment: recreating it"
    rm -rf "$venv"
  fi
  say "creating $venv from $py ($("$py" -V 2>&1))"
  "$py" -m venv "$venv"
fi
vpy="$venv/bin/python"
export PATH="$venv/bin:$PATH"

# --- 3: Python packages: pyproject.toml's `dev` dependency group and build requirements
mapfile -t reqs < <("$vpy" - "$root/pyproject.toml" <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
groups = project["dependency-groups"]

def group(name):  # the requirements of a dependency group, its included groups resolved
    for item in groups[name]:
        yield from group(item["include-group"]) if isinstance(item, dict) else [item]

print("\n".join([*group("dev"), *project["build-system"]["requires"]]))
PY
)
[ ${#reqs[@]} -gt 0 ] || die "pyproject.toml lists no development requirements"
stamp="$venv/.morvane-requirements"
want=$(printf '%s\n' "${reqs[@]}" | sha256sum | cut -d' ' -f1)
have_all() {  # every requirement's module importable (the distribution name, - as _)
  "$vpy" - "${reqs[@]}" <<'PY'
import importlib.util, re, sys
mods = [re.split(r"[\s<>=!~;\[]", r, maxsplit=1)[0].replace("-", "_").lower() for r in sys.argv[1:]]
sys.exit(any(importlib.util.find_spec(m) is None for m in mods))
PY
}
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && have_all; then
  say "Python packages already installed"
else
  say "installing Python packages of pyproject.toml (${reqs[*]})"
  "$vpy" -m pip install -q "${reqs[@]}"
  echo "$want" >"$stamp"
fi

# --- 4: C++ toolchain and libraries from Debian, only where CMake cannot find them
if ! command -v c++ >/dev/null && ! command -v g++ >/dev/null; then
  apt_install g++
fi

probe() {  # prints "Eigen3=<found> GTest=<found>"
  local dir
  dir=$(mktemp -d)
  cat >"$dir/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.18)
project(morvane_probe LANGUAGES CXX)
find_package(Eigen3 3.3 QUIET NO_MODULE)
find_package(GTest QUIET)
set(e no)
set(g no)
if(Eigen3_FOUND)
  set(e yes)
endif()
if(GTest_FOUND)
  set(g yes)
endif()
message(STATUS "morvane-probe Eigen3=${e} GTest=${g}")
CMAKE
  "$venv/bin/cmake" -S "$dir" -B "$dir/build" -G Ninja >"$dir/log" 2>&1 || { cat "$dir/log" >&2; rm -rf "$dir"; die "CMake probe failed"; }
  sed -n 's/.*morvane-probe //p' "$dir/log"
  rm -rf "$dir"
}
found=$(probe)
missing=()
[[ "$found" == *"Eigen3=yes"* ]] || missing+=(libeigen3-dev)
[[ "$found" == *"GTest=yes"* ]] || missing+=(libgtest-dev)
if [ ${#missing[@]} -gt 0 ]; then
  say "CMake cannot find: ${missing[*]}"
  apt_install "${missing[@]}"
  found=$(probe)
  [[ "$found" == *"Eigen3=yes"* ]] || die "Eigen3 still not found by CMake after installing libeigen3-dev"
  [[ "$found" == *"GTest=yes"* ]] || die "GoogleTest still not found by CMake after installing libgtest-dev"
fi
say "CMake finds Eigen3 and GoogleTest"
say "ready"
