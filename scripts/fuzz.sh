#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset, clang) and runs each for a
# bounded time from its seed corpus. Fails on a crash, a leak, a time-out or a
# model mismatch; the input that shows it is kept under build/fuzz/artifacts.
#
#   scripts/fuzz.sh                 every target, 20 s each, one per core at a time
#   scripts/fuzz.sh -t 60 NAME ...  the named targets, 60 s each
#   TSK_FUZZ_SECONDS=5 scripts/fuzz.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${TSK_FUZZ_SECONDS:-20}
jobs=${TSK_FUZZ_BUILD_JOBS:-2}
while getopts "t:j:" opt; do
    case $opt in
        t) seconds=$OPTARG ;;
        j) jobs=$OPTARG ;;
        *) echo "usage: $0 [-t seconds] [-j build-jobs] [target ...]" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))

cd "$root"
# The compiler's scratch files go into the build folder, not /tmp.
mkdir -p build/tmp
export TMPDIR=$root/build/tmp
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"$jobs"

build=$root/build/fuzz
if [ $# -gt 0 ]; then
    targets=("$@")
else
    mapfile -t targets < <(grep -v '^$' "$build/fuzz-targets.txt")
fi

# One target: its verdict line on standard output, the details on standard
# error; status 1 on a failure.
run_target() {
    local name=$1 bin=$build/fuzz/${1}_fuzz seeds=$root/fuzz/corpus/$1
    if [ ! -x "$bin" ] || [ ! -d "$seeds" ]; then
        echo "fuzz: no target or no seed corpus for '$name'" >&2
        return 1
    fi
    # New inputs go to a scratch corpus; the seeds in the tree stay as they are.
    local work artifacts=$build/artifacts/$name log=$build/$name.log
    work=$(mktemp -d)
    mkdir -p "$artifacts"
    local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                -artifact_prefix="$artifacts/")
    [ -f "$root/fuzz/$name.dict" ] && args+=(-dict="$root/fuzz/$name.dict")
    local status=0
    if "$bin" "${args[@]}" "$work" "$seeds" >"$log" 2>&1; then
        local runs
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
        echo "fuzz: $name passed: ${runs:-?} runs in ${seconds} s"
    else
        echo "fuzz: $name FAILED (log $log, inputs in $artifacts):" >&2
        grep -E "ERROR|mismatch|SUMMARY|Test unit written" "$log" | head -20 >&2 || tail -30 "$log" >&2
        status=1
    fi
    rm -rf "$work"
    return $status
}

# The targets run side by side, one per core (TSK_FUZZ_JOBS), each for the
# full time; the verdicts are printed in the targets' order.
parallel=${TSK_FUZZ_JOBS:-$(nproc)}
for name in "${targets[@]}"; do
    while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
    ( if run_target "$name" >"$build/$name.verdict" 2>&1; then echo 0; else echo 1; fi \
          >"$build/$name.status" ) &
done
wait
failed=0
for name in "${targets[@]}"; do
    cat "$build/$name.verdict"
    [ "$(cat "$build/$name.status")" = 0 ] || failed=1
    rm -f "$build/$name.verdict" "$build/$name.status"
done
exit $failed
