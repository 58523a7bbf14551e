#!/usr/bin/env bash
# Builds every libFuzzer target with clang 16 in build-fuzz/ and runs each for a while.
#   FUZZ_SECONDS=60 bash scripts/fuzz.sh            every target, 60 s each (default 30)
#   bash scripts/fuzz.sh row_id_tree_map_fuzz        one target
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh
for p in clang-16 libclang-rt-16-dev; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends clang-16 libclang-rt-16-dev
    break
  fi
done

CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELVO_FUZZ=ON -DZELVO_BENCH=OFF
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(find . -name '*_fuzz.cc' -not -path './build*' -exec basename {} .cc \; | sort)
fi
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]}"

for t in "${targets[@]}"; do
  binary="$(find build-fuzz -type f -name "$t" -perm -u+x | head -n 1)"
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus"
  # Seed inputs kept beside a target's source (<target>_seeds/) are read too.
  seeds=()
  source="$(find . -name "$t.cc" -not -path './build*' | head -n 1)"
  if [[ -n "$source" && -d "${source%.cc}_seeds" ]]; then seeds=("${source%.cc}_seeds"); fi
  echo "fuzz: $t"
  "$binary" -max_total_time="${FUZZ_SECONDS:-30}" "$corpus" "${seeds[@]}"
done
