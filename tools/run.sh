#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the main job: the stand-in render server
# on its default port, the built VST3 bundle loaded once by the stand-in notation host as a
# Dorico host (a short session whose JSON report is printed), then the server until interrupted.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash tools/setup.sh
source tools/env.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$SORVEL_JOBS"

server=build/standins/render_server/Sorvel
bundle=build/plugin/Sorvel_artefacts/Release/VST3/Sorvel.vst3
"$server" --log-requests &
server_pid=$!
trap 'kill "$server_pid" 2>/dev/null || true' EXIT INT TERM

# The plug-in tells its host from the host program's path: run a copy inside a "Dorico" folder.
session=$(mktemp -d)
trap 'kill "$server_pid" 2>/dev/null || true; rm -rf "$session"' EXIT INT TERM
host="$session/Dorico 5.app/Contents/MacOS/Dorico"
mkdir -p "$(dirname "$host")"
cp build/standins/notation_host/notation_host "$host"
"$host" --plugin "$bundle" \
  --step "create" \
  --step "await_thread SorvelHealthPoll 1 5000" \
  --step "transport playing=1 pos=0 tempo=120" \
  --step "process 200" \
  --step "threads running" \
  --step "destroy" \
  --step "unload" || echo "[run] the notation host reported a failure" >&2

echo "[run] render server running on 127.0.0.1:38471 (Ctrl-C stops it)"
wait "$server_pid"
