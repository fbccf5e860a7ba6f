#!/usr/bin/env bash
# Runs every fuzz target found in the build directory $1 for $2 seconds each,
# starting from its kept corpus tests/fuzz/corpus/<target> (crash inputs stay
# there as regression cases). A crash fails the run.
set -uo pipefail
build=$1 seconds=$2
top=$(cd "$(dirname "$0")/.." && pwd)
failed=0
for target in "$build"/tests/fuzz/*_fuzz; do
  [ -x "$target" ] || continue
  name=$(basename "$target")
  # Work files live in the build tree: some targets mount a private /tmp.
  work=$(mktemp -d "$(cd "$build" && pwd)/fuzzwork.XXXXXX")
  [ -d "$top/tests/fuzz/corpus/$name" ] && cp -r "$top/tests/fuzz/corpus/$name/." "$work/"
  echo "fuzz: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$work/" "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 40 "$work.log"; failed=1
  else
    grep -E '^Done|#[0-9]+.*DONE' "$work.log" | tail -n 1
  fi
  rm -rf "$work" "$work.log"
done
exit $failed
