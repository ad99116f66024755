#!/usr/bin/env bash
# Runs every fuzzer for SECONDS each (default 60) from writer-made seeds; FUZZ_JOBS=N runs N
# processes per fuzzer. A finding fails the run and prints its reproducer as an od dump. Each
# target's line gives its executions and executions a second per process.
set -euo pipefail
seconds=${1:-60}
jobs=${FUZZ_JOBS:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
build=$root/build/fuzz/fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

status=0
total=0
for target in fuzz_file fuzz_frames fuzz_args fuzz_names; do
  corpus=$work/$target
  artifacts=$work/artifacts-$target
  mkdir -p "$corpus" "$artifacts"
  case $target in
    fuzz_file) cp "$build"/seeds/file/*.qva "$corpus"/ ;;
    fuzz_frames) cp "$build"/seeds/frames/frames-* "$corpus"/ ;;
    # Command lines, trees and name lists grow from nothing.
    *) : ;;
  esac
  echo "== $target: ${seconds}s, $jobs job(s), $(ls "$corpus" | wc -l) seeds"
  # Whole files up to 80 KiB reach the ring refills; damaging inputs stay short.
  maxlen=4096
  [ "$target" = fuzz_file ] && maxlen=81920
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$maxlen"
        -print_final_stats=1 -artifact_prefix="$artifacts/")
  if [ "$jobs" -gt 1 ]; then args+=(-fork="$jobs"); fi
  log=$work/$target.log
  if ! "$build/$target" "${args[@]}" "$corpus" >"$log" 2>&1; then
    status=1
    echo "$target FAILED"
    tail -n 60 "$log"
  fi
  found=0
  for artifact in "$artifacts"/*; do
    [ -f "$artifact" ] || continue
    found=1
    echo "reproducer $(basename "$artifact") ($(stat -c %s "$artifact") bytes):"
    od -A d -t x1 "$artifact" | head -n 200
  done
  [ $found -eq 0 ] || status=1
  # Executions: the final stats of a single process, the last status line of a fork run.
  runs=$( (grep -oE "stat::number_of_executed_units: [0-9]+" "$log" || true) |
    awk '{s += $2} END {print s + 0}')
  if [ "$runs" -eq 0 ]; then
    runs=$( (grep -oE "^#[0-9]+" "$log" || true) | tail -n 1 | tr -d '#')
  fi
  echo "$target: ${runs:-0} executions, $(( ${runs:-0} / (seconds * jobs) )) a second per process"
  total=$((total + ${runs:-0}))
done
echo "fuzzing: $total executions in all"
exit $status
