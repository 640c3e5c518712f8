#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one briefly on its seeds folder
# (fuzz/seeds/<name>/). New inputs go to a scratch folder, never into the repository.
# Usage: scripts/fuzz-smoke.sh [seconds per target, default 20]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-20}"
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
  echo "== $name: ${seconds}s =="
  args=("$scratch/$name")
  [ -d "$seeds" ] && args+=("$seeds")
  if ! "$fuzzer" "${args[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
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
