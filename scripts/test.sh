#!/usr/bin/env bash
# The test command: sets up a fresh Debian 12 machine, builds everything with
# AddressSanitizer and UndefinedBehaviorSanitizer, runs the unit tests, runs
# each fuzz target for a bounded time, builds everything for the board's
# 32-bit big-endian target and runs its unit tests under qemu-user
# (scripts/cross.sh), and runs the system tests in the emulated appliance.
# Exits non-zero when anything fails.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

bash scripts/setup.sh || { echo "test: package set-up failed"; exit 1; }

cmake -S . -B build/test -G Ninja -DGW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null &&
  cmake --build build/test -j "$jobs" || { echo "test: build failed"; exit 1; }
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DGW_FUZZ=ON -DGW_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >/dev/null &&
  cmake --build build/fuzz -j "$jobs" || { echo "test: fuzz build failed"; exit 1; }

failed=0
(cd build/test && ctest --output-on-failure -j "$jobs") || failed=1

bash scripts/fuzz.sh build/fuzz "${GW_FUZZ_SECONDS:-20}" || failed=1

# The board's build and its unit tests under qemu-user (about 7 minutes on two
# cores from a fresh tree); the system tests compare its daemons with the host's.
GW_CROSS_DIR="$top/build/cross" bash scripts/cross.sh --test || { echo "test: board build or its unit tests failed"; failed=1; }
export GW_CROSS_BUILD_DIR="$top/build/cross"

export GW_BUILD_DIR="$top/build/test"
if compgen -G "tests/system/test_*.py" >/dev/null || compgen -G "emulator/tests/test_*.py" >/dev/null; then
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/system $(ls -d emulator/tests 2>/dev/null)
  rc=$?
  [ $rc -eq 0 ] || [ $rc -eq 5 ] || failed=1
fi

[ $failed -eq 0 ] && echo "test: all passed" || echo "test: FAILED"
exit $failed
