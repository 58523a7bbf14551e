#!/usr/bin/env bash
# Installs dependencies, builds the desktop application (and nothing else) and starts it.
#   ZELVO_LOCAL_SERVICE=1 bash scripts/run.sh   also starts the local double of the
#                                               vectorising service and points the program
#                                               at it (API key "demo")
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh
build_dir="${BUILD_DIR:-build}"
# A folder configured before the web packages were installed reconfigures by itself (the
# web build watches for them), so configuring again here is cheap and always safe.
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
targets=(zelvo-app)
if [ "${ZELVO_LOCAL_SERVICE:-0}" = 1 ]; then targets+=(service-double); fi
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"

if [ "${ZELVO_LOCAL_SERVICE:-0}" = 1 ]; then
  coproc double { exec "$build_dir/tools/service-double/service-double" --key demo=demo-token; }
  read -r url <&"${double[0]}"
  trap 'kill "$double_PID" 2>/dev/null || true' EXIT
  echo "run: the local service double answers at $url; enter the API key \"demo\""
  ZELVO_SERVICE_URL="$url" "$build_dir/src/zelvo-app"
  exit
fi
exec "$build_dir/src/zelvo-app"
