#!/usr/bin/env bash
# A user's session of the whole system with the stand-ins in place of the platform: the render
# server running, a score's staves exported into the interchange folder, the notation host (as
# Dorico) creating one instance per stave that binds, renders and plays while the host records
# every stave and the mix; one stave's export edited and played again; one editor opened for a
# screenshot; then a shorter pass as Sibelius. Writes WAVs, the report JSON and PNGs into --out
# and exits with the result.
#
#   scenario.sh --build DIR --score FOLDER --out FOLDER [--realtime] [--no-sibelius] [--check]
#
# FOLDER holds dorico/*.json (one track file per stave), edit/<stave>.json (the edited export)
# and, for the Sibelius pass, sibelius/*.json beside it (../sibelius).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

build= score= out= realtime= sibelius=1 check=
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(cd "$2" && pwd); shift 2 ;;
    --score) score=$(cd "$2" && pwd); shift 2 ;;
    --out) mkdir -p "$2"; out=$(cd "$2" && pwd); shift 2 ;;
    --realtime) realtime=realtime; shift ;;
    --no-sibelius) sibelius=; shift ;;
    --check) check=--check; shift ;;
    *) echo "usage: scenario.sh --build DIR --score FOLDER --out FOLDER [--realtime] [--no-sibelius] [--check]" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] && [ -n "$score" ] && [ -n "$out" ] || { echo "scenario: --build, --score and --out are needed" >&2; exit 2; }

say() { printf '[run] %s\n' "$*"; }
server_bin=$build/standins/render_server/Sorvel
remote_bin=$build/standins/remote_control/sorvel_remote_control_standin
host_bin=$build/standins/notation_host/notation_host
report_bin=$build/tools/wavreport/sorvel-wavreport
bundle=$build/plugin/Sorvel_artefacts/Release/VST3/Sorvel.vst3
xvfb_run=$build/tests/sorvel_xvfb_run
wrap=("$xvfb_run" --time-limit 600 --)
for f in "$server_bin" "$remote_bin" "$host_bin" "$report_bin" "$bundle" "$xvfb_run"; do
  [ -e "$f" ] || { echo "scenario: missing $f (build first)" >&2; exit 2; }
done

session=$(mktemp -d)
server_pid= remote_pid= follower_pid= counter_pid= host_pid= watchdog_pid=
stop() {
  # Each helper is ended by its own process id, then waited for; the host's wrapper ends the
  # host's process group and its X server itself.
  for pid in $host_pid $counter_pid $follower_pid $remote_pid $server_pid $watchdog_pid; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in $host_pid $counter_pid $follower_pid $remote_pid $server_pid $watchdog_pid; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$session"
}
trap stop EXIT
trap 'exit 130' INT TERM

# Should this script be killed outright (SIGKILL runs no trap), a watchdog still ends the
# helpers listed in the session's pid file, by their ids, once the script has gone.
helper() { echo "$1" >>"$session/helpers"; }
(
  trap - EXIT INT TERM
  while kill -0 $$ 2>/dev/null; do sleep 1; done
  [ -f "$session/helpers" ] && while read -r pid; do kill "$pid" 2>/dev/null; done <"$session/helpers"
  rm -rf "$session"
) </dev/null >/dev/null 2>&1 &
watchdog_pid=$!

# A host runs in the background and is waited for, so that an interruption reaches the traps
# at once instead of after the host has finished.
run_host() { # executable script json log
  local rc=0
  "${wrap[@]}" "$1" --plugin "$bundle" --script "$2" --json "$3" >"$4" 2>&1 &
  host_pid=$!
  helper "$host_pid"
  wait "$host_pid" || rc=$?
  host_pid=
  return $rc
}

export HOME=$session/home
# The plug-in's toolkit opens a display even without a window (":0.0" when none is set), and
# a display that goes away ends the process: each host runs under its own private Xvfb.
unset DISPLAY
mkdir -p "$HOME"
rm -rf "$out"/pass* "$out"/*.json "$out"/*.png "$out"/*.log "$out"/*.jsonl "$out"/phases.txt
# Wall-clock marks of the session's phases, for the report's time line.
phase() { printf '%s %s\n' "$1" "$(date +%s%3N)" >>"$out/phases.txt"; }
phase start

# 1. The render server, as the installed one would be running. Its port may still be taken for
# a moment by a server that just ended (or by another session's), so a refused start is tried
# again for up to two and a half minutes. The same holds for the remote-control service's port.
# Gives the process started last up to 10 s until the rest of the line holds; ends the process
# when it ends first or never gets there.
await_ready() {
  local pid=$1
  shift
  for _ in $(seq 100); do
    "$@" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}
# Runs a start function up to 150 times, a second apart, until it succeeds.
retry_start() {
  for attempt in $(seq 150); do
    "$1" && return 0
    [ "$attempt" -lt 150 ] && sleep 1
  done
  return 1
}
start_server() {
  "$server_bin" --log-requests >"$out/render-server.log" 2>&1 &
  server_pid=$!
  helper "$server_pid"
  await_ready "$server_pid" grep -qs 'listening on' "$out/render-server.log" || { server_pid=; return 1; }
}
# The instances connect with a session token saved beforehand, one that only this session
# knows: other programs' instances that reach the same service are granted another, and their
# progress is left out.
session_token=scenario-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
mkdir -p "$HOME/Library/Application Support/Sorvel"
printf '%s' "$session_token" >"$HOME/Library/Application Support/Sorvel/dorico_token.txt"
start_remote() {
  rm -f "$session/remote.ready"
  "$remote_bin" --record "$out/remote-control.jsonl" --ready-file "$session/remote.ready" --max-seconds 900 \
    --known-token "$session_token" --grant-token "other-$session_token" >"$out/remote-control.log" 2>&1 &
  remote_pid=$!
  helper "$remote_pid"
  await_ready "$remote_pid" test -s "$session/remote.ready" || { remote_pid=; return 1; }
}
retry_start start_server || { echo "scenario: the render server did not start:" >&2; cat "$out/render-server.log" >&2; exit 1; }
retry_start start_remote || { echo "scenario: the remote-control service did not start:" >&2; cat "$out/remote-control.log" >&2; exit 1; }
say "render server: $(grep -m1 'listening on' "$out/render-server.log") (pid $server_pid)"
phase services

server_counts() { curl -sf http://127.0.0.1:38471/standin/render || echo '{}'; }

# 2. The score's staves in the interchange folder.
interchange=$HOME/Library/Caches/Sorvel/Dorico
mkdir -p "$interchange"
cp "$score"/dorico/*.json "$interchange/"
staves=()
for f in "$score"/dorico/*.json; do staves+=("$(basename "$f" .json)"); done
say "score: ${#staves[@]} staves (${staves[*]}) in $interchange"
touch "$session/progress.done"
python3 "$here/progress_follower.py" "$out/remote-control.jsonl" "$session_token" "$session/progress.done" "$out/progress.jsonl" "${staves[@]}" &
follower_pid=$!
helper "$follower_pid"

# Each stave's notes file for the host and its stave id, and the length of the piece.
declare -A stave_id=()
prepare_staves() { # folder; sets piece_seconds
  python3 "$here/notes.py" --prepare "$session" "$1"/*.json >"$session/prepared"
  local name value
  while read -r name value; do
    if [ "$name" = seconds ]; then piece_seconds=$value; else stave_id[$name]=$value; fi
  done <"$session/prepared"
}
prepare_staves "$score/dorico"
seconds=$piece_seconds

# The voice each stave's program chooses from the server's list: bank, program.
program_for() {
  case $1 in
    Soprano) echo "0 0" ;; Alto) echo "0 2" ;; Tenor) echo "1 0" ;; Bass) echo "1 6" ;; *) echo "0 0" ;;
  esac
}

# The host steps that create one bound instance per stave: handshake, program, its notes.
instance_steps() { # stave...
  local n
  for stave in "$@"; do
    n=${stave_id[$stave]}
    read -r bank program <<<"$(program_for "$stave")"
    cat <<STEPS
create $stave
notes $session/$stave.notes
cc 0 117 $((n >> 7))
cc 0 118 $((n & 127))
process 1
cc 0 119 1
process 1
cc 0 0 0
cc 0 32 $bank
cc 0 130 $program
process 2
STEPS
  done
}

dorico_host="$session/Dorico 5.app/Contents/MacOS/Dorico"
mkdir -p "$(dirname "$dorico_host")"
cp "$host_bin" "$dorico_host"

# The editor of the first stave, photographed once its page has drawn and settled.
editor_steps="select ${staves[0]}
open_editor
await_editor_drawn 60000
screenshot $out/editor.png
close_editor"

edited=$(basename "$(ls "$score"/edit/*.json | head -n1)" .json)
mkdir -p "$out/pass1" "$out/pass2"
{
  instance_steps "${staves[@]}"
  echo "await_file $session/progress.done ready 120000"
  echo "transport playing=1 pos=0 ppq=0 tempo=100"
  echo "play $seconds $realtime record=$out/pass1"
  echo "transport playing=0 pos=0 ppq=0"
  echo "process 4"
  echo "wait 200"
  echo "write_file $session/pass1.mark 1"
  echo "await_file $session/edit.ready go 30000"
  echo "replace_file $score/edit/$edited.json $interchange/$edited.json"
  # Every stave is ready again once the edited one's re-render has finished.
  echo "await_file $session/progress.done ready 120000 count=2"
  echo "transport playing=1 pos=0 ppq=0 tempo=100"
  echo "play $seconds $realtime record=$out/pass2"
  echo "transport playing=0 pos=0 ppq=0"
  echo "process 4"
  echo "$editor_steps"
  echo "unload"
} >"$session/dorico.steps"

say "pass 1 as Dorico: bind, render and play ${seconds} s${realtime:+ in real time}"
start_ms=$(date +%s%3N)
# The server's request counts before the edit are read while the host waits for them.
(
  for _ in $(seq 3000); do [ -e "$session/pass1.mark" ] && break; kill -0 "$server_pid" 2>/dev/null || exit 0; sleep 0.1; done
  server_counts >"$out/server-before-edit.json"
  echo go >"$session/edit.ready"
) &
counter_pid=$!
helper "$counter_pid"
host_rc=0
phase dorico
run_host "$dorico_host" "$session/dorico.steps" "$out/host-dorico.json" "$out/host-dorico.log" || host_rc=$?
phase dorico-end
kill "$counter_pid" 2>/dev/null || true
wait "$counter_pid" 2>/dev/null || true
counter_pid=
server_counts >"$out/server-after-edit.json"
say "Dorico passes took $(( ($(date +%s%3N) - start_ms) / 1000 )) s (host exit $host_rc)"

if [ -n "$sibelius" ] && [ -d "$score/../sibelius" ]; then
  sib_score=$(cd "$score/../sibelius" && pwd)
  data=$HOME/Documents/Scores/PlaybackData/choral-fixture
  mkdir -p "$data" "$HOME/.config/Application Support/Avid/Sibelius"
  cp "$sib_score"/*.json "$data/"
  printf '{"activeScore": {"dataPath": "%s"}}\n' "$data" \
    >"$HOME/.config/Application Support/Avid/Sibelius/playback-data-export-config.json"
  app="$session/Sibelius.app"
  mkdir -p "$app/Contents/MacOS"
  cp "$host_bin" "$app/Contents/MacOS/Sibelius"
  cat >"$app/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleName</key>
  <string>Sibelius</string>
  <key>CFBundleShortVersionString</key>
  <string>2026.6</string>
</dict>
</plist>
PLIST
  sib_staves=()
  for f in "$sib_score"/*.json; do sib_staves+=("$(basename "$f" .json)"); done
  prepare_staves "$data"
  sib_seconds=$piece_seconds
  mkdir -p "$out/sibelius"
  # The host's own level, pan and reverb controllers on the last stave; the report compares
  # each stave's level with what they and its mute state give.
  printf '{"%s": {"7": 90, "10": 32, "91": 40}}\n' "${sib_staves[-1]}" >"$out/sibelius/controllers.json"
  {
    instance_steps "${sib_staves[@]}"
    echo "select ${sib_staves[-1]}"
    echo "cc 0 7 90"
    echo "cc 0 10 32"
    echo "cc 0 91 40"
    echo "process 2"
    echo "await_progress 120000"
    # Sibelius gives the position in microseconds where seconds belong.
    echo "transport playing=1 pos=0 ppq=0 tempo=100 time_scale=1000000"
    echo "play $sib_seconds $realtime record=$out/sibelius"
    echo "transport playing=0 pos=0 ppq=0"
    echo "process 4"
    echo "unload"
  } >"$session/sibelius.steps"
  say "pass 3 as Sibelius: ${sib_staves[*]} for ${sib_seconds} s"
  sib_rc=0
  phase sibelius
  run_host "$app/Contents/MacOS/Sibelius" "$session/sibelius.steps" "$out/host-sibelius.json" "$out/host-sibelius.log" || sib_rc=$?
  phase sibelius-end
  [ "$sib_rc" -eq 0 ] || host_rc=$sib_rc
  cp "$data"/*.json "$out/sibelius/"
fi

# The plug-in's own log, deciphered with the build's key.
if [ -f "$HOME/.cache/Sorvel/VST.log" ] && [ -x "$build/tools/logreader/sorvel-logreader" ]; then
  "$build/tools/logreader/sorvel-logreader" "$HOME/.cache/Sorvel/VST.log" >"$out/plugin.log" 2>&1 || true
fi
mkdir -p "$out/score"
cp "$score"/dorico/*.json "$out/score/"
cp "$score"/edit/*.json "$out/pass2/"
rc=0
phase report
python3 "$here/report.py" --out "$out" --report-tool "$report_bin" --score "$score" $check || rc=$?
[ "$host_rc" -eq 0 ] || { say "the notation host reported a failure (see $out/host-*.json)"; rc=1; }
exit $rc
