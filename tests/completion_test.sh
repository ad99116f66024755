#!/usr/bin/env bash
# The bash completion script as bash-completion loads it: each case sets the words of a command
# line as bash does, calls the completion function and compares the offers with the expected ones.
#   completion_test.sh SCRIPT
set -uo pipefail
script=$1
framework=/usr/share/bash-completion/bash_completion
if [ ! -r "$framework" ]; then
    echo "SKIPPED: $framework is missing (Debian package bash-completion)"
    exit 77
fi
# shellcheck source=/dev/null
source "$framework" || exit 1
# shellcheck source=/dev/null
source "$script" || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir albums
: >song.qva
: >LOUD.QVA
: >notes.txt
: >-odd.qva

# Completes the line as typed up to its end; prints the offers sorted, one space apart.
offers() {
    local line=$1
    COMP_LINE=$line
    COMP_POINT=${#line}
    read -ra COMP_WORDS <<<"$line"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _qvabits qvabits "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

failures=0
check() {
    local line=$1 expected=$2 got
    got=$(offers "$line")
    if [ "$got" != "$expected" ]; then
        echo "FAIL: '$line': got '$got', expected '$expected'"
        failures=$((failures + 1))
    fi
}

check 'qvabits -thr' '-threads'
check 'qvabits -j' '-json'
check 'qvabits -p' '-priority'
check 'qvabits --' '-- --help --version'
check 'qvabits -m' '-max -maxbr -min -minbr'
# Streams and directories, whatever the case of the extension; other files only where a file is
# written or a list is read.
check 'qvabits ' '-odd.qva LOUD.QVA albums song.qva'
check 'qvabits -check so' 'song.qva'
check 'qvabits -svg ' '-odd.qva LOUD.QVA albums notes.txt song.qva'
check 'qvabits -csv no' 'notes.txt'
check 'qvabits -files0-from ' '- -odd.qva LOUD.QVA albums notes.txt song.qva'
check 'qvabits -priority ' 'idle normal'
check 'qvabits -priority n' 'normal'
check 'qvabits -time ' ''
# A value is not taken for an option, and after "--" a name that begins with "-" is a file.
check 'qvabits -svg -' '-odd.qva'
check 'qvabits -- -' '-odd.qva'
check 'qvabits -r -- a' 'albums'

[ "$failures" -eq 0 ] || exit 1
echo "all completion cases pass"
