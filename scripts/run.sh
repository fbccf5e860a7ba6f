#!/usr/bin/env bash
# The main job: installs what the machine lacks, builds the release
# configuration when it is missing or stale, lays out the board's root file
# system and boots one emulated appliance at real time in the foreground
# (Ctrl-C stops it). Extra arguments go to emulator/appliance, e.g.
# --serial /dev/ttyUSB0 or --web-port 8081.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=build/release

bash scripts/setup.sh || { echo "run: package set-up failed" >&2; exit 1; }

mkdir -p "$build"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_TESTS=OFF \
    >"$build/configure.log" 2>&1 || { echo "run: configuring the release build failed (see $build/configure.log)" >&2; exit 1; }
fi
# Ninja rebuilds whatever is stale and does nothing when all is up to date.
cmake --build "$build" -j "$(nproc)" >"$build/build.log" 2>&1 ||
  { echo "run: the release build failed (see $build/build.log)" >&2; exit 1; }

/usr/bin/python3 emulator/install.py --build "$build" --quiet || exit 1

cat <<'USAGE'
run: booting the appliance (board build/boards/main). Once it says "ready", from another terminal:
  emulator/gwctl wait-ready                          # the modem is set up (a minute at most)
  emulator/gwctl send -n +4917012345678 "Hello"      # a message through gatewayd and the modem
  emulator/gwctl journal                             # what the simulated network received
  emulator/gwctl outbox                              # the sent message in the outbox
  emulator/gwctl deliver +4917099999999 "Hi there"   # a message from the network
  emulator/gwctl inbox                               # ... in the inbox
  emulator/gwctl --help                              # address book, groups, jobs, statistics, logs
USAGE
exec /usr/bin/python3 emulator/appliance --board build/boards/main --rootfs "$build/rootfs" \
  --web-port "${GW_WEB_PORT:-8080}" --time-scale 1 --banner "$@"
