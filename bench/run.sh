#!/bin/sh
# Measures qvabits as a whole process next to the input limit (cat) and a well-tuned entropy
# decoder (zstd -dc): on one thread and on every core, the speed-up curve, on a busy machine,
# on two CPUs, over many small files, its memory, and the parse paths (qvabench).
#
#   bench/run.sh [build-dir]     (default: build/bench, configured with the bench preset; any
#                                other build directory needs QVABITS_BUILD_BENCH=ON)
#   RUNS=n                       rounds per table (default 3); the whole run takes a few
#                                minutes at the default
#   ONLY="names"                 only these tables: single curve busy two tiny memory parse
#                                sections json
#
# Every table runs its rows in interleaved rounds (row 1, row 2, ..., row 1, row 2, ...), so a
# change in the machine's load hits every row alike, and prints each row's median wall time,
# its median CPU time (user + system) and its CPU efficiency, CPU time / (wall time x threads).
# The machine may be shared: the CPU count and load average are printed with every table.
#
# Test files are made once, by qvagen, into bench/data/ (git-ignored); delete it to remake them.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${1:-$source_dir/build/bench}
data=$here/data
runs=${RUNS:-3}

for tool in zstd /usr/bin/time taskset; do
    command -v "$tool" >/dev/null || { echo "run.sh: $tool is missing" >&2; exit 1; }
done

# Always bring the build up to date: stale binaries would measure old code.
if [ "$build" = "$source_dir/build/bench" ] && [ ! -f "$build/CMakeCache.txt" ]; then
    (cd "$source_dir" && cmake --preset bench >/dev/null)
fi
cmake --build "$build" --target qvabits qvagen qvabench >/dev/null
qvabits=$build/qvabits
qvagen=$build/tools/qvagen

want() {
    [ -z "${ONLY:-}" ] && return 0
    case " $ONLY " in *" $1 "*) return 0 ;; *) return 1 ;; esac
}

# --- test files -------------------------------------------------------------------------
# About 559 bytes a frame at 170 kbit/s: 358,000 frames make 200 MB, 1,790 make 1 MB.
mkdir -p "$data"
[ -f "$data/v7-200mb.qva" ] || "$qvagen" --version 7 --frames 358000 --kbps 170 --seed 1 "$data/v7-200mb.qva"
[ -f "$data/v7-96k.qva" ] || "$qvagen" --version 7 --frames 634000 --kbps 96 --seed 4 "$data/v7-96k.qva"
[ -f "$data/v7-320k.qva" ] || "$qvagen" --version 7 --frames 190000 --kbps 320 --seed 5 "$data/v7-320k.qva"
[ -f "$data/v6-200mb.qva" ] || "$qvagen" --version 6 --frames 358000 --kbps 170 --seed 2 "$data/v6-200mb.qva"
[ -f "$data/v7-1mb.qva" ] || "$qvagen" --version 7 --frames 1790 --kbps 170 --seed 3 "$data/v7-1mb.qva"
# The smallest frames the writer makes (about 74 bytes) against ordinary ones, about 40 MB each.
[ -f "$data/v7-40mb-smallest.qva" ] || "$qvagen" --version 7 --frames 540000 --kbps 0.1 --seed 6 "$data/v7-40mb-smallest.qva"
[ -f "$data/v7-40mb.qva" ] || "$qvagen" --version 7 --frames 75000 --kbps 170 --seed 7 "$data/v7-40mb.qva"
# The many-file sets and zstd's corpora only for the tables that read them.
if want tiny && [ ! -f "$data/tiny/done" ]; then
    mkdir -p "$data/tiny"
    i=0
    while [ $i -lt 10000 ]; do
        "$qvagen" --version 7 --frames 10 --kbps 170 --seed $((i + 10)) "$data/tiny/t$i.qva"
        i=$((i + 1))
    done
    touch "$data/tiny/done"
fi
# A library: 200 songs of about 5 MB (about 3.5 minutes at 170 kbit/s).
if { want curve || want busy || want two; } && [ ! -f "$data/library/done" ]; then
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
want single && { [ -f "$data/include.tar.zst" ] || tar cf - -C / usr/include 2>/dev/null | zstd -q -3 -c >"$data/include.tar.zst"; }
if want single && [ ! -f "$data/text.tar.zst" ]; then
    tar -cf - /usr/include 2>/dev/null | zstd -q -c >"$data/text-once.tar.zst"
    : >"$data/text.tar.zst"
    while [ "$(stat -c %s "$data/text.tar.zst")" -lt 200000000 ]; do
        cat "$data/text-once.tar.zst" >>"$data/text.tar.zst"
    done
    rm "$data/text-once.tar.zst"
fi

size() { stat -c %s "$1"; }
sum_sizes() { cat "$@" | wc -c; }
cores=$(nproc)
target_speedup=$(awk -v c="$cores" 'BEGIN { printf "%.1f", 0.8 * (c < 12 ? c : 12) }')

work=$(mktemp -d)
busy_pids=""
stop_busy() {
    for pid in $busy_pids; do kill "$pid" 2>/dev/null || true; done
    for pid in $busy_pids; do wait "$pid" 2>/dev/null || true; done
    busy_pids=""
}
trap 'stop_busy; rm -rf "$work"' EXIT INT TERM

# `n` busy loops at normal priority, each a process of its own.
start_busy() {
    i=0
    while [ "$i" -lt "$1" ]; do
        sh -c 'while :; do :; done' &
        busy_pids="$busy_pids $!"
        i=$((i + 1))
    done
}

machine() {
    printf '(%s CPUs; load average %s)\n' "$cores" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

# A table: `row NAME THREADS COMMAND` adds a row (THREADS: the threads it may use, for the
# efficiency); `rounds` runs every row once per round, `runs` rounds, and prints the medians.
table_rows=0
row() {
    table_rows=$((table_rows + 1))
    printf '%s\n' "$1" >"$work/name.$table_rows"
    printf '%s\n' "$2" >"$work/threads.$table_rows"
    printf '%s\n' "$3" >"$work/command.$table_rows"
    : >"$work/times.$table_rows"
}
# One run of row $1: wall seconds from the clock, CPU seconds from GNU time.
run_row() {
    start=$(date +%s%N)
    /usr/bin/time -f '%U %S' -o "$work/cpu" sh -c "$(cat "$work/command.$1")" >/dev/null 2>&1 || true
    end=$(date +%s%N)
    awk -v s="$start" -v e="$end" '{ printf "%.4f %.3f\n", (e - s) / 1e9, $1 + $2 }' "$work/cpu" \
        >>"$work/times.$1"
}
median() {  # column $2 of file $1
    sort -g -k"$2" "$1" | awk -v c="$2" '{ v[NR] = $c } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
rounds() {
    n=${1:-$runs}
    r=0
    while [ "$r" -lt "$n" ]; do
        k=1
        while [ "$k" -le "$table_rows" ]; do run_row "$k"; k=$((k + 1)); done
        r=$((r + 1))
    done
    k=1
    while [ "$k" -le "$table_rows" ]; do
        wall=$(median "$work/times.$k" 1)
        cpu=$(median "$work/times.$k" 2)
        threads=$(cat "$work/threads.$k")
        printf '%s %s %s\n' "$wall" "$cpu" "$threads" >"$work/result.$k"
        awk -v name="$(cat "$work/name.$k")" -v w="$wall" -v c="$cpu" -v t="$threads" 'BEGIN {
            printf "  %-34s wall %8.3f s   cpu %8.3f s   efficiency %5.2f\n", name, w, c, c / (w * t) }'
        k=$((k + 1))
    done
    machine
}
wall_of() { cut -d' ' -f1 "$work/result.$1"; }
cpu_of() { cut -d' ' -f2 "$work/result.$1"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
new_table() {
    k=1
    while [ "$k" -le "$table_rows" ]; do rm -f "$work/"*".$k"; k=$((k + 1)); done
    table_rows=0
}

echo "Machine: $cores CPUs available to this process (nproc), $runs rounds a table."
# The counting parse takes the vector unit where the processor has AVX-512 F, BW, DQ and VL
# (QVABITS_SIMD=0 keeps the portable path).
printf 'Processor: %s; features: %s\n' \
    "$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)" \
    "$(awk '/^flags/ { for (i = 2; i <= NF; i++) if ($i ~ /^(avx2|bmi2|avx512(f|bw|dq|vl|vbmi|ifma))$/) printf "%s ", $i; exit }' /proc/cpuinfo)"

if want single; then
    echo
    echo "== one core: zstd -dc, sha256sum and -threads 1, output to /dev/null =="
    # Rates by CPU time (user + sys; zstd's I/O thread counts too), which the load of a shared
    # machine disturbs far less than wall time.
    row "zstd -dc usr/include" 1 "zstd -dc $data/include.tar.zst"
    row "sha256sum v7-200mb" 1 "sha256sum $data/v7-200mb.qva"
    for file in v7-96k v7-200mb v7-320k v6-200mb; do
        row "qvabits -threads 1 $file" 1 "$qvabits -threads 1 $data/$file.qva"
    done
    for file in v7-200mb v6-200mb; do
        row "QVABITS_SIMD=0 -threads 1 $file" 1 "QVABITS_SIMD=0 $qvabits -threads 1 $data/$file.qva"
    done
    rounds
    zrate=$(awk -v b="$(size "$data/include.tar.zst")" -v s="$(cpu_of 1)" 'BEGIN { print b / s }')
    srate=$(awk -v b="$(size "$data/v7-200mb.qva")" -v s="$(cpu_of 2)" 'BEGIN { print b / s }')
    awk -v b="$(size "$data/v7-200mb.qva")" -v s="$(cpu_of 2)" -v z="$zrate" 'BEGIN {
        printf "  %-18s %8.1f MB/s by CPU time, %.2f x zstd -dc on usr/include\n", "sha256sum", b / s / 1e6, b / s / z }'
    k=3
    for file in v7-96k v7-200mb v7-320k v6-200mb "v7-200mb portable" "v6-200mb portable"; do
        awk -v n="$file" -v b="$(size "$data/${file%% *}.qva")" -v s="$(cpu_of $k)" -v z="$zrate" -v h="$srate" 'BEGIN {
            printf "  %-18s %8.1f MB/s by CPU time, %.2f x zstd -dc on usr/include, %.2f x sha256sum\n", n, b / s / 1e6, b / s / z, b / s / h }'
        k=$((k + 1))
    done
    echo "(targets, by CPU time: v7-200mb at least 4.0x zstd -dc and 1.5x sha256sum; v6-200mb at least 3.0x zstd -dc)"
fi

# The speed-up over -threads 1 at 1, 2, 4 and 8 threads and every CPU.
curve() {  # title, command before the threads option, input
    new_table
    echo
    echo "== $1: speed-up curve =="
    for threads in 1 2 4 8 "$cores"; do
        row "-threads $threads" "$threads" "$qvabits -threads $threads $2"
    done
    row "default (every CPU)" "$cores" "$qvabits $2"
    rounds
    k=2
    for threads in 2 4 8 "$cores" default; do
        printf '  speed-up at %-8s %s\n' "$threads" "$(ratio "$(wall_of 1)" "$(wall_of $k)")"
        k=$((k + 1))
    done
    echo "(target at every CPU: at least $target_speedup, 0.8 x min(CPUs, 12))"
}
if want curve; then
    curve "200 MB file" "$data/v7-200mb.qva"
    curve "200 files of 5 MB in one call" "'$data/library/*.qva'"
    curve "-check over 200 files of 5 MB" "-check '$data/library/*.qva'"
fi

# Contention: the tool runs at idle priority, so busy loops at normal priority take the CPUs
# they run on. The default run must use what is left, and never be slower than one thread.
contention() {  # busy loops, input, target
    new_table
    echo
    echo "== $1 of $cores CPUs busy at normal priority: default against -threads 1 =="
    start_busy "$1"
    sleep 1
    row "-threads 1" 1 "$qvabits -threads 1 $2"
    row "default" "$cores" "$qvabits $2"
    rounds "${4:-$runs}"
    stop_busy
    printf '  default / -threads 1 time: %s (%s)\n' "$(ratio "$(wall_of 2)" "$(wall_of 1)")" "$3"
}
# A share of the library: about 0.7 s on one CPU for the busy rows, 1.2 s for two CPUs.
few=$(ls "$data"/library/*.qva 2>/dev/null | head -24 | tr '\n' ' ')
forty=$(ls "$data"/library/*.qva 2>/dev/null | head -40 | tr '\n' ' ')
if want busy; then
    if [ "$cores" -gt 3 ]; then
        contention $((cores - 3)) "$few" "target 0.6 or less"
    fi
    contention $((cores - 1)) "$few" "target 1.1 or less"
    # Every CPU busy leaves an idle-priority process next to nothing: one small file, one round.
    contention "$cores" "$data/v7-1mb.qva" "target: completes" 1
fi

if want two; then
    new_table
    echo
    echo "== two CPUs (taskset -c 0,1): default against -threads 1 =="
    row "-threads 1" 1 "taskset -c 0,1 $qvabits -threads 1 $forty"
    row "default" 2 "taskset -c 0,1 $qvabits $forty"
    rounds
    printf '  speed-up %s (target 1.7 or more)\n' "$(ratio "$(wall_of 1)" "$(wall_of 2)")"
fi

if want tiny; then
    new_table
    echo
    # qvabits expands the pattern itself, as a user would give it.
    echo "== 10,000 files of 10 frames in one call =="
    row "cat" 1 "cat $data/tiny/*.qva"
    row "qvabits -threads 1" 1 "$qvabits -threads 1 '$data/tiny/*.qva'"
    row "qvabits (default)" "$cores" "$qvabits '$data/tiny/*.qva'"
    rounds
    printf '  default / cat time: %s (target 1.5 or less)   default / -threads 1: %s (target below 1)\n' \
        "$(ratio "$(wall_of 3)" "$(wall_of 1)")" "$(ratio "$(wall_of 3)" "$(wall_of 2)")"
fi

if want memory; then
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
    # A job holds a bounded number of frames, so the smallest frames cost about what ordinary
    # ones of the same size do, whatever else is asked for. Interleaved, median of the rounds.
    for options in "" "-csv $work/m.csv" "-stats" "-svg $work/m.svg"; do
        : >"$work/peaks.small"
        : >"$work/peaks.ordinary"
        r=0
        while [ "$r" -lt "$runs" ]; do
            peak "$qvabits" -threads 15 $options "$data/v7-40mb-smallest.qva" >>"$work/peaks.small"
            peak "$qvabits" -threads 15 $options "$data/v7-40mb.qva" >>"$work/peaks.ordinary"
            r=$((r + 1))
        done
        small=$(median "$work/peaks.small" 1)
        ordinary=$(median "$work/peaks.ordinary" 1)
        printf -- '-threads 15 %-7s smallest frames %6d KiB   ordinary %6d KiB   ratio %s\n' \
            "${options%% *}" "$small" "$ordinary" "$(ratio "$small" "$ordinary")"
    done
    echo "(target: each ratio 1.5 or less)"

fi

if want parse; then
    echo
    echo "== parse throughput of one thread, and one report line (qvabench) =="
    # Two runs: the CSV output wants the same counters in every row.
    "$build/bench/qvabench" --benchmark_filter=Format --benchmark_format=csv 2>/dev/null |
        awk -F, '/^"BM_FormatReportLine/ { printf "%-34s %8.1f ns a line\n", "BM_FormatReportLine", $3 }'
    "$build/bench/qvabench" --benchmark_filter="Parse|Count" --benchmark_format=csv 2>/dev/null |
        awk -F, '/^"BM_/ { name = $1; gsub(/"/, "", name); printf "%-34s %8.1f MB/s\n", name, $6 / 1e6 }'

fi

if want sections; then
    new_table
    echo
    echo "== where the bits go: -stats and -csv against the default run, v7-200mb =="
    # Sections come out of the same counting pass as the default run's bits; on one thread
    # either option may cost at most 10 % more CPU time.
    # Each run writes a new table: renaming over an existing one makes ext4 flush it first.
    for threads in 1 0; do
        t=$threads
        [ "$t" = 0 ] && t=$cores
        row "-threads $threads default" "$t" "$qvabits -threads $threads $data/v7-200mb.qva"
        row "-threads $threads -stats" "$t" "$qvabits -threads $threads -stats $data/v7-200mb.qva"
        row "-threads $threads -csv" "$t" \
            "rm -f $work/table.csv; $qvabits -threads $threads -csv $work/table.csv $data/v7-200mb.qva"
    done
    rounds
    printf '  -threads 1 by CPU time: -stats %s, -csv %s of the default run (target 1.1 or less)\n' \
        "$(ratio "$(cpu_of 2)" "$(cpu_of 1)")" "$(ratio "$(cpu_of 3)" "$(cpu_of 1)")"
    printf '  every CPU by wall time: -stats %s, -csv %s of the default run\n' \
        "$(ratio "$(wall_of 5)" "$(wall_of 4)")" "$(ratio "$(wall_of 6)" "$(wall_of 4)")"
fi

if want json; then
    new_table
    echo
    echo "== -json against the text report, v7-200mb, one record or line per frame =="
    # The records are written on the lanes like the text lines; -json may cost at most 10 % more
    # CPU time, on one thread and on every core.
    for threads in 1 0; do
        t=$threads
        [ "$t" = 0 ] && t=$cores
        row "-threads $threads text" "$t" "$qvabits -threads $threads $data/v7-200mb.qva"
        row "-threads $threads -json" "$t" "$qvabits -threads $threads -json $data/v7-200mb.qva"
    done
    rounds
    printf '  -json / text CPU time: -threads 1 %s, every CPU %s (target 1.10 or less)\n' \
        "$(ratio "$(cpu_of 2)" "$(cpu_of 1)")" "$(ratio "$(cpu_of 4)" "$(cpu_of 3)")"
fi
