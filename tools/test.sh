#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs every test (also the sanitizer builds).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash tools/setup.sh
source tools/env.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$SORVEL_JOBS"
status=0
(cd build && ctest --output-on-failure -j "$SORVEL_JOBS") || status=1

for s in thread address; do
  cmake -S . -B "build-$s" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEL_SANITIZE=$s >/dev/null
  cmake --build "build-$s" -j "$SORVEL_JOBS"
  (cd "build-$s" && ctest --output-on-failure -j "$SORVEL_JOBS") || status=1
done

# The fuzz targets (clang, libFuzzer): each runs once over its seeds and the reproducers of
# faults it once found, without mutation.
fuzz_start=$(date +%s)
bash tools/fuzz.sh replay || status=1
echo "[test] fuzz build and replay took $(( $(date +%s) - fuzz_start )) s"
exit $status
