# bash completion for qvabits                                  -*- shell-script -*-
# Installed as /usr/share/bash-completion/completions/qvabits; uses bash-completion's helpers.

_qvabits() {
    local cur prev words cword
    _init_completion || return

    # Past "--" every word is a file name, even one that begins with "-".
    local i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} == -- ]]; then
            _filedir '@(qva|QVA)'
            return
        fi
    done

    case $prev in
        -svg | -csv)
            _filedir
            return
            ;;
        -files0-from)
            # "-" reads the names from standard input.
            [[ -z $cur || $cur == - ]] && COMPREPLY=(-)
            _filedir
            return
            ;;
        -priority)
            COMPREPLY=($(compgen -W 'idle normal' -- "$cur"))
            return
            ;;
        -min | -max | -minbr | -maxbr | -time | -threads)
            # A number: nothing to offer.
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '-min -max -minbr -maxbr -time -svg -threads -check -q -json
            -stats -csv -r -files0-from -priority -h --help --version --' -- "$cur"))
        return
    fi

    # Directories (for -r and for going deeper) and the streams in them.
    _filedir '@(qva|QVA)'
} &&
    complete -F _qvabits qvabits

# ex: filetype=sh
