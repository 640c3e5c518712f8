#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one on its seeds folder
# (fuzz/seeds/<name>/). New inputs go to a scratch folder, never into the repository.
# Usage:
#   scripts/fuzz-smoke.sh            what CI runs: a fixed number of runs per target from a
#                                    fixed seed, so the same commit always gets the same verdict
#   scripts/fuzz-smoke.sh SECONDS    a developer's random search, SECONDS per target; keep any
#                                    input it finds under fuzz/seeds/<name>/ with its fix
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-}"
if [ -n "$seconds" ] && ! [[ "$seconds" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz-smoke.sh [seconds per target]" >&2
  exit 2
fi
if [ -n "$seconds" ]; then
  mode=(-max_total_time="$seconds")
  label="${seconds}s"
else
  mode=(-runs=20000 -seed=1)
  label="20000 runs, seed 1"
fi
# Configure like scripts/build.sh, but build only the fuzz targets.
CC=clang CXX=clang++ cmake -S "$root" -B build/fuzz -G Ninja -DVK_BUILD_FUZZ=ON -DVK_BUILD_TESTS=OFF \
  -DVK_BUILD_BENCH=OFF >/dev/null
targets=()
for src in fuzz/*_fuzzer.cpp; do
  [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
done
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz targets"; exit 0; }
cmake --build build/fuzz -j "$(nproc)" --target "${targets[@]}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
for fuzzer in build/fuzz/fuzz/*_fuzzer; do
  [ -x "$fuzzer" ] || continue
  name="$(basename "$fuzzer" _fuzzer)"
  seeds="fuzz/seeds/$name"
  mkdir -p "$scratch/$name"
  echo "== $name: $label =="
  args=("$scratch/$name")
  [ -d "$seeds" ] && args+=("$seeds")
  if ! "$fuzzer" "${args[@]}" "${mode[@]}" -timeout=60 -rss_limit_mb=2048 \
       -artifact_prefix="$scratch/$name-" -print_final_stats=1 2>&1 | tail -n 12; then
    status=1
  fi
  if ls "$scratch/$name-"* >/dev/null 2>&1; then
    echo "$name: crash or timeout inputs:"; ls "$scratch/$name-"*
    mkdir -p build/fuzz-artifacts && cp "$scratch/$name-"* build/fuzz-artifacts/
    status=1
  fi
done
exit "$status"
