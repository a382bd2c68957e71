#!/usr/bin/env bash
# The set-up of each command installs what that command uses and nothing of the others': the
# release build none of the test, fuzz or benchmark tools (clang 19 with LLVM alone is about
# 400 MB), the test and benchmark commands what they add to it. Reads the lists only (--list).
set -euo pipefail
setup="$(dirname "${BASH_SOURCE[0]}")/../setup.sh"
failures=0

release="g++ cmake ninja-build pkg-config ca-certificates libssl-dev zlib1g-dev libfmt-dev"
testing="clang-19 libclang-rt-19-dev libgtest-dev libgmock-dev lld ccache"
benchmarks="libbenchmark-dev"
# arguments | packages that must be listed | packages that must not be
cases=(
  "build|$release|$testing $benchmarks"
  "test|$release $testing|$benchmarks"
  "bench|$release $benchmarks|$testing"
  "build test|$release $testing|$benchmarks"
  "|$release $testing $benchmarks|"
)
for case in "${cases[@]}"; do
  IFS='|' read -r arguments wanted unwanted <<<"$case"
  # shellcheck disable=SC2086 # the arguments are words
  listed=$(bash "$setup" --list $arguments)
  for package in $wanted; do
    grep -qx -- "$package" <<<"$listed" ||
      { echo "setup.sh ${arguments:-(all)} does not install $package"; failures=$((failures + 1)); }
  done
  for package in $unwanted; do
    ! grep -qx -- "$package" <<<"$listed" ||
      { echo "setup.sh ${arguments:-(all)} installs $package"; failures=$((failures + 1)); }
  done
done

if bash "$setup" --list release >/dev/null 2>&1; then
  echo "setup.sh accepts the unknown command 'release'"
  failures=$((failures + 1))
fi
echo "setup commands: $failures failed"
((failures == 0))
