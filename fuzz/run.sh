#!/usr/bin/env bash
# Runs each fuzz target for a while on a scratch copy of its seed corpus:
#     bash fuzz/run.sh [-t seconds] [-j parallel] [-d build-dir] [name...]
# Defaults: 30 seconds each, one at a time, build-fuzz, every target built.
# New inputs stay in the scratch folder (<build-dir>/fuzz-work/<name>); a
# crash leaves its input there and makes the script fail. Prints one line of
# figures per target.
set -euo pipefail

cd "$(dirname "$0")/.."
secs=30
par=1
dir=build-fuzz
while getopts "t:j:d:" o; do
    case "$o" in
        t) secs=$OPTARG ;;
        j) par=$OPTARG ;;
        d) dir=$OPTARG ;;
        *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
    for f in "$dir"/fuzz/fuzz_*; do
        [ -x "$f" ] || continue
        names+=("$(basename "$f" | sed 's/^fuzz_//')")
    done
fi
[ "${#names[@]}" -gt 0 ] || { echo "run.sh: no fuzz targets in $dir/fuzz (run fuzz/build.sh)" >&2; exit 2; }

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: a scratch corpus seeded from the committed one, its dictionary
# when there is one, crash inputs kept beside the corpus.
run_one() {
    local name=$1
    local work=$dir/fuzz-work/$name
    mkdir -p "$work/corpus" "$work/crashes"
    cp -n fuzz/corpus/"$name"/* "$work/corpus/" 2>/dev/null || true
    local dict=()
    if [ -f "fuzz/dict/$name.dict" ]; then
        dict=(-dict="fuzz/dict/$name.dict")
    fi
    local rc=0
    "$dir/fuzz/fuzz_$name" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/crashes/" "${dict[@]}" \
        "$work/corpus" >"$work/log" 2>&1 || rc=$?
    local execs
    execs=$(awk '/stat::number_of_executed_units/ { print $2 }' "$work/log")
    local cov
    cov=$(grep -o 'cov: [0-9]*' "$work/log" | tail -1 | cut -d' ' -f2)
    printf '%-10s %4ss  execs %-10s cov %-6s corpus %-5s rc %s\n' "$name" "$secs" \
        "${execs:-?}" "${cov:-?}" "$(ls "$work/corpus" | wc -l)" "$rc"
    if [ "$rc" -ne 0 ]; then
        tail -40 "$work/log" >&2
        return 1
    fi
}

fail=0
pids=()
for name in "${names[@]}"; do
    [ -x "$dir/fuzz/fuzz_$name" ] || { echo "run.sh: no target fuzz_$name" >&2; exit 2; }
    run_one "$name" &
    pids+=($!)
    if [ "${#pids[@]}" -ge "$par" ]; then
        wait "${pids[0]}" || fail=1
        pids=("${pids[@]:1}")
    fi
done
for p in "${pids[@]}"; do
    wait "$p" || fail=1
done
exit "$fail"
