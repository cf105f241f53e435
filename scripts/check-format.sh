#!/usr/bin/env bash
# Fails, naming the files, when a tracked C++ file differs from what clang-format (with the
# tree's .clang-format) would make of it. Fix with: clang-format -i <file>...
set -euo pipefail
cd "$(dirname "$0")/.."

if ! command -v clang-format >/dev/null 2>&1; then
    echo "check-format: clang-format is not installed (scripts/install-deps.sh installs it)" >&2
    exit 2
fi

# A style file that does not load would make every file "differ"; say so instead.
clang-format --dump-config >/dev/null

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp')
differ=()
for f in "${files[@]}"; do
    if ! clang-format --dry-run --Werror "$f" >/dev/null 2>&1; then
        differ+=("$f")
    fi
done

if ((${#differ[@]})); then
    echo "check-format: ${#differ[@]} of ${#files[@]} files differ from clang-format:" >&2
    printf '  %s\n' "${differ[@]}" >&2
    exit 1
fi
echo "check-format: ${#files[@]} files formatted"
