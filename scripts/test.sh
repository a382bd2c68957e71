#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the checking configuration
# (AddressSanitizer + UndefinedBehaviorSanitizer), the fuzz targets (clang 19, libFuzzer) and the
# ThreadSanitizer configuration, runs every fuzz target for a bounded time from its seeds, then the
# tests that start threads under ThreadSanitizer (aside from the crash tests and the tests on the
# real DuckDB library, which it cannot see into; a stand-in built with it runs the analytical scan
# there) and every test under the checking configuration. The engine compiles in batches
# (QUILLMERE_UNITY_BUILD).
# A second run reuses the build folders. It ends with the wall and CPU time of each stage.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# Each stage's wall time and CPU time (user + system of everything it ran) are printed when the
# run ends, pass or fail; the CPU time predicts a run on a machine with fewer cores.
stage_lines=()
stage_name=""
run_wall_start=$(date +%s%N)
clock_ticks=$(getconf CLK_TCK)
children_cpu_centiseconds() {  # user + system time of this shell's finished children
  local stat fields
  stat=$(</proc/$$/stat)
  read -ra fields <<<"${stat##*) }"
  echo $(((fields[13] + fields[14]) * 100 / clock_ticks))
}
stage_begin() {
  stage_name=$1
  stage_wall_start=$(date +%s%N)
  stage_cpu_start=$(children_cpu_centiseconds)
}
stage_line() {  # name, wall start (ns), cpu start (cs), note
  local wall=$((($(date +%s%N) - $2) / 10000000)) cpu=$(($(children_cpu_centiseconds) - $3))
  printf '%-14s %7d.%02ds %7d.%02ds %s' "$1" $((wall / 100)) $((wall % 100)) \
    $((cpu / 100)) $((cpu % 100)) "$4"
}
stage_end() {
  [[ -n "$stage_name" ]] || return 0
  stage_lines+=("$(stage_line "$stage_name" "$stage_wall_start" "$stage_cpu_start" "${1:-}")")
  stage_name=""
}
print_stage_times() {
  stage_end "(failed)"
  ((${#stage_lines[@]})) || return 0
  printf '\n%-14s %11s %11s\n' "stage" "wall" "cpu"
  printf '%s\n' "${stage_lines[@]}" "$(stage_line total "$run_wall_start" 0 "")"
}
trap print_stage_times EXIT

stage_begin setup
bash scripts/setup.sh test
stage_end

jobs=$(nproc)
# Sanitized links are memory-hungry; two per core is plenty.
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

# ccache (installed by the set-up) keeps its cache outside the clone, so a later run on the same
# machine reuses it, from whichever folder the clone is in (paths under the clone are hashed as
# relative ones). Within one run it already pays: the three configurations compile the pinned C
# libraries with the same flags from different build folders, hence the folder is left out of the
# hash. Depend mode hashes the dependency list the compiler writes anyway, so a miss (every compile of
# a cold run) costs no extra preprocessor pass.
launcher=()
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR=${CCACHE_DIR:-${XDG_CACHE_HOME:-${HOME:-/root}/.cache}/quillmere-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$root}
  export CCACHE_NOHASHDIR=true
  export CCACHE_DEPEND=true
  # The test files share a precompiled header, which ccache accepts only with these.
  export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# Every configuration links with lld, faster than the default linker on the large sanitized test
# programs, and compiles the engine in batches of modules, which costs far less than module by
# module. Stack traces need line tables only, so no configuration pays for full debug information.
build_options=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
               -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld -DQUILLMERE_UNITY_BUILD=ON)

# AddressSanitizer + UndefinedBehaviorSanitizer over all tests. -Og keeps what the sanitizers need
# (UBSan's object-size check among them) at the compile cost of -O0; the ThreadSanitizer and fuzz
# configurations check the optimised code.
stage_begin "build check"
cmake -S . -B build/check -G Ninja -Wno-dev "${launcher[@]}" "${build_options[@]}" \
  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-Og -g1" -DCMAKE_C_FLAGS_DEBUG="-Og -g1" \
  -DQUILLMERE_SANITIZE=address >/dev/null
cmake --build build/check
stage_end

# The fuzz targets (clang 19, libFuzzer) and only the runtime modules they include. The pinned C
# libraries keep the system C compiler, as in the other configurations (they are not instrumented).
stage_begin "build fuzz"
cmake -S . -B build/fuzz -G Ninja -Wno-dev "${launcher[@]}" "${build_options[@]}" \
  -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DQUILLMERE_FUZZ=ON -DQUILLMERE_TESTS=OFF \
  -DQUILLMERE_NEEDED_MODULES_ONLY=ON >/dev/null
cmake --build build/fuzz
stage_end

# ThreadSanitizer builds the tests that start threads, but those on the real DuckDB library, and
# only the runtime modules they include (see cmake/Targets.cmake).
stage_begin "build tsan"
cmake -S . -B build/tsan -G Ninja -Wno-dev "${launcher[@]}" "${build_options[@]}" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" -DQUILLMERE_SANITIZE=thread \
  -DQUILLMERE_NEEDED_MODULES_ONLY=ON >/dev/null
cmake --build build/tsan
stage_end

# Each target fuzzes for its full time; as many run at once as there are cores.
stage_begin fuzzing
bash scripts/fuzz.sh build/fuzz "${QUILLMERE_FUZZ_SECONDS:-15}"
stage_end

export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
stage_begin "tests tsan"
ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan --no-tests=error
stage_end

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
stage_begin "tests check"
ctest --test-dir build/check --output-on-failure -j "$jobs"
stage_end
