# bash completion for vemra-config: commands, options, section names, and key paths, which
# the tool itself lists from the configuration directory named on the command line.
_vemra_config() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=
    [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local commands="init get set delete reset query list tree dump load edit watch help"
    local globals="--dir --section --library --verbose --version --help"

    # The command, the options that choose the directory, and how many arguments precede the
    # word being completed.
    local command= arguments=0 index word
    local -a where=()
    for ((index = 1; index < COMP_CWORD; index++)); do
        word=${COMP_WORDS[index]}
        case $word in
            --dir | --section | --library)
                # bash splits "--dir=X" at the "=" into three words.
                if [ "${COMP_WORDS[index + 1]}" = "=" ]; then
                    ((index++))
                fi
                where+=("$word" "$(_vemra_config_unescape "${COMP_WORDS[index + 1]}")")
                ((index++))
                ;;
            --dir=* | --section=* | --library=*)
                where+=("${word%%=*}" "$(_vemra_config_unescape "${word#*=}")")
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
    # "--dir=X" and "--dir = X": the option is the word before the "=".
    if [ "$prev" = "=" ] && [ "$COMP_CWORD" -gt 1 ]; then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    elif [ "$cur" = "=" ]; then
        prev=${COMP_WORDS[COMP_CWORD - 1]}
        cur=
    fi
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
            get) options+=" --int --text --default --json --show-origin" ;;
            set) options+=" --int --text --no-value" ;;
            query) options+=" -q --quiet" ;;
            list) options+=" --json --flat -r --recursive -z --null --show-origin" ;;
            reset) options+=" -y --yes" ;;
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
        help)
            [ "$arguments" -eq 0 ] && mapfile -t COMPREPLY < <(compgen -W "$commands" -- "$cur")
            return
            ;;
        get | set | delete | reset | query | list | tree | dump | edit | watch)
            [ "$arguments" -eq 0 ] || return
            ;;
        *)
            return
            ;;
    esac

    # Key paths, one level at a time: the children of the part before the last "/". A key
    # with keys below it is offered with its "/" and no space after it, so that the next
    # level follows. The word may hold escaped spaces or begin with a quote.
    local typed
    typed=$(_vemra_config_unescape "$cur")
    local parent=
    [[ $typed == */* ]] && parent=${typed%/*}
    local -a keys=()
    local -A parents=()
    local line key
    while IFS= read -r line; do
        key=${line%%=*}
        if [[ $key == "${parent:+$parent/}"*/* ]]; then
            local below=${key#"${parent:+$parent/}"}
            parents["${parent:+$parent/}${below%%/*}"]=1
        elif [[ $key == "$typed"* ]]; then
            keys+=("$key")
        fi
    done < <("${COMP_WORDS[0]}" "${where[@]}" list -r ${parent:+"$parent"} 2>/dev/null)
    for key in "${keys[@]}"; do
        if [ -n "${parents[$key]}" ]; then
            COMPREPLY+=("$(printf '%q' "$key")/")
        else
            COMPREPLY+=("$(printf '%q' "$key")")
        fi
    done
    if [ ${#COMPREPLY[@]} -eq 1 ] && [[ ${COMPREPLY[0]} == */ ]]; then
        compopt -o nospace 2>/dev/null
    fi
}

# A word as the shell will pass it: a leading quote dropped, backslash escapes undone.
_vemra_config_unescape() {
    local word=$1
    case $word in
        \"* | \'*) word=${word:1} ;;
    esac
    printf '%s' "${word//\\/}"
}

complete -F _vemra_config vemra-config
