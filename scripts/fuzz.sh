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
  target=$(cd "$(dirname "$target")" && pwd)/$name
  work=$(mktemp -d "$(cd "$build" && pwd)/fuzzwork.XXXXXX")
  [ -d "$top/tests/fuzz/corpus/$name" ] && cp -r "$top/tests/fuzz/corpus/$name/." "$work/"
  echo "fuzz: $name for ${seconds}s"
  # Run from inside the work directory with relative paths: a target that
  # covers /tmp or /var with a private tmpfs still reaches its corpus through
  # its working directory, wherever the tree lives.
  if ! (cd "$work" && "$target" -max_total_time="$seconds" -timeout=10 \
       -rss_limit_mb=2048 -artifact_prefix=./ .) >"$work.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -n 40 "$work.log"; failed=1
  else
    grep -E '^Done|#[0-9]+.*DONE' "$work.log" | tail -n 1
  fi
  rm -rf "$work" "$work.log"
done
exit $failed
