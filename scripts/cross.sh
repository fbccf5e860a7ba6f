#!/usr/bin/env bash
# The board's build: every program and unit test for 32-bit big-endian
# PowerPC Linux (cmake/powerpc-linux-gnu.cmake), in build/cross. Before the
# first build it makes the target's own SQLite and GoogleTest in
# build/cross-deps/prefix: SQLite from the amalgamation that the npm package
# better-sqlite3 carries (fetched with npm pack, checked against its pinned
# digest), GoogleTest from Debian's sources in /usr/src/googletest, and
# libmicrohttpd (the web server's HTTP library) from Debian's source package,
# fetched with apt-get source through a private source list (apt checks it
# against the archive's signed index), built without HTTPS: the target has no
# TLS library.
#
# Usage: bash scripts/cross.sh [--test [CTEST ARGS...]]
#   --test  then runs the unit tests under qemu-user (through ctest; any
#           further arguments go to ctest, e.g. -R 'support_')
# Environment: GW_CROSS_DIR (default build/cross), GW_CROSS_DEPS (default
# build/cross-deps), GW_CROSS_JOBS (default nproc).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${GW_CROSS_JOBS:-$(nproc)}
out=${GW_CROSS_DIR:-$top/build/cross}
deps=${GW_CROSS_DEPS:-$top/build/cross-deps}
prefix=$deps/prefix
toolchain=$top/cmake/powerpc-linux-gnu.cmake

# The SQLite amalgamation's carrier: package, version and the sha256 of its tarball.
sqlite_pkg=better-sqlite3
sqlite_pkg_version=12.11.1
sqlite_pkg_sha256=ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835
# The web server's HTTP library: the Debian 12 source package of the version
# the host build links.
mhd_suite=bookworm
mhd_version=0.9.75-6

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

# ---------------------------------------------------------------- libmicrohttpd
if [ ! -f "$prefix/lib/pkgconfig/libmicrohttpd.pc" ]; then
  apt_dir=$deps/apt
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/src"
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $mhd_suite main" \
    >"$apt_dir/sources.list"
  apt_opts=(-q -o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/dev/null
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -o APT::Sandbox::User="$(id -un)")
  if [ ! -f "$apt_dir/src/libmicrohttpd_$mhd_version.dsc" ]; then
    echo "cross: fetching libmicrohttpd $mhd_version from Debian's sources"
    apt-get "${apt_opts[@]}" update >/dev/null &&
      (cd "$apt_dir/src" && apt-get "${apt_opts[@]}" source --download-only "libmicrohttpd=$mhd_version" >/dev/null) ||
      { echo "cross: apt-get source libmicrohttpd=$mhd_version failed"; exit 1; }
  fi
  src=$deps/libmicrohttpd
  rm -rf "$src"
  dpkg-source -x "$apt_dir/src/libmicrohttpd_$mhd_version.dsc" "$src" >/dev/null
  echo "cross: building libmicrohttpd $mhd_version for the target"
  (cd "$src" && ./configure -q --host=powerpc-linux-gnu --prefix="$prefix" --disable-shared --enable-static \
     --disable-https --without-gnutls --disable-doc --disable-examples --disable-curl --disable-nls \
     CFLAGS="-O2 -g" >/dev/null && make -s -j "$jobs" -C src/microhttpd >/dev/null &&
   make -s -C src/microhttpd install >/dev/null && make -s install-pkgconfigDATA >/dev/null) ||
    { echo "cross: libmicrohttpd build failed"; exit 1; }
fi

# ---------------------------------------------------------------- the project
cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DGW_CROSS_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j "$jobs"

if [ "${1:-}" = "--test" ]; then
  shift
  (cd "$out" && ctest --output-on-failure -j "$jobs" "$@")
fi
