#!/usr/bin/env bash
# Installs dependencies, checks the formatting of the C++ sources, then builds and runs
# every test twice: a normal build with -Werror, and an AddressSanitizer +
# UndefinedBehaviorSanitizer build. Exits non-zero on any failure.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
jobs="$(nproc)"

echo "== formatting =="
bash scripts/check-format.sh

echo "== normal build (-Werror) =="
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_WERROR=ON
ctest --test-dir build/release --output-on-failure -j "$jobs"

echo "== ASan + UBSan build =="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DVK_WERROR=ON -DVK_SANITIZE=ON -DVK_BUILD_BENCH=OFF
ctest --test-dir build/asan --output-on-failure -j "$jobs"

if [ -x scripts/fuzz-smoke.sh ]; then
  echo "== short fuzz runs =="
  bash scripts/fuzz-smoke.sh
fi
echo "all tests passed"
