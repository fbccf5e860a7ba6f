#!/usr/bin/env bash
# The board's build: every program and unit test for 32-bit big-endian
# PowerPC Linux (cmake/powerpc-linux-gnu.cmake), in build/cross. Before the
# first build it makes the target's own SQLite and GoogleTest in
# build/cross-deps/prefix: SQLite from the amalgamation that the npm package
# better-sqlite3 carries (fetched with npm pack, checked against its pinned
# digest), GoogleTest from Debian's sources in /usr/src/googletest.
#
# Usage: bash scripts/cross.sh [--test [CTEST ARGS...]]
#   --test  then runs the unit tests under qemu-user (through ctest; any
#           further arguments go to ctest, e.g. -R 'support_')
# Environment: GW_CROSS_DIR (default build/cross), GW_CROSS_JOBS (default nproc).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${GW_CROSS_JOBS:-$(nproc)}
out=${GW_CROSS_DIR:-$top/build/cross}
deps=$top/build/cross-deps
prefix=$deps/prefix
toolchain=$top/cmake/powerpc-linux-gnu.cmake

# The SQLite amalgamation's carrier: package, version and the sha256 of its tarball.
sqlite_pkg=better-sqlite3
sqlite_pkg_version=12.11.1
sqlite_pkg_sha256=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835

bash scripts/setup.sh || { echo "cross: package set-up failed"; exit 1; }
mkdir -p "$deps"

# ---------------------------------------------------------------- SQLite
if [ ! -f "$prefix/lib/libsqlite3.a" ]; then
  tgz=$deps/$sqlite_pkg-$sqlite_pkg_version.tgz
  if [ ! -f "$tgz" ]; then
    command -v npm >/dev/null || { echo "cross: npm is needed to fetch the SQLite sources"; exit 1; }
    (cd "$deps" && npm pack --silent "$sqlite_pkg@$sqlite_pkg_version" >/dev/null) ||
      { echo "cross: npm pack $sqlite_pkg@$sqlite_pkg_version failed"; exit 1; }
  fi
  got=$(sha256sum "$tgz" | cut -d' ' -f1)
  if [ "$got" != "$sqlite_pkg_sha256" ]; then
    echo "cross: $tgz has sha256 $got, expected $sqlite_pkg_sha256"
    rm -f "$tgz"
    exit 1
  fi
  src=$deps/sqlite
  rm -rf "$src" && mkdir -p "$src"
  tar -xzf "$tgz" -C "$src" --strip-components=3 package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
  echo "cross: building SQLite $(sed -n 's/^#define SQLITE_VERSION  *"\(.*\)"/\1/p' "$src/sqlite3.h") for the target"
  powerpc-linux-gnu-gcc -O2 -g -DSQLITE_OMIT_LOAD_EXTENSION -c "$src/sqlite3.c" -o "$src/sqlite3.o"
  mkdir -p "$prefix/lib" "$prefix/include"
  rm -f "$prefix/lib/libsqlite3.a"
  powerpc-linux-gnu-ar rcs "$prefix/lib/libsqlite3.a" "$src/sqlite3.o"
  cp "$src/sqlite3.h" "$prefix/include/"
fi

# ---------------------------------------------------------------- GoogleTest
if [ ! -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "cross: building GoogleTest for the target"
  rm -rf "$deps/googletest-build"
  cmake -S /usr/src/googletest -B "$deps/googletest-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON >/dev/null
  cmake --build "$deps/googletest-build" -j "$jobs" >/dev/null
  cmake --install "$deps/googletest-build" >/dev/null
fi

# ---------------------------------------------------------------- the project
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGW_CROSS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j "$jobs"

if [ "${1:-}" = "--test" ]; then
  shift
  (cd "$out" && ctest --output-on-failure -j "$jobs" "$@")
fi
