#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: in ./build, then once more in
# ./build-asan, built with AddressSanitizer and UndefinedBehaviorSanitizer, where a report of any
# process fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
(cd build && ctest --output-on-failure -j"$jobs" --timeout 300)

# -O1 and line tables only: the sanitizers' reports still name every line, and the build takes
# little more than half the time.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DVQ_SANITIZE=ON -DVQ_BUILD_BENCHMARKS=OFF \
  >/dev/null
cmake --build build-asan -j"$jobs"
reports=build-asan/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
status=0
(cd build-asan && ctest --output-on-failure -j"$jobs" --timeout 600) || status=$?
if compgen -G "$reports/*" >/dev/null; then
  for report in "$reports"/*; do
    echo "=== $report"
    cat "$report"
  done
  echo "Sanitizer reports: $(ls "$reports" | wc -l) (above)"
  status=1
fi
exit "$status"
