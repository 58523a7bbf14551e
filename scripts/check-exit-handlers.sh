#!/usr/bin/env bash
# Lists the exit handlers that the engine's libraries register, and fails on any but the
# allowed ones. Pool threads are never joined at exit, so a process-wide object with a
# destructor (a plain function-local static, a global) can be destroyed while such a
# thread still uses it; those objects are held in base::Immortal instead.
#   bash scripts/check-exit-handlers.sh [build-dir]
set -euo pipefail
build_dir="${1:-build}"

# The iostream initialiser is the one destructor every translation unit with <iostream>
# registers; it is harmless, since the streams it flushes outlive it. Code that protoc
# generates (*.pb.cc) registers the empty destructors of its default instances, which
# touch nothing.
allowed='^_ZNSt8ios_base4InitD1Ev$'

# The engine's and the application's libraries; test helpers (tests/, *_testing) end with
# their test process.
mapfile -t archives < <(find "$build_dir" -name 'lib*.a' -not -name '*_testing.a' \
  -not -path "$build_dir/tests/*" | sort)
if ((${#archives[@]} == 0)); then
  echo "check-exit-handlers: no library archives under $build_dir" >&2
  exit 1
fi

# In each call of __cxa_atexit the destructor is the symbol loaded just before it.
offenders=$(for archive in "${archives[@]}"; do
  objdump -dr --no-show-raw-insn "$archive" 2>/dev/null | awk -v archive="$archive" '
    /^In archive/ { next }
    /file format/ { object = $1; sub(/:$/, "", object); last = ""; dtor = ""; next }
    /R_X86_64_/ {
      symbol = $NF; sub(/[-+]0x[0-9a-f]+$/, "", symbol)
      if (symbol == "__cxa_atexit") {
        if (object !~ /\.pb\.cc\.o$/) print archive ": " object ": " (dtor != "" ? dtor : last)
        last = ""; dtor = ""
      } else if (symbol ~ /D[012]Ev$|^__tcf_/) { dtor = symbol }
      else if (symbol != "__dso_handle" && symbol !~ /^__cxa_guard_/) { last = symbol }
    }'
done | { grep -Ev ": ${allowed:1:-1}\$" || true; })

if [ -n "$offenders" ]; then
  echo "check-exit-handlers: exit handlers outside the allowed list (object: destructor):"
  echo "$offenders" | while IFS= read -r line; do
    symbol="${line##*: }"
    echo "  ${line%: *}: $(echo "$symbol" | c++filt)"
  done
  exit 1
fi
echo "check-exit-handlers: ${#archives[@]} archives, no exit handlers outside the allowed list"
