#!/usr/bin/env bash
# Installs dependencies, checks the formatting of the C++ sources and the direction of their
# includes, then builds and runs every test twice: a normal build with -Werror, and an
# AddressSanitizer + UndefinedBehaviorSanitizer build; then the concurrency test alone in a
# ThreadSanitizer build; then a fixed-seed run of each fuzz
# target; then the Debian package is made from the normal build, installed, tried and removed
# (scripts/package-check.sh). Exits non-zero on any failure, also when a build runs no test at all.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
jobs="$(nproc)"

echo "== formatting and include directions =="
bash scripts/check-format.sh
bash scripts/check-includes.sh

# The test switches are given every time, so a build folder configured earlier without them
# (by hand, or by an older demo) still builds and runs the tests.
echo "== normal build (-Werror) =="
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_WERROR=ON \
  -DVK_SANITIZE=OFF -DVK_BUILD_TESTS=ON
ctest --test-dir build/release --output-on-failure --no-tests=error -j "$jobs"

echo "== ASan + UBSan build =="
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export LSAN_OPTIONS="suppressions=$root/scripts/lsan-suppressions.txt"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
bash scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DVK_WERROR=ON -DVK_SANITIZE=ON \
  -DVK_BUILD_BENCH=OFF -DVK_BUILD_TESTS=ON
ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs"

# Only the concurrency test, whose two signing threads share a process: the library built
# with ThreadSanitizer for it alone.
echo "== ThreadSanitizer build of the concurrency test =="
cmake -S "$root" -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_WERROR=ON \
  -DVK_TSAN=ON -DVK_SANITIZE=OFF -DVK_BUILD_BENCH=OFF -DVK_BUILD_TESTS=ON
cmake --build build/tsan -j "$jobs" --target concurrency_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan-suppressions.txt" \
  build/tsan/tests/concurrency_tests

echo "== fuzz targets, fixed runs and seed =="
bash scripts/fuzz-smoke.sh

echo "== Debian package: build, install, sign, remove =="
bash scripts/package-check.sh build/release
echo "all tests passed"
