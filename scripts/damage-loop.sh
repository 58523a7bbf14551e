#!/usr/bin/env bash
# The damaged-read loop as a long run: damaged 2.0, 2.1 and legacy files read in child
# processes under an address-space limit. Builds the test executable and its child first.
#   bash scripts/damage-loop.sh                 100,000 cases a layout from seed 0
#   CASES=20000 SEED=1000000 bash scripts/damage-loop.sh
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
if [[ ! -f build/build.ninja ]]; then
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
ninja -C build quarn_file_tests quarn_file_damage_child
QUARN_DAMAGE_CASES="${CASES:-100000}" QUARN_DAMAGE_SEED="${SEED:-0}" \
  build/quarn-file/quarn_file_tests --gtest_filter='DamagedReads.*'
