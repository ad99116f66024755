#!/usr/bin/env bash
# The tool's whole output over writer-made files, against the recorded one: standard output,
# standard error, the exit status and every chart and table written, for every kind of file and
# option. A change to any byte of what users see shows here as a diff.
#   golden.sh QVABITS QVAGEN            compare
#   golden.sh QVABITS QVAGEN --update   record anew
set -uo pipefail
qvabits=$1
qvagen=$2
update=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/files"
cd "$work/files"

gen() { "$qvagen" "$@" >/dev/null || { echo "qvagen $*: failed" >&2; exit 1; }; }
gen --version 7 --frames 300 --kbps 170 --seed 1 song.qva
gen --version 7 --frames 200 --kbps 256 --seed 3 --rate 48000 --ms 0 live48.qva
gen --version 7 --frames 150 --kbps 96 --seed 7 --rate 32000 --max-band 12 low.qva
gen --version 7 --frames 120 --kbps 128 --seed 2 --id3 1024 tagged.qva
gen --version 0x17 --frames 200 --kbps 96 --seed 4 --broken-frame 120 damaged.qva
gen --version 7 --frames 100 --kbps 128 --seed 5 --truncate 20000 cut.qva
gen --version 6 --frames 200 --kbps 160 --seed 6 old6.qva
gen --version 5 --frames 90 --kbps 128 --seed 8 old5.qva
gen --version 4 --frames 90 --kbps 112 --seed 9 --broken-frame 40 old4.qva
gen --version 7 --frames 0 noframe.qva
gen --version 7 --frames 5 --seed 10 --truncate 40 headeronly.qva
: >empty.qva
printf 'not a stream at all\n' >text.qva
ln -s missing.qva dangling.qva

# One case a line: its name, then the arguments.
cases=(
  "default|*.qva"
  "threads1|-threads 1 *.qva"
  "time1000|-time 1000 *.qva"
  "time250-filters|-time 250 -min 20000 -max 60000 -minbr 100 -maxbr 250 song.qva live48.qva old6.qva"
  "filters-frame|-min 5000 -maxbr 200 song.qva damaged.qva"
  "check|-check *.qva"
  "check-threads1|-threads 1 -check *.qva"
  "stats|-stats *.qva"
  "check-stats|-check -stats song.qva damaged.qva noframe.qva"
  "csv|-csv t.csv *.qva"
  "svg|-svg c.svg *.qva"
  "svg-band|-svg c.svg -minbr 100 -maxbr 200 -time 500 song.qva old6.qva damaged.qva"
  "neighbours|-threads 1 text.qva noframe.qva dangling.qva noframe.qva song.qva noframe.qva"
  "neighbours-threads|-threads 4 text.qva noframe.qva dangling.qva noframe.qva song.qva noframe.qva"
  "neighbours-check|-check text.qva noframe.qva dangling.qva noframe.qva"
  "no-file|-check nothing*.qva"
  "usage|"
)

failed=0
for entry in "${cases[@]}"; do
  name=${entry%%|*}
  args=${entry#*|}
  rm -f t.csv c.svg
  # Word splitting and the shell's globbing of the arguments are wanted here.
  # shellcheck disable=SC2086
  "$qvabits" $args >../out.txt 2>../err.txt </dev/null
  status=$?
  {
    echo "## qvabits $args"
    cat ../out.txt
    echo "## stderr"
    cat ../err.txt
    echo "## status $status"
    for f in t.csv c.svg; do
      if [ -e "$f" ]; then
        echo "## $f"
        cat "$f"
      fi
    done
    echo "## files: $(ls -A | tr '\n' ' ')"
  } >../result.txt
  if [ "$update" = --update ]; then
    cp ../result.txt "$here/cases/$name.txt"
  elif ! diff -u "$here/cases/$name.txt" ../result.txt >../diff.txt; then
    echo "golden case $name differs:"
    head -40 ../diff.txt
    failed=1
  fi
done
exit $failed
