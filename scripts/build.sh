#!/usr/bin/env bash
# Configures and builds the tree in build/ (or $BUILD_DIR). Extra arguments go to cmake.
#   SANITIZE=1  AddressSanitizer and UndefinedBehaviorSanitizer build in build-asan/
#   TSAN=1      ThreadSanitizer build in build-tsan/
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

build_dir="${BUILD_DIR:-build}"
extra=()
if [ "${SANITIZE:-0}" = 1 ] && [ "${TSAN:-0}" = 1 ]; then
  echo "SANITIZE=1 and TSAN=1 cannot be combined" >&2
  exit 2
fi
if [ "${SANITIZE:-0}" = 1 ]; then
  build_dir="${BUILD_DIR:-build-asan}"
  extra+=(-DZELVO_SANITIZE=ON)
fi
if [ "${TSAN:-0}" = 1 ]; then
  build_dir="${BUILD_DIR:-build-tsan}"
  extra+=(-DZELVO_TSAN=ON)
fi

cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${extra[@]}" "$@"
cmake --build "$build_dir" -j "$(nproc)"
