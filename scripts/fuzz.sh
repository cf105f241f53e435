#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz build for a bounded time, two at a time, each
# from its seeds in tests/fuzz/corpus/<what> (never written to; new inputs go to a scratch
# corpus in the build tree). Fails when any target reports a crash, a leak, a sanitizer
# finding, a time-out or running out of memory; the finding is kept in <tree>/findings.
#
#   scripts/fuzz.sh [seconds per target, default 45] [what...]
#
# Build first: cmake --preset fuzz && cmake --build --preset fuzz -j2. VKCH_FUZZ_TREE names
# another build tree with the targets (CI uses its sanitizer tree, build/asan).
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-45}
shift || true
tree=${VKCH_FUZZ_TREE:-build/fuzz}
bin=$tree/tests/fuzz
work=$tree/fuzz-run
findings=$tree/findings
if (($# > 0)); then
    targets=("$@")
else
    mapfile -t targets < <(find "$bin" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x \
        -printf '%f\n' | sed 's/^fuzz_//' | sort)
fi
if ((${#targets[@]} == 0)); then
    echo "fuzz: no targets in $bin (build the fuzz preset first)" >&2
    exit 2
fi

rm -rf "$work"
mkdir -p "$work" "$findings"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: runs it, then prints its figures as one line; exit status is libFuzzer's.
run_one() {
    local what=$1 log="$work/$1.log"
    mkdir -p "$work/corpus-$what"
    local seeds=tests/fuzz/corpus/$what
    [ -d "$seeds" ] || seeds=""
    "$bin/fuzz_$what" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2560 \
        -max_len=4096 -print_final_stats=1 -artifact_prefix="$findings/$what-" \
        "$work/corpus-$what" $seeds >"$log" 2>&1
    local status=$?
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1)
    if ((status == 0)); then
        echo "fuzz_$what: ok, ${runs:-?} runs, ${cov:-no coverage line}"
    else
        echo "fuzz_$what: FAILED (exit $status), ${runs:-?} runs; the end of its log:"
        grep -vE '^(#[0-9]+|INFO:|	NEW_FUNC|"[^"]*" # Uses)' "$log" | tail -40
    fi
    return $status
}

passed=0
failed=0
i=0
while ((i < ${#targets[@]})); do
    pids=()
    for what in "${targets[@]:i:2}"; do
        run_one "$what" >"$work/$what.summary" 2>&1 &
        pids+=($!)
    done
    for j in "${!pids[@]}"; do
        what=${targets[i + j]}
        if wait "${pids[j]}"; then
            passed=$((passed + 1))
        else
            failed=$((failed + 1))
        fi
        cat "$work/$what.summary"
    done
    i=$((i + 2))
done
echo "fuzz: $passed passed, $failed failed"
((failed == 0))
