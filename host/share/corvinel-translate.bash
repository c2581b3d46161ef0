# bash completion for corvinel-translate: its commands, each command's
# options, the values of --to and --translator, and file names.

_corvinel_translate() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    # --opt=value: bash splits it at '=' into "--opt" "=" "value".
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    local commands="convert identify bench list help"
    local limits="--max-pixels --max-memory --max-input --timeout"
    local command= i
    for ((i = 1; i < COMP_CWORD; i++)); do
        case ${COMP_WORDS[i]} in
        convert | identify | bench | list | help)
            command=${COMP_WORDS[i]}
            break
            ;;
        --plugins) ((i++)) ;;
        esac
    done

    local options
    case $command in
    convert)
        options="-o --output --out-dir --to --max-size -j --jobs -n --no-clobber -q --quiet --translator --chunk
                 $limits --plugins --help"
        ;;
    identify) options="$limits --plugins --help" ;;
    bench) options="--runs --translator --chunk --plugins --help" ;;
    list) options="--plugins --help" ;;
    help) options= ;;
    *) options="--plugins --help --version" ;;
    esac

    case $prev in
    --to)
        COMPREPLY=($(compgen -W "png pam ppm pnm raw" -- "$cur"))
        return
        ;;
    --translator)
        local names
        names=$("${COMP_WORDS[0]}" list 2>/dev/null | awk '!/: not loaded: / {print $1}')
        COMPREPLY=($(compgen -W "$names" -- "$cur"))
        return
        ;;
    --out-dir | --plugins)
        COMPREPLY=($(compgen -d -- "$cur"))
        return
        ;;
    -o | --output)
        COMPREPLY=($(compgen -f -- "$cur"))
        return
        ;;
    --max-size | -j | --jobs | --chunk | --runs | --max-pixels | --max-memory | --max-input | --timeout)
        return # a number: nothing to offer
        ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    elif [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $command == help ]]; then
        COMPREPLY=($(compgen -W "convert identify bench list" -- "$cur"))
    elif [[ $command == list ]]; then
        COMPREPLY=()
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
} &&
    complete -o filenames -F _corvinel_translate corvinel-translate
