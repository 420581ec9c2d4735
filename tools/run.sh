#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the main job: the stand-in render server
# on its default port, until interrupted.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash tools/setup.sh
source tools/env.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$SORVEL_JOBS"
exec build/standins/render_server/Sorvel --log-requests
