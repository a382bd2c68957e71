#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time from its committed seed corpus.
# Usage: scripts/fuzz.sh <fuzz build folder> [seconds per target]
# Any crash or sanitizer report ends the run with a failure. A target may carry extra libFuzzer
# flags in <name>.options beside its source (one or more per line; lines starting with # are notes).
set -euo pipefail
build=$1
seconds=${2:-${QUILLMERE_FUZZ_SECONDS:-20}}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

shopt -s nullglob
status=0
for source in "$root"/native/*/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" .cpp)
  binary=$(find "$build" -type f -name "$name" -perm -u+x | head -n 1)
  [[ -n "$binary" ]] || { echo "fuzz: $name was not built" >&2; exit 1; }
  seeds="$(dirname "$source")/corpus/${name%_fuzz}"
  # The committed seeds stay untouched; what the run finds goes to a scratch corpus.
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  [[ -d "$seeds" ]] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  options=()
  if [[ -f "${source%.cpp}.options" ]]; then
    read -ra options < <(grep -v '^[[:space:]]*#' "${source%.cpp}.options" | tr '\n' ' ')
  fi
  echo "fuzz: $name for ${seconds}s ${options[*]}"
  if ! "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
       "${options[@]}" -artifact_prefix="$build/fuzz-artifacts-$name-" "$work" \
       >"$build/$name.log" 2>&1; then
    echo "fuzz: $name failed; its log follows" >&2
    tail -n 60 "$build/$name.log" >&2
    status=1
  fi
done
exit $status
