#!/usr/bin/env bash
# Installs dependencies, builds, and starts the desktop application.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh
bash scripts/build.sh

exec "${BUILD_DIR:-build}/src/zelvo-app"
