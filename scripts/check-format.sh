#!/usr/bin/env bash
# Checks that every tracked C++ source is formatted with the repo's .clang-format
# (clang-format 14). Fix with: bash scripts/check-format.sh --fix
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
tool=""
for candidate in clang-format-14 clang-format; do
  if command -v "$candidate" >/dev/null 2>&1; then tool="$candidate"; break; fi
done
if [ -z "$tool" ]; then
  echo "check-format: clang-format not installed" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' files < <(git ls-files -z -- '*.h' '*.cpp')
else
  mapfile -d '' files < <(find . -path ./build -prune -o \( -name '*.h' -o -name '*.cpp' \) -print0)
fi
[ ${#files[@]} -gt 0 ] || exit 0
if [ "${1:-}" = "--fix" ]; then
  "$tool" -i -- "${files[@]}"
  exit 0
fi
if ! "$tool" --dry-run -Werror -- "${files[@]}"; then
  echo "check-format: files above need formatting (bash scripts/check-format.sh --fix)" >&2
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
