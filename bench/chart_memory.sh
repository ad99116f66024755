#!/bin/sh
# Peak resident memory of "-svg" against the same run without it, over 2,000 writer-made files
# long enough to be thinned (3,000 frames each), and 1,000 tiny files charted under a 64 MiB
# address-space limit.
#
#   bench/chart_memory.sh [build-dir]     (default: build/release)
#
# The files are made once, by qvagen, into bench/data/chart/ (git-ignored); about 440 MB.
# Needs GNU time (Debian package `time`). Runs on one core; the core count does not matter.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${1:-$source_dir/build/release}
data=$here/data/chart

[ -x /usr/bin/time ] || { echo "chart_memory.sh: GNU time (/usr/bin/time) is missing" >&2; exit 1; }
cmake --build "$build" --target qvabits qvagen >/dev/null
qvabits=$build/qvabits
qvagen=$build/tools/qvagen

make_files() {  # directory count frames
    if [ ! -f "$1/done" ]; then
        mkdir -p "$1"
        i=0
        while [ $i -lt "$2" ]; do
            "$qvagen" --version 7 --frames "$3" --kbps 8 --seed $((i + 1)) "$1/f$((100000 + i)).qva"
            i=$((i + 1))
        done
        touch "$1/done"
    fi
}
make_files "$data/long" 2000 3000
make_files "$data/tiny" 1000 3

# Maximum resident set size in KiB of the command's run.
peak() {
    /usr/bin/time -f %M -o "$data/time.txt" "$@" >/dev/null
    cat "$data/time.txt"
}

cd "$data/long"
plain=$(peak "$qvabits" '*.qva')
charted=$(peak "$qvabits" -svg "$data/chart.svg" '*.qva')
echo "2,000 files of 3,000 frames: peak RSS $plain KiB without -svg, $charted KiB with -svg" \
    "(+$((charted - plain)) KiB; chart $(stat -c %s "$data/chart.svg") bytes)"

cd "$data/tiny"
status=0
(ulimit -v 65536 && exec "$qvabits" -svg "$data/tiny.svg" '*.qva') >/dev/null 2>"$data/err.txt" ||
    status=$?
echo "1,000 tiny files under ulimit -v 65536: status $status," \
    "standard error $(wc -c <"$data/err.txt") bytes"
[ "$status" -eq 0 ] && [ ! -s "$data/err.txt" ]
