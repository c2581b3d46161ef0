# bash completion for corvinel-translate: its commands, each command's
# options, the values of options that take one of a set (--to) or a plug-in's
# name (--translator), and file and folder names.
#
# The commands and options come from the tool itself (`corvinel-translate
# __complete [COMMAND]` lists them from its own command-line definition, each
# option with the type of its value), so the completion follows the tool.
# Names are completed by bash-completion's _filedir where it is loaded, as
# bash's own file completion does them (spaces, quotes and backslashes in
# names included), else by a plain fallback that quotes them the same way.

# File names (or, with -d, folder names) for the word being completed.
_corvinel_translate_names() {
    if declare -F _filedir >/dev/null; then
        _filedir ${1:+"$1"}
        return
    fi
    # The word as the shell will read it: an opening quote dropped, or the
    # backslash escapes undone. Bash quotes the names it inserts (-o filenames).
    local word=$cur plain= i
    if [[ $word == [\'\"]* ]]; then
        word=${word:1}
    else
        for ((i = 0; i < ${#word}; i++)); do
            [[ ${word:i:1} == \\ ]] && ((i++))
            plain+=${word:i:1}
        done
        word=$plain
    fi
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen "${1:--f}" -- "$word"))
}

# Adds the tool's listing for one scope (none: the commands and the tool's
# own options) to `words_offered` and `value_of` (an option -> its value's
# type and the members of its set).
_corvinel_translate_listing() {
    local line name
    while IFS= read -r line; do
        name=${line%% *}
        [[ -n $name ]] || continue
        words_offered+=("$name")
        [[ $line == *' '* ]] && value_of[$name]=${line#* }
    done < <("$tool" __complete ${1:+"$1"} 2>/dev/null)
}

_corvinel_translate() {
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]} prev=
        ((cword > 0)) && prev=${words[cword - 1]}
        # --opt=value: bash splits it at '=' into "--opt" "=" "value".
        if [[ $cur == = ]]; then
            cur=
        elif [[ $prev == = ]] && ((cword > 1)); then
            prev=${words[cword - 2]}
        fi
    fi

    local tool=${words[0]} command= i
    local -a words_offered=() commands=()
    local -A value_of=()
    _corvinel_translate_listing
    for i in "${words_offered[@]}"; do
        [[ $i == -* ]] || commands+=("$i")
    done
    # The command is the first word that names one; a value of the tool's
    # own options (--plugins DIR) is not a command.
    for ((i = 1; i < cword; i++)); do
        if [[ -n ${value_of[${words[i]}]-} && ${words[i]} != *=* ]]; then
            ((i++))
        elif [[ " ${commands[*]} " == *" ${words[i]} "* ]]; then
            command=${words[i]}
            break
        fi
    done
    if [[ -n $command ]]; then
        words_offered=()
        _corvinel_translate_listing "$command"
    fi

    local value=${value_of[$prev]-}
    if [[ -n $value ]]; then
        local -a kind=($value)
        case ${kind[0]} in
        DIR) _corvinel_translate_names -d ;;
        NAME)
            local names
            names=$("$tool" list 2>/dev/null | awk '!/: not loaded: / {print $1}')
            COMPREPLY=($(compgen -W "$names" -- "$cur"))
            ;;
        OUT | FILE | IN) _corvinel_translate_names ;;
        *) ((${#kind[@]} > 1)) && COMPREPLY=($(compgen -W "${kind[*]:1}" -- "$cur")) ;;
        esac
        return
    fi

    if [[ $cur == -* ]]; then
        local -a options=()
        for i in "${words_offered[@]}"; do
            [[ $i == -* ]] && options+=("$i")
        done
        COMPREPLY=($(compgen -W "${options[*]}" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "${commands[*]}" -- "$cur"))
    elif [[ $command == help ]]; then
        COMPREPLY=($(compgen -W "${commands[*]/help/}" -- "$cur"))
    elif [[ $command != list ]]; then
        _corvinel_translate_names
    fi
} &&
    complete -F _corvinel_translate corvinel-translate
