#!/usr/bin/env bash
# The main job: installs what the machine lacks, builds the release
# configuration when it is missing or stale, lays out the board's root file
# system and boots one emulated appliance at real time on the board
# build/boards/main.
#
#   bash scripts/run.sh [ARGS...]            in the foreground; Ctrl-C stops it
#   bash scripts/run.sh --detach [ARGS...]   in the background (console in
#                                            build/boards/main/console.log)
#   bash scripts/run.sh stop                 stops the appliance started either way
#
# Extra arguments go to emulator/appliance, e.g. --serial /dev/ttyUSB0 or
# --web-port 8081.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=build/release
board=build/boards/main

running() {
  # The launcher of the board, when one runs: its pid from run/state.json.
  local pid
  pid=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["launcher"])' \
    "$board/run/state.json" 2>/dev/null) || return 1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null
}

if [ "${1:-}" = "stop" ]; then
  if ! running; then
    echo "run: no appliance runs on $board"
    exit 0
  fi
  /usr/bin/python3 emulator/appliance stop --board "$board" || exit 1
  echo "run: the appliance on $board stopped"
  exit 0
fi

detach=0
if [ "${1:-}" = "--detach" ]; then
  detach=1
  shift
fi

if running; then
  echo "run: an appliance already runs on $board (stop it with: bash scripts/run.sh stop)" >&2
  exit 1
fi

bash scripts/setup.sh || { echo "run: package set-up failed" >&2; exit 1; }

mkdir -p "$build"
if [ ! -f "$build/build.ninja" ]; then
  echo "run: configuring the release build in $build"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_TESTS=OFF \
    >"$build/configure.log" 2>&1 || { echo "run: configuring the release build failed (see $build/configure.log)" >&2; exit 1; }
fi
# Ninja rebuilds whatever is stale and does nothing when all is up to date;
# its progress lines ("[12/140] ...") are shown as one counting line.
echo "run: building $build (the first build takes minutes; log in $build/build.log)"
cmake --build "$build" -j "$(nproc)" 2>&1 | tee "$build/build.log" |
  awk -v tty="$([ -t 1 ] && echo 1 || echo 0)" '
    /^\[[0-9]+\/[0-9]+\]/ { n++; if (tty) { printf "\rrun: %s", $1; fflush() } else if (n % 20 == 1) print "run: " $1 }
    END { if (tty && n) printf "\n"; print "run: build up to date" }'
[ "${PIPESTATUS[0]}" -eq 0 ] ||
  { echo "run: the release build failed (see $build/build.log)" >&2; exit 1; }

/usr/bin/python3 emulator/install.py --build "$build" --quiet || exit 1

start=(/usr/bin/python3 emulator/appliance --board "$board" --rootfs "$build/rootfs"
       --web-port "${GW_WEB_PORT:-8080}" --time-scale 1 --banner "$@")
echo "run: booting the appliance (board $board, time scale 1)"
if [ $detach -eq 0 ]; then
  echo "run: stop it with Ctrl-C (or bash scripts/run.sh stop from another terminal)"
  exec "${start[@]}"
fi

mkdir -p "$board"
console=$board/console.log
nohup setsid "${start[@]}" >"$console" 2>&1 </dev/null &
launcher=$!
# Wait for the boot (not for the modem: gwctl wait-ready does that).
for _ in $(seq 1 600); do
  grep -q "^appliance: booted" "$console" 2>/dev/null && break
  kill -0 "$launcher" 2>/dev/null || { cat "$console" >&2; echo "run: the appliance did not start" >&2; exit 1; }
  sleep 0.1
done
cat "$console"
echo "run: the appliance runs in the background (pid $launcher; console: $console)"
echo "run: stop it with: bash scripts/run.sh stop"
