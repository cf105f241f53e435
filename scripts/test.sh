#!/usr/bin/env bash
# Builds the program and runs the whole test suite (debug build, warnings as errors).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
cmake --preset ci-debug
cmake --build --preset ci-debug -j "$(nproc)"
ctest --preset ci-debug -j 2
