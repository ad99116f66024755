#!/bin/sh
# Measures qvabits as a whole process next to the input limit (cat) and a well-tuned entropy
# decoder (zstd -dc), and the fast path against the reference decoders (qvabench).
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
# Text from this machine (the C and C++ headers; /usr/share/doc holds much that is compressed
# already), compressed by zstd at its default level, its frames repeated until the compressed
# file is about as large as the 200 MB stream.
if [ ! -f "$data/text.tar.zst" ]; then
    tar -cf - /usr/include 2>/dev/null | zstd -q -c >"$data/text-once.tar.zst"
    : >"$data/text.tar.zst"
    while [ "$(stat -c %s "$data/text.tar.zst")" -lt 200000000 ]; do
        cat "$data/text-once.tar.zst" >>"$data/text.tar.zst"
    done
    rm "$data/text-once.tar.zst"
fi

size() { stat -c %s "$1"; }
size_of_tiny() { cat "$data"/tiny/*.qva | wc -c; }

# hyperfine's mean of the command named $2 in the CSV file $1, in seconds.
mean() { awk -F, -v name="$2" '$1 == name { print $2 }' "$1"; }
rate() { awk -v bytes="$1" -v seconds="$2" 'BEGIN { printf "%8.1f MB/s", bytes / seconds / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

csv=$(mktemp)
trap 'rm -f "$csv"' EXIT

echo "== whole process, default settings and -time 1000, output to /dev/null =="
for file in v7-200mb v6-200mb v7-1mb; do
    f=$data/$file.qva
    hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$csv" \
        -n qvabits "$qvabits $f > /dev/null" \
        -n time1000 "$qvabits -time 1000 $f > /dev/null" \
        -n cat "cat $f > /dev/null" >/dev/null
    bytes=$(size "$f")
    q=$(mean "$csv" qvabits)
    t=$(mean "$csv" time1000)
    c=$(mean "$csv" cat)
    printf '%-9s qvabits %s   -time 1000 %s (%s of default)   cat %s\n' "$file" \
        "$(rate "$bytes" "$q")" "$(rate "$bytes" "$t")" "$(ratio "$t" "$q")" "$(rate "$bytes" "$c")"
    if [ "$file" = v7-200mb ]; then v7_bytes=$bytes; v7_seconds=$q; fi
done

echo
echo "== zstd -dc on $(size "$data/text.tar.zst") compressed bytes of text =="
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$csv" \
    -n zstd "zstd -dc $data/text.tar.zst > /dev/null" >/dev/null
z=$(mean "$csv" zstd)
zbytes=$(size "$data/text.tar.zst")
printf 'zstd -dc  %s of compressed input\n' "$(rate "$zbytes" "$z")"
printf 'qvabits on v7-200mb / zstd -dc, compressed bytes per second: %s (target 2 or more)\n' \
    "$(awk -v a="$v7_bytes" -v b="$v7_seconds" -v c="$zbytes" -v d="$z" 'BEGIN { printf "%.2f", (a / b) / (c / d) }')"

echo
# qvabits expands the pattern itself, as a user would give it.
echo "== 10,000 files of 10 frames in one call =="
hyperfine --style basic --warmup 1 --runs "$runs" --export-csv "$csv" \
    -n qvabits "$qvabits '$data/tiny/*.qva' > /dev/null" \
    -n cat "cat $data/tiny/*.qva > /dev/null" >/dev/null
q=$(mean "$csv" qvabits)
c=$(mean "$csv" cat)
tiny=$(size_of_tiny)
printf 'qvabits %s   cat %s   qvabits / cat time: %s (target 3 or less)\n' \
    "$(rate "$tiny" "$q")" "$(rate "$tiny" "$c")" "$(ratio "$q" "$c")"

echo
echo "== peak resident memory =="
for file in v7-1mb v7-200mb; do
    kib=$(/usr/bin/time -v "$qvabits" "$data/$file.qva" 2>&1 >/dev/null |
        awk -F: '/Maximum resident set size/ { gsub(/ /, "", $2); print $2 }')
    printf '%-9s %6d KiB\n' "$file" "$kib"
done

echo
echo "== parse throughput, fast path against the reference decoders; one report line (qvabench) =="
# Two runs: the CSV output wants the same counters in every row.
"$build/bench/qvabench" --benchmark_filter=Format --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_FormatReportLine/ { printf "%-22s %8.1f ns a line\n", "BM_FormatReportLine", $3 }'
"$build/bench/qvabench" --benchmark_filter=Parse --benchmark_format=csv 2>/dev/null |
    awk -F, '/^"BM_Parse/ {
        name = $1; gsub(/"/, "", name); mbs = $6 / 1e6; rates[name] = mbs
        printf "%-22s %8.1f MB/s\n", name, mbs }
        END {
        for (v = 6; v <= 7; ++v) {
            f = rates["BM_ParseV" v "Fast"]; r = rates["BM_ParseV" v "Reference"]
            if (f > 0 && r > 0) printf "version %d: fast / reference %.2f (target 8 or more)\n", v, f / r
        } }'
