# bash completion for vemra-config: commands, options, section names, and key paths, which
# the tool itself lists from the configuration directory named on the command line.
_vemra_config() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="init get set delete query list tree dump load watch"
    local globals="--dir --section --library --version --help"

    # The command, the options that choose the directory, and how many arguments precede the
    # word being completed.
    local command= arguments=0 index word
    local -a where=()
    for ((index = 1; index < COMP_CWORD; index++)); do
        word=${COMP_WORDS[index]}
        case $word in
            --dir | --section | --library)
                where+=("$word" "${COMP_WORDS[index + 1]}")
                ((index++))
                ;;
            --default)
                ((index++))
                ;;
            -*) ;;
            *)
                if [ -z "$command" ]; then
                    command=$word
                else
                    ((arguments++))
                fi
                ;;
        esac
    done

    COMPREPLY=()
    case $prev in
        --dir)
            mapfile -t COMPREPLY < <(compgen -d -- "$cur")
            return
            ;;
        --section)
            mapfile -t COMPREPLY < <(compgen -W "personal shared both" -- "$cur")
            return
            ;;
        --library)
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        --default)
            return
            ;;
    esac

    if [[ $cur == -* ]]; then
        local options=$globals
        case $command in
            get) options+=" --int --text --default --json" ;;
            set) options+=" --int --text --no-value" ;;
            query) options+=" -q --quiet" ;;
            list) options+=" --json --flat -r --recursive -z --null" ;;
            tree) options+=" --json --flat -z --null" ;;
            load) options+=" --replace -n --dry-run" ;;
            watch) options+=" --json" ;;
        esac
        mapfile -t COMPREPLY < <(compgen -W "$options" -- "$cur")
        return
    fi
    if [ -z "$command" ]; then
        mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
        return
    fi
    case $command in
        load)
            [ "$arguments" -eq 0 ] && mapfile -t COMPREPLY < <(compgen -f -- "$cur")
            return
            ;;
        get | set | delete | query | list | tree | dump | watch)
            [ "$arguments" -eq 0 ] || return
            ;;
        *)
            return
            ;;
    esac

    # Key paths, one level at a time: the children of the part before the last "/".
    local parent=
    [[ $cur == */* ]] && parent=${cur%/*}
    local -a keys=()
    local key
    while IFS=$'\t' read -r key _; do
        [[ $key == "$cur"* ]] && keys+=("$key")
    done < <("${COMP_WORDS[0]}" "${where[@]}" list ${parent:+"$parent"} 2>/dev/null)
    for key in "${keys[@]}"; do
        COMPREPLY+=("$(printf '%q' "$key")")
    done
}
complete -F _vemra_config vemra-config
