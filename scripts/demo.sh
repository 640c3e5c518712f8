#!/usr/bin/env bash
# Installs dependencies, builds VellumkeepSign and runs it on the built-in demo.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh
bash scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVK_BUILD_TESTS=OFF -DVK_BUILD_BENCH=OFF
# Signing is not wired end to end yet: show the program's usage.
./build/release/VellumkeepSign/VellumkeepSign
