#!/bin/bash
# "-check -r DIR" against "-check" over the same files named on the command line, in interleaved
# rounds, for two trees: 200 files of 5 MB in 10 directories, and 10,000 files of 10 frames in
# 100 directories. Prints each command's median wall time and the walk's extra share.
#
#   bench/tree.sh [build-dir] [scratch-dir]   (defaults: build/release, /tmp/qvabits-tree)
#
# The trees are made once, by qvagen, into the scratch directory (about 1 GB); delete it to
# remake them. ROUNDS (default 15) sets the number of rounds.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(dirname "$here")
build=${1:-$source_dir/build/release}
scratch=${2:-/tmp/qvabits-tree}
rounds=${ROUNDS:-15}

cmake --build "$build" --target qvabits qvagen >/dev/null
qvabits=$build/qvabits
qvagen=$build/tools/qvagen

make_tree() {  # directory dirs files-per-dir frames kbps
    [ -f "$1/done" ] && return
    rm -rf "$1"
    mkdir -p "$1"
    local d f
    for ((d = 0; d < $2; d++)); do
        mkdir -p "$1/d$d"
        # A few distinct streams per directory, copied: making each one would take minutes.
        for ((f = 0; f < $3; f++)); do
            if ((f < 4)); then
                "$qvagen" --version 7 --frames "$4" --kbps "$5" --seed $((d * 4 + f + 1)) \
                    "$1/d$d/f$f.qva" >/dev/null
            else
                cp "$1/d$d/f$((f % 4)).qva" "$1/d$d/f$f.qva"
            fi
        done
    done
    touch "$1/done"
}

now_ns() { date +%s%N; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

time_walk() {
    local start
    start=$(now_ns)
    (cd "$1" && "$qvabits" -check -r . >/dev/null) || true
    echo $(($(now_ns) - start))
}

time_named() {
    local start
    start=$(now_ns)
    (cd "$1" && "$qvabits" -check "${names[@]}" >/dev/null) || true
    echo $(($(now_ns) - start))
}

measure() {  # name tree
    local tree=$2
    # The names in the walk's own order, so both runs read the same files in the same order.
    mapfile -t names < <(cd "$tree" && "$qvabits" -check -r . | sed -n 's/: ok$//p')
    local walk_times=() named_times=() r start
    # Warm the page cache so both commands read from memory.
    (cd "$tree" && "$qvabits" -check -r . >/dev/null) || true
    # Rounds alternate which command goes first, so neither always follows the other.
    for ((r = 0; r < rounds; r++)); do
        if ((r % 2 == 0)); then
            walk_times+=($(time_walk "$tree"))
            named_times+=($(time_named "$tree"))
        else
            named_times+=($(time_named "$tree"))
            walk_times+=($(time_walk "$tree"))
        fi
    done
    local walk named
    walk=$(printf '%s\n' "${walk_times[@]}" | median)
    named=$(printf '%s\n' "${named_times[@]}" | median)
    awk -v n="$1" -v files="${#names[@]}" -v w="$walk" -v c="$named" 'BEGIN {
        printf "%s: %d files, -check -r %.1f ms, -check named %.1f ms, walk %+.1f %%\n",
               n, files, w / 1e6, c / 1e6, (w / c - 1) * 100 }'
}

make_tree "$scratch/big" 10 20 9000 170
make_tree "$scratch/tiny" 100 100 10 170
echo "$(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg), $rounds interleaved rounds, medians"
measure "200 x 5 MB" "$scratch/big"
measure "10000 x 10 frames" "$scratch/tiny"
