# Bash completion for quorvel-client: subcommands, their options, and the values some
# options take. Plain bash; the bash-completion package only loads it on demand.

_quorvel_client() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local subcommands="register send listen devices search get put delete"
    local common="--host --port --timeout --help"

    case $prev in
        --host)
            COMPREPLY=($(compgen -A hostname -- "$cur"))
            return
            ;;
        --port | --timeout | --role | --count | --window | --wait)
            COMPREPLY=()
            return
            ;;
    esac

    # The subcommand is the first word that is neither an option nor an option's value.
    local word sub="" i=1
    while [ $i -lt $COMP_CWORD ]; do
        word=${COMP_WORDS[i]}
        case $word in
            --host | --port | --timeout | --role | --count | --window | --wait) i=$((i + 1)) ;;
            -*) ;;
            *) sub=$word; break ;;
        esac
        i=$((i + 1))
    done

    local options
    case $sub in
        "") options="" ;;
        register) options="--once" ;;
        send) options="--reply" ;;
        listen) options="--role --count" ;;
        devices) options="--once --json" ;;
        search) options="--wait" ;;
        get) options="--quiet --window" ;;
        put) options="--quiet" ;;
        delete) options="" ;;
        *) COMPREPLY=(); return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
    elif [ -z "$sub" ]; then
        COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    else
        case $sub in
            get | put)
                compopt -o filenames 2>/dev/null
                COMPREPLY=($(compgen -f -- "$cur"))
                ;;
            *) COMPREPLY=() ;;
        esac
    fi
}

complete -F _quorvel_client quorvel-client
