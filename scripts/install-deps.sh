#!/usr/bin/env bash
# Installs everything the project builds, tests and runs with. Safe to run again:
# apt-get runs only when a package is missing, npm ci only where a lock file is.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
  # toolchain
  build-essential g++ cmake ninja-build ccache mold pkg-config git clang clang-format
  # compression
  libzstd-dev liblz4-dev libbrotli-dev zlib1g-dev
  # serialisation
  libprotobuf-dev protobuf-compiler flatbuffers-compiler libflatbuffers-dev nlohmann-json3-dev
  # bitmaps, crypto, network
  libroaring-dev libssl-dev libcurl4-openssl-dev
  # threads, logging, text
  libtbb-dev libspdlog-dev libfmt-dev libre2-dev libicu-dev uuid-dev libstemmer-dev
  # pictures: decoding, resizing, encoding; the thumbnailer command is a benchmark peer
  libvips-dev libvips-tools
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  # the local store's durability test watches its system calls
  strace
  # real text for the string compression tests and benchmarks (/usr/share/dict)
  wamerican-insane
  # the browser that checks the embedded pages' security policy (tools/csp-check)
  chromium
  # the desktop window and its web view; the headless display and pointer of its tests
  libwebkit2gtk-4.1-dev libgtk-3-dev xvfb xauth xdotool webkit2gtk-driver
  # peers of the benchmarks
  libfaiss-dev libxapian-dev libhnswlib-dev
  # the differential test's peer for rows (tests/sqlite_diff)
  libsqlite3-dev
)

# Node.js runs the web interface's build and the store emulators; a machine that already
# has node and npm (from any source) keeps them.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Every npm project with a committed lock file gets exactly its locked packages.
while IFS= read -r lock; do
  dir="$(dirname "$lock")"
  stamp="$dir/node_modules/.package-lock.json"
  if [ -f "$stamp" ] && [ "$stamp" -nt "$lock" ]; then
    continue
  fi
  echo "install-deps: npm ci in ${dir#"$here"/}"
  (cd "$dir" && npm ci --no-audit --no-fund)
done < <(find "$here" -name package-lock.json -not -path '*/node_modules/*' -not -path '*/build*/*')
