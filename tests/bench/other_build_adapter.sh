#!/usr/bin/env bash
# The benchmark harness's helper adapter for a second build of the helper, so that two builds
# run side by side in one harness run (BENCH_PUT_BIN names the first, BENCH_OTHER_BIN this one):
#   BENCH_PUT_BIN=<new> BENCH_OTHER_BIN=<old> ./bench.py --put new=adapters/helper.sh \
#       --put old=<repository>/tests/bench/other_build_adapter.sh
# BENCH_DIR is the harness (by default ../shared/bench beside the repository).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BENCH_PUT_BIN=${BENCH_OTHER_BIN:?BENCH_OTHER_BIN names the other build\'s VarnockConnectHelper} \
    exec "${BENCH_DIR:-$here/../../../shared/bench}/adapters/helper.sh" "$@"
