#!/usr/bin/env bash
# Runs the soak test (bench_soak) in a sanitizer build, so that any report
# fails it as well as a wrong byte or heap growth:
#     bash bench/soak.sh [-t] [seconds] [clients]
# Defaults: AddressSanitizer and UBSan in build-asan, 180 seconds, 8 clients;
# -t uses ThreadSanitizer in build-tsan instead. The build directory is
# configured and bench_soak built in it when needed.
set -euo pipefail

cd "$(dirname "$0")/.."
tsan=0
if [ "${1:-}" = "-t" ]; then
    tsan=1
    shift
fi
secs=${1:-180}
clients=${2:-8}

if [ "$tsan" -eq 1 ]; then
    dir=build-tsan
    cmake -S . -B "$dir" -DORMEX_TSAN=ON >/dev/null
    export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
else
    dir=build-asan
    cmake -S . -B "$dir" -DORMEX_SANITIZE=ON >/dev/null
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
cmake --build "$dir" --target bench_soak -j "$(nproc)" >/dev/null
"$dir/bench/bench_soak" "$secs" "$clients"
