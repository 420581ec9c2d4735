#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the main job: a four-part choral score
# sung through the built VST3 bundle in the stand-in notation host as Dorico (bind, render,
# play, edit one stave, play again, the editor's screenshot), then a shorter pass as Sibelius.
# The stand-in render server and remote-control service run only while it does. Prints a short
# report and writes the report JSON, WAV files and pictures into build/run (or SORVEL_RUN_OUT);
# exits with the result.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash tools/setup.sh
source tools/env.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$SORVEL_JOBS"

out=${SORVEL_RUN_OUT:-$root/build/run}
start=$(date +%s)
rc=0
bash tools/scenario/scenario.sh --build build --score tests/fixtures/scenario/full --out "$out" --realtime --check || rc=$?
echo "[run] the session took $(( $(date +%s) - start )) s; files in $out"
exit $rc
