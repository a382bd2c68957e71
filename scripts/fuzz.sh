#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time from its committed seed corpus.
# Usage: scripts/fuzz.sh <fuzz build folder> [seconds per target]
# Each target runs for the whole time; as many run at once as there are cores (or
# QUILLMERE_FUZZ_JOBS). Any crash or sanitizer report ends the run with a failure. A target may
# carry extra libFuzzer flags in <name>.options beside its source (one or more per line; lines
# starting with # are notes).
set -euo pipefail
build=$1
seconds=${2:-${QUILLMERE_FUZZ_SECONDS:-20}}
parallel=${QUILLMERE_FUZZ_JOBS:-$(nproc)}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

shopt -s nullglob
sources=("$root"/native/*/fuzz/*_fuzz.cpp "$root"/native/*/*/fuzz/*_fuzz.cpp)
binaries=()
for source in "${sources[@]}"; do
  name=$(basename "$source" .cpp)
  binary=$(find "$build" -type f -name "$name" -perm -u+x | head -n 1)
  [[ -n "$binary" ]] || { echo "fuzz: $name was not built" >&2; exit 1; }
  binaries+=("$binary")
done

# The extra libFuzzer flags of a target, one per line.
target_options() {
  local file="${1%.cpp}.options"
  [[ -f "$file" ]] || return 0
  grep -v '^[[:space:]]*#' "$file" | tr -s ' \t' '\n\n' | grep -v '^$' || true
}

# Runs one target from a scratch copy of its seeds; the committed seeds stay untouched.
fuzz_one() {
  local source=$1 binary=$2 name seeds work options
  name=$(basename "$source" .cpp)
  seeds="$(dirname "$source")/corpus/${name%_fuzz}"
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  [[ -d "$seeds" ]] && cp -n "$seeds"/* "$work"/ 2>/dev/null || true
  mapfile -t options < <(target_options "$source")
  "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 \
    "${options[@]}" -artifact_prefix="$build/fuzz-artifacts-$name-" "$work"
}

declare -A running=()  # pid -> target name
status=0
reap_one() {
  local pid code=0 name
  wait -n -p pid || code=$?
  name=${running[$pid]}
  unset "running[$pid]"
  if ((code != 0)); then
    echo "fuzz: $name failed; its log follows" >&2
    tail -n 60 "$build/$name.log" >&2
    status=1
  fi
}

for i in "${!sources[@]}"; do
  ((${#running[@]} < parallel)) || reap_one
  name=$(basename "${sources[$i]}" .cpp)
  echo "fuzz: $name for ${seconds}s $(target_options "${sources[$i]}" | tr '\n' ' ')"
  # Everything the run says, including why it could not start, goes to its log.
  fuzz_one "${sources[$i]}" "${binaries[$i]}" >"$build/$name.log" 2>&1 &
  running[$!]=$name
done
while ((${#running[@]})); do reap_one; done
exit $status
