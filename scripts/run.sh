#!/usr/bin/env bash
# Installs dependencies, builds, and runs the program's main job.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh
bash scripts/build.sh

# The desktop application is not built yet: until it is, the main job is the engine's
# own checks, run over what exists.
cd "${BUILD_DIR:-build}"
ctest -j "$(nproc)"
