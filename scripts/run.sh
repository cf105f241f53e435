#!/usr/bin/env bash
# Builds the program (release) and starts the helper; arguments are passed on
# (for example --background, --status, --quit, --install).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target VarnockConnectHelper vkchelper-host
exec build/release/src/VarnockConnectHelper "$@"
