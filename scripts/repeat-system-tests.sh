#!/usr/bin/env bash
# Runs the whole system-test suite (tests/system and emulator/tests) N times
# in a row against the sanitizer build, to show that it passes every time.
# It stops at the first failing run and keeps that run's log; the logs of
# runs that passed are removed. With -j K, K copies run at the same time
# (each N times), which flushes out faults that only show under load; the
# first failure in any copy stops them all.
#
# Usage: bash scripts/repeat-system-tests.sh [-j K] N [PYTEST ARGS...]
#   e.g. bash scripts/repeat-system-tests.sh 20
#        bash scripts/repeat-system-tests.sh -j 3 5 -x
# The build in $GW_BUILD_DIR (default build/test) and the board's build
# (build/cross, which the board-build tests need; scripts/cross.sh) are
# brought up to date first (configure the first once with the cmake line of
# scripts/test.sh), unless GW_SKIP_BUILD=1 says to take them as they are. Logs go to
# build/repeat/<date>/copyC-runR.log; the last line says what happened.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

copies=1
if [ "${1:-}" = "-j" ]; then
  copies=${2:-}
  shift 2 || true
fi
runs=${1:-}
shift || true
case "$copies$runs" in
  ''|*[!0-9]*) echo "usage: bash scripts/repeat-system-tests.sh [-j K] N [PYTEST ARGS...]" >&2; exit 2 ;;
esac
[ "$runs" -ge 1 ] && [ "$copies" -ge 1 ] ||
  { echo "repeat: N and K are at least 1" >&2; exit 2; }

export GW_BUILD_DIR=${GW_BUILD_DIR:-$top/build/test}
if [ "${GW_SKIP_BUILD:-0}" != 1 ]; then
  [ -f "$GW_BUILD_DIR/build.ninja" ] ||
    { echo "repeat: no build in $GW_BUILD_DIR (configure it with the cmake line of scripts/test.sh)" >&2; exit 1; }
  cmake --build "$GW_BUILD_DIR" -j "$(nproc)" >/dev/null ||
    { echo "repeat: the build in $GW_BUILD_DIR failed" >&2; exit 1; }
  GW_CROSS_DIR="$top/build/cross" bash scripts/cross.sh >/dev/null ||
    { echo "repeat: the board's build (bash scripts/cross.sh) failed" >&2; exit 1; }
fi

logs=$top/build/repeat/$(date -u +%Y%m%d-%H%M%S)-$$
mkdir -p "$logs"
stopfile=$logs/failed
suites="tests/system $(ls -d emulator/tests 2>/dev/null)"

# One copy: its runs one after the other; the first failure is noted in
# the stop file (which also ends the other copies before their next run).
copy() {
  local c=$1 r log rc
  shift
  for r in $(seq 1 "$runs"); do
    [ -e "$stopfile" ] && return 0
    log=$logs/copy$c-run$r.log
    /usr/bin/python3 -m pytest -q -p no:cacheprovider $suites "$@" >"$log" 2>&1
    rc=$?
    if [ $rc -ne 0 ]; then
      echo "$log" >>"$stopfile"
      echo "repeat: copy $c run $r FAILED (exit $rc): $(tail -n 1 "$log")"
      return 1
    fi
    echo "repeat: copy $c run $r/$runs passed: $(tail -n 1 "$log")"
    rm -f "$log"
  done
}

pids=()
for c in $(seq 1 "$copies"); do
  copy "$c" "$@" &
  pids+=($!)
done
failed=0
for p in "${pids[@]}"; do
  wait "$p" || failed=1
done

if [ $failed -ne 0 ]; then
  echo "repeat: FAILED; kept log(s): $(tr '\n' ' ' <"$stopfile")"
  exit 1
fi
rmdir "$logs" 2>/dev/null
echo "repeat: all $((copies * runs)) runs passed ($copies cop$([ "$copies" -eq 1 ] && echo y || echo ies) x $runs)"
