#!/bin/sh
# Measures qvabits as a whole process next to the input limit (cat) and a well-tuned entropy
# decoder (zstd -dc), on one thread and on every core, and the parse paths (qvabench).
#
#   bench/run.sh [build-dir]     (default: build/bench, configured with the bench preset; any
#                                other build directory needs QVABITS_BUILD_BENCH=ON)
#
# Test files are made once, by qvagen, into bench/data/ (git-ignored); delete it to remake them.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${1:-$source_dir/build/bench}
data=$here/data
runs=${RUNS:-10}

for tool in hyperfine zstd /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done

# Always bring the build up to date: stale binaries would measure old code.
if [ "$build" = "$source_dir/build/bench" ] && [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$source_dir" && cmake --preset bench >/dev/null)
fi
cmake --build "$build" --target qvabits qvagen qvabench >/dev/null
qvabits=$build/qvabits
qvagen=$build/tools/qvagen

# --- test files -------------------------------------------------------------------------
# About 559 bytes a frame at 170 kbit/s: 358,000 frames make 200 MB, 1,790 make 1 MB.
mkdir -p "$data"
[ -f "$data/v7-200mb.qva" ] || "$qvagen" --version 7 --frames 358000 --kbps 170 --seed 1 "$data/v7-200mb.qva"
[ -f "$data/v7-96k.qva" ] || "$qvagen" --version 7 --frames 634000 --kbps 96 --seed 4 "$data/v7-96k.qva"
[ -f "$data/v7-320k.qva" ] || "$qvagen" --version 7 --frames 190000 --kbps 320 --seed 5 "$data/v7-320k.qva"
[ -f "$data/v6-200mb.qva" ] || "$qvagen" --version 6 --frames 358000 --kbps 170 --seed 2 "$data/v6-200mb.qva"
[ -f "$data/v7-1mb.qva" ] || "$qvagen" --version 7 --frames 1790 --kbps 170 --seed 3 "$data/v7-1mb.qva"
if [ ! -f "$data/tiny/done" ]; then
    mkdir -p "$data/tiny"
    i=0
    while [ $i -lt 10000 ]; do
        "$qvagen" --version 7 --frames 10 --kbps 170 --seed $((i + 10)) "$data/tiny/t$i.qva"
        i=$((i + 1))
    done
    touch "$data/tiny/done"
fi
# A library: 200 songs of about 5 MB (about 3.5 minutes at 170 kbit/s).
if [ ! -f "$data/library/done" ]; then
    mkdir -p "$data/library"
    i=0
    while [ $i -lt 200 ]; do
        "$qvagen" --version 7 --frames $((8500 + i * 10)) --kbps 170 --seed $((i + 20000)) "$data/library/s$i.qva"
        i=$((i + 1))
    done
    touch "$data/library/done"
fi
# zstd's reference input: the system headers at level 3, about 14.5 MB compressed. A second
# corpus, the same archive at zstd's default level repeated to about 200 MB, shows the rate on
# a file as large as the stream.
[ -f "$data/include.tar.zst" ] || tar cf - -C / usr/include 2>/dev/null | zstd -q -3 -c >"$data/include.tar.zst"
if [ ! -f "$data/text.tar.zst" ]; then
    tar -cf - /usr/include 2>/dev/null | zstd -q -c >"$data/text-once.tar.zst"
    : >"$data/text.tar.zst"
    while [ "$(stat -c %s "$data/text.tar.zst")" -lt 200000000 ]; do
        cat "$data/text-once.tar.zst" >>"$data/text.tar.zst"
    done
    rm "$data/text-once.tar.zst"
fi

size() { stat -c %s "$1"; }
sum_sizes() { cat "$@" | wc -c; }

# hyperfine's mean of the command named $2 in the CSV file $1, in seconds.
mean() { awk -F, -v name="$2" '$1 == name { print $2 }' "$1"; }
rate() { awk -v bytes="$1" -v seconds="$2" 'BEGIN { printf "%8.1f MB/s", bytes / seconds / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
cores=$(nproc)
target_speedup=$(awk -v c="$cores" 'BEGIN { printf "%.1f", 0.6 * (c < 12 ? c : 12) }')

csv=$(mktemp)
trap 'rm -f "$csv"' EXIT

echo "Machine: $cores CPUs available to this process (nproc)."
echo
echo "== zstd -dc, rate of compressed input =="
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$csv" \
    -n include "zstd -dc $data/include.tar.zst > /dev/null" \
    -n text "zstd -dc $data/text.tar.zst > /dev/null" >/dev/null
zbytes=$(size "$data/include.tar.zst")
z=$(mean "$csv" include)
zrate=$(awk -v b="$zbytes" -v s="$z" 'BEGIN { print b / s }')
tbytes=$(size "$data/text.tar.zst")
printf 'usr/include, zstd -3 (%s bytes)   %s\n' "$zbytes" "$(rate "$zbytes" "$z")"
printf 'the same text repeated (%s bytes) %s\n' "$tbytes" "$(rate "$tbytes" "$(mean "$csv" text)")"

echo
echo "== one thread (-threads 1), default settings, output to /dev/null =="
for file in v7-96k v7-200mb v7-320k v6-200mb; do
    f=$data/$file.qva
    hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$csv" \
        -n qvabits "$qvabits -threads 1 $f > /dev/null" \
        -n time1000 "$qvabits -threads 1 -time 1000 $f > /dev/null" >/dev/null
    bytes=$(size "$f")
    q=$(mean "$csv" qvabits)
    printf '%-9s %s   -time 1000: %s of the default time   / zstd -dc on usr/include: %s\n' "$file" \
        "$(rate "$bytes" "$q")" "$(ratio "$(mean "$csv" time1000)" "$q")" \
        "$(awk -v b="$bytes" -v s="$q" -v z="$zrate" 'BEGIN { printf "%.2f", b / s / z }')"
done
echo "(target: v7-200mb, 170 kbit/s, at least 1.5x zstd -dc)"

echo
echo "== every core (default -threads) against -threads 1 =="
f=$data/v7-200mb.qva
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$csv" \
    -n one "$qvabits -threads 1 $f > /dev/null" \
    -n all "$qvabits $f > /dev/null" \
    -n cat "cat $f > /dev/null" >/dev/null
bytes=$(size "$f")
printf 'v7-200mb     one %s   all %s   speed-up %s (target %s)   cat %s\n' \
    "$(rate "$bytes" "$(mean "$csv" one)")" "$(rate "$bytes" "$(mean "$csv" all)")" \
    "$(ratio "$(mean "$csv" one)" "$(mean "$csv" all)")" "$target_speedup" \
    "$(rate "$bytes" "$(mean "$csv" cat)")"
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$csv" \
    -n one "$qvabits -threads 1 '$data/library/*.qva' > /dev/null" \
    -n all "$qvabits '$data/library/*.qva' > /dev/null" \
    -n cat "cat $data/library/*.qva > /dev/null" >/dev/null
bytes=$(sum_sizes "$data"/library/*.qva)
printf '200 x 5 MB   one %s   all %s   speed-up %s (target %s)   cat %s\n' \
    "$(rate "$bytes" "$(mean "$csv" one)")" "$(rate "$bytes" "$(mean "$csv" all)")" \
    "$(ratio "$(mean "$csv" one)" "$(mean "$csv" all)")" "$target_speedup" \
    "$(rate "$bytes" "$(mean "$csv" cat)")"

echo
# qvabits expands the pattern itself, as a user would give it.
echo "== 10,000 files of 10 frames in one call (default -threads) =="
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$csv" \
    -n qvabits "$qvabits '$data/tiny/*.qva' > /dev/null" \
    -n cat "cat $data/tiny/*.qva > /dev/null" >/dev/null
q=$(mean "$csv" qvabits)
c=$(mean "$csv" cat)
printf 'qvabits / cat time: %s (target 2 or less)\n' "$(ratio "$q" "$c")"

echo
echo "== peak resident memory =="
peak() {
    /usr/bin/time -v "$@" 2>&1 >/dev/null |
        awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }'
}
for threads in 1 "$cores" 15; do
    printf -- '-threads %-3s v7-1mb %6d KiB   v7-200mb %6d KiB\n' "$threads" \
        "$(peak "$qvabits" -threads "$threads" "$data/v7-1mb.qva")" \
        "$(peak "$qvabits" -threads "$threads" "$data/v7-200mb.qva")"
done
echo "(targets: the two files within 1 MiB of each other; at most 65536 KiB at 15 threads)"

echo
echo "== parse throughput of one thread, and one report line (qvabench) =="
# Two runs: the CSV output wants the same counters in every row.
"$build/bench/qvabench" --benchmark_filter=Format --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_FormatReportLine/ { printf "%-34s %8.1f ns a line\n", "BM_FormatReportLine", $3 }'
"$build/bench/qvabench" --benchmark_filter="Parse|Count" --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_/ { name = $1; gsub(/"/, "", name); printf "%-34s %8.1f MB/s\n", name, $6 / 1e6 }'

echo
echo "== where the bits go: -stats and -csv against the default run =="
# Sections are counted only when asked for; either option may cost at most 25 % more time.
# Each run writes a new table: renaming over an existing one makes ext4 flush it first.
table=$(mktemp)
trap 'rm -f "$csv" "$table"' EXIT
for threads in 1 0; do
    for file in v7-200mb v6-200mb; do
        f=$data/$file.qva
        hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$csv" \
            --prepare "rm -f $table" \
            -n default "$qvabits -threads $threads $f > /dev/null" \
            -n stats "$qvabits -threads $threads -stats $f > /dev/null" \
            -n table "$qvabits -threads $threads -csv $table $f > /dev/null" >/dev/null
        d=$(mean "$csv" default)
        printf -- '-threads %s %-9s default %s   -stats %s of it   -csv %s of it (target 1.25 or less)\n' \
            "$threads" "$file" "$(rate "$(size "$f")" "$d")" "$(ratio "$(mean "$csv" stats)" "$d")" \
            "$(ratio "$(mean "$csv" table)" "$d")"
    done
done
