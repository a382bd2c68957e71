#!/usr/bin/env bash
# Builds the release library (build/release/libquillmere.so) after installing what is missing for
# it: no test, fuzz or benchmark tools.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh build
export CMAKE_BUILD_PARALLEL_LEVEL=$(nproc)
cmake -S . -B build/release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DQUILLMERE_TESTS=OFF >/dev/null
cmake --build build/release
echo "built $(readlink -f build/release/libquillmere.so)"
# Two clients syncing through a directory bucket on the application interface.
build/release/examples/application_sync
