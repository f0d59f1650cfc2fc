#!/usr/bin/env bash
# Set up, build everything and run every test:
#   1. scripts/setup.sh (Python 3.13 .venv, PyPI packages, Eigen 3 and GoogleTest),
#      then ruff check of the Python code (the rules in pyproject.toml);
#   2. pip install --no-build-isolation . (Release, incremental through build/wheel);
#   3. a sanitizer build (-fsanitize=address,undefined, C++ tests on) in build/asan;
#      both builds with warnings as errors (MORVANE_WERROR);
#   4. ctest in build/asan (the C++ core tests under the sanitizers);
#   5. pytest tests/python against the installed Release modules;
#   6. pytest tests/python against build/asan (libasan preloaded into CPython).
# Any failing step fails the script; the test steps all run, then a summary is printed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
t0=$SECONDS
jobs=$(nproc 2>/dev/null || echo 2)
asan_dir="$root/build/asan"
logs="$root/build/test-logs"

summary=()
failed=0
note() { printf '\n==> %s\n' "$*"; }
record() {  # record NAME RC SECONDS [DETAIL]
  local status=ok
  [ "$2" = 0 ] || { status="FAILED (exit $2)"; failed=1; }
  summary+=("$(printf '%-34s %-16s %5ss  %s' "$1" "$status" "$3" "${4:-}")")
}
print_summary() {
  printf '\n==================== summary ====================\n'
  printf '%s\n' "${summary[@]}"
  printf 'total: %ss\n' "$((SECONDS - t0))"
}
fatal() {  # a build step failed: nothing after it can run
  record "$1" "$2" "$3"
  print_summary
  printf 'FAILED: %s\n' "$1" >&2
  exit 1
}

# --- 1. environment
note "setup"
s=$SECONDS
rc=0; bash "$root/scripts/setup.sh" || rc=$?
[ $rc = 0 ] || fatal setup $rc $((SECONDS - s))
record setup 0 $((SECONDS - s))
vpy="$root/.venv/bin/python"
export PATH="$root/.venv/bin:$PATH"
export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_NO_INPUT=1
unset PYTHONPATH LD_PRELOAD ASAN_OPTIONS UBSAN_OPTIONS || true
mkdir -p "$logs"
rm -f "$logs"/*.log

note "ruff check"
s=$SECONDS
rc=0
"$root/.venv/bin/ruff" check --no-cache "$root" 2>&1 | tee "$logs/ruff.log" || rc=$?
record "ruff check" $rc $((SECONDS - s)) "$(tail -n 1 "$logs/ruff.log")"

# The extension modules this tree builds; each must import from the build tested.
modules=(_bvh _dravel _pindrel)

# --- 2. Release build, installed into .venv
note "pip install --no-build-isolation . (Release, build/wheel)"
s=$SECONDS
rc=0; "$vpy" -m pip install --no-build-isolation -C cmake.define.MORVANE_WERROR=ON . || rc=$?
[ $rc = 0 ] || fatal "release build + install" $rc $((SECONDS - s))
record "release build + install" 0 $((SECONDS - s)) "${modules[*]}"

# --- 3. sanitizer build
note "sanitizer build (build/asan)"
s=$SECONDS
rc=0
# -g1: line tables only, enough for file:line in every sanitizer report, at a
# quarter of the compile time of full debug information on these templates.
cmake -S "$root" -B "$asan_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" \
  -DMORVANE_SANITIZE=ON -DMORVANE_CPP_TESTS=ON -DMORVANE_WERROR=ON \
  -DPython_EXECUTABLE="$vpy" \
  -Dpybind11_DIR="$("$vpy" -m pybind11 --cmakedir)" || rc=$?
[ $rc = 0 ] || fatal "sanitizer configure" $rc $((SECONDS - s))
cmake --build "$asan_dir" -j "$jobs" || rc=$?
[ $rc = 0 ] || fatal "sanitizer build" $rc $((SECONDS - s))
record "sanitizer build" 0 $((SECONDS - s)) "RelWithDebInfo -O1 -g1, asserts on"

# pytest's closing line ("12 passed in 1.2s"), for the summary.
last_line() { [ -f "$1" ] || return 0; grep -E '^(=+ )?[0-9]+ (passed|failed|error|skipped)|no tests ran|tests? (passed|failed)' "$1" | tail -n 1 | sed -E 's/^=+ //; s/ =+$//' || true; }
pytest_detail() {  # pytest_detail RC LOG
  local line
  line=$(last_line "$2")
  if [ "$1" = 5 ]; then echo "no tests collected"
  elif [ -n "$line" ]; then echo "$line"
  elif [ "$1" != 0 ]; then echo "no closing line: crashed? see the output above"
  fi
}

# --- 4. C++ tests under the sanitizers
note "ctest (C++ core tests, address + undefined sanitizers)"
s=$SECONDS
rc=0
ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$asan_dir" --output-on-failure --no-tests=error -j "$jobs" 2>&1 | tee "$logs/ctest.log" || rc=$?
record "ctest (asan+ubsan)" $rc $((SECONDS - s)) "$(grep -E 'tests passed' "$logs/ctest.log" | tail -n 1 || true)"

# Checks that every module is imported from the expected folder.
check_imports() {  # check_imports FOLDER_KIND FOLDER
  "$vpy" - "$1" "$2" "${modules[@]}" <<'PY'
import importlib, pathlib, sys
kind, folder, names = sys.argv[1], pathlib.Path(sys.argv[2]).resolve(), sys.argv[3:]
for name in names:
    path = pathlib.Path(importlib.import_module(name).__file__).resolve()
    print(f"{name}.__file__ = {path}")
    inside = path.parent == folder if kind == "exact" else folder in path.parents
    if not inside:
        sys.exit(f"{name} was imported from {path}, expected it under {folder}")
PY
}

# --- 5. Python tests against the installed Release modules
note "pytest tests/python (installed Release modules)"
s=$SECONDS
rc=0
site=$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')
check_imports under "$site" || rc=$?
if [ $rc = 0 ]; then
  "$root/.venv/bin/pytest" tests/python 2>&1 | tee "$logs/pytest-release.log" || rc=$?
fi
record "pytest (Release, installed)" $rc $((SECONDS - s)) "$(pytest_detail $rc "$logs/pytest-release.log")"

# --- 6. Python tests against the sanitizer build
note "pytest tests/python (build/asan, libasan preloaded)"
s=$SECONDS
rc=0
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$asan_dir/CMakeCache.txt")
libasan=$(readlink -f "$("${cxx:-g++}" -print-file-name=libasan.so)")
# libstdc++ is preloaded too: the interpreter is not a C++ program, and without it
# the sanitizer cannot find the real __cxa_throw and aborts at the first C++ throw.
libstdcxx=$(readlink -f "$("${cxx:-g++}" -print-file-name=libstdc++.so)")
if [ ! -f "$libasan" ] || [ ! -f "$libstdcxx" ]; then
  echo "cannot find libasan.so or libstdc++.so of ${cxx:-g++}" >&2
  rc=1
else
  echo "LD_PRELOAD=$libasan:$libstdcxx"
  export LD_PRELOAD="$libasan:$libstdcxx" PYTHONPATH="$asan_dir" PYTHONMALLOC=malloc
  # CPython and NumPy keep memory alive to the end by design: no leak report.
  export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:halt_on_error=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  check_imports exact "$asan_dir" || rc=$?
  if [ $rc = 0 ]; then
    # --capture=sys: a sanitizer report, written to fd 2 by the runtime, reaches the log
    # even when it ends the interpreter.
    "$root/.venv/bin/pytest" --capture=sys tests/python 2>&1 | tee "$logs/pytest-asan.log" || rc=$?
  fi
  unset LD_PRELOAD PYTHONPATH PYTHONMALLOC ASAN_OPTIONS UBSAN_OPTIONS
fi
record "pytest (asan+ubsan, build/asan)" $rc $((SECONDS - s)) "$(pytest_detail $rc "$logs/pytest-asan.log")"

print_summary
if [ $failed != 0 ]; then
  echo "FAILED" >&2
  exit 1
fi
echo "all steps passed"
