#!/usr/bin/env bash
# Builds the fuzz targets with clang-14 (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# in build-fuzz and runs them.
#   tools/fuzz.sh [target] [seconds]   mutate from the seed corpus (every target when none is
#                                      named; default 600 s each), one worker per target
#   tools/fuzz.sh replay               run each target once over its seeds and reproducers
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
source tools/env.sh

build=build-fuzz
if [ ! -f "$build/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DSORVEL_FUZZ=ON >/dev/null
fi
cmake --build "$build" -j "$SORVEL_JOBS"

targets=$(cd tests/fuzz && ls corpus)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

if [ "${1:-}" = replay ]; then
  status=0
  for t in $targets; do
    inputs=("tests/fuzz/corpus/$t")
    [ -d "tests/fuzz/reproducers/$t" ] && inputs+=("tests/fuzz/reproducers/$t")
    # Given files rather than folders, libFuzzer runs each once and mutates nothing.
    files=$(find "${inputs[@]}" -type f | sort)
    if "$build/tests/fuzz/$t" -rss_limit_mb=2048 -timeout=30 $files >"$build/$t.replay.log" 2>&1; then
      echo "$t: $(echo "$files" | wc -l) inputs passed"
    else
      echo "$t: FAILED (see $build/$t.replay.log)"; tail -40 "$build/$t.replay.log"; status=1
    fi
  done
  exit $status
fi

only=${1:-}
seconds=${2:-600}
for t in $targets; do
  [ -n "$only" ] && [ "$only" != "$t" ] && continue
  work="$build/corpus/$t"
  mkdir -p "$work" "$build/artifacts/$t"
  cp -n tests/fuzz/corpus/"$t"/* "$work"/ 2>/dev/null || true
  echo "== $t for ${seconds}s"
  "$build/tests/fuzz/$t" "$work" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
    -max_len=70000 -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" 2>&1 | tee "$build/$t.fuzz.log" | grep -E "^(#[0-9]+ +DONE|stat::|==|SUMMARY|artifact)" || true
done
