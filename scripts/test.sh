#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test. Exits non-zero on any failure.
#   SANITIZE=1 bash scripts/test.sh   runs the tests under AddressSanitizer and UBSan
#   TSAN=1 bash scripts/test.sh       runs the concurrent paths under ThreadSanitizer, each
#                                     test TSAN_REPEAT times (default 5): the runtime, commits,
#                                     datasets, IVF searches and upserts (TSAN_TESTS, a ctest
#                                     regular expression, names others). Not part of CI.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash scripts/install-deps.sh

build_dir="${BUILD_DIR:-build}"
if [ "${SANITIZE:-0}" = 1 ]; then build_dir="${BUILD_DIR:-build-asan}"; fi
if [ "${TSAN:-0}" != 1 ]; then
  bash scripts/build.sh
  cd "$build_dir"
  ctest --output-on-failure -j "$(nproc)"
  exit 0
fi

build_dir="${BUILD_DIR:-build-tsan}"
tests="${TSAN_TESTS:-^(Channel|Future|ThreadPool|JoinSet|Semaphore|Notify|OnceCell|RwLock|Cancellation|Buffered|Merge|Split|Stream|JobQueue|CommitLoop|CommitHandlers|CommitTest|CommitBuilder|ConflictCheck|ScanTest|TakeTest|FragmentTest|VersionsTest|IvfSearch|IvfSearchEnds|IvfIndexTest|IndexedSearchTest|AnnNodesTest|MergeInsertJobTest|MergeInsertExec|IndexedUpsert)\.}"
bash scripts/build.sh -DZELVO_BENCH=OFF
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1}"
cd "$build_dir"
ctest --output-on-failure -j "$(nproc)" -R "$tests" --repeat "until-fail:${TSAN_REPEAT:-5}"
