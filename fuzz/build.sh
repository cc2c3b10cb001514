#!/usr/bin/env bash
# Builds every fuzz target with libFuzzer, AddressSanitizer and UBSan into
# build-fuzz/ (or the folder given as the first argument):
#     bash fuzz/build.sh [build-dir]
# The targets land in <build-dir>/fuzz/fuzz_<name>; fuzz/run.sh runs them.
set -euo pipefail

cd "$(dirname "$0")/.."
dir=${1:-build-fuzz}
cxx=${ORMEX_FUZZ_CXX:-clang++-14}

cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$cxx" -DORMEX_SANITIZE=ON -DORMEX_FUZZ=ON >/dev/null
cmake --build "$dir" --target fuzz_all -j "$(nproc)"
