#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the checking configuration
# (AddressSanitizer + UndefinedBehaviorSanitizer) and the fuzz targets (clang 19, libFuzzer),
# runs every fuzz target for a bounded time from its seeds, then every test through CTest.
# A second run reuses the build folders.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)
# Sanitized links are memory-hungry; two per core is plenty.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

cmake -S . -B build/check -G Ninja -Wno-dev \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
  -DQUILLMERE_SANITIZE=address >/dev/null
cmake --build build/check

cmake -S . -B build/fuzz -G Ninja -Wno-dev \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_FUZZ=ON -DQUILLMERE_TESTS=OFF >/dev/null
cmake --build build/fuzz

# ThreadSanitizer builds only the concurrency stress programs (see cmake/Targets.cmake).
cmake -S . -B build/tsan -G Ninja -Wno-dev \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLMERE_SANITIZE=thread >/dev/null
cmake --build build/tsan

bash scripts/fuzz.sh build/fuzz "${QUILLMERE_FUZZ_SECONDS:-15}"

TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan --no-tests=ignore

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/check --output-on-failure -j "$jobs"
