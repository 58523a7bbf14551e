#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test. Exits non-zero on any failure.
#   SANITIZE=1 bash scripts/test.sh   runs the tests under AddressSanitizer and UBSan
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh
bash scripts/build.sh

build_dir="${BUILD_DIR:-build}"
if [ "${SANITIZE:-0}" = 1 ]; then build_dir="${BUILD_DIR:-build-asan}"; fi
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)"
