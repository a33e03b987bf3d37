# Bash completion for quorvel-client: subcommands, their options, and the values some
# options take. Plain bash; the bash-completion package only loads it on demand.

_quorvel_client() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD-1]}
    local subcommands="register send listen devices search get put delete device announcements status top"
    local common="--host --port --timeout --help --version"

    case $prev in
        --host | --gateway)
            COMPREPLY=($(compgen -A hostname -- "$cur"))
            return
            ;;
        --files)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -d -- "$cur"))
            return
            ;;
        --name-file)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
        --port | --timeout | --role | --count | --window | --wait | --hwaddr | --address | --interval)
            COMPREPLY=()
            return
            ;;
        --socket)
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
            return
            ;;
    esac

    # The subcommand is the first word that is neither an option nor an option's value; the
    # words of that kind after it are its operands, counted up to the one being completed.
    local word sub="" operands=0 i=1
    while [ $i -lt $COMP_CWORD ]; do
        word=${COMP_WORDS[i]}
        case $word in
            --host | --port | --timeout | --role | --count | --window | --wait | --gateway | \
                --hwaddr | --address | --files | --name-file | --max-size) i=$((i + 1)) ;;
            --socket | --interval) i=$((i + 1)) ;;
            -*) ;;
            *) if [ -z "$sub" ]; then sub=$word; else operands=$((operands + 1)); fi ;;
        esac
        i=$((i + 1))
    done

    local options
    case $sub in
        "") options="" ;;
        register) options="--once" ;;
        send) options="--reply" ;;
        listen) options="--role --count --name-file --json" ;;
        devices) options="--once --json" ;;
        search) options="--wait" ;;
        get) options="--quiet --window" ;;
        put) options="--quiet" ;;
        delete) options="" ;;
        # These two reach no gateway by --host: the device finds it or is given --gateway.
        device)
            options="--gateway --hwaddr --address --echo --files --max-size --count"
            common="--port --timeout --help --version"
            ;;
        announcements)
            options="--once --timeout --json"
            common="--help --version"
            ;;
        # The status channel is local: no --host, no --port.
        status) options="--json --prometheus --socket"; common="--timeout --help --version" ;;
        top) options="--interval --count --socket"; common="--timeout --help --version" ;;
        *) COMPREPLY=(); return ;;
    esac

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options $common" -- "$cur"))
    elif [ -z "$sub" ]; then
        COMPREPLY=($(compgen -W "$subcommands" -- "$cur"))
    else
        # Only a local name completes from this machine's files: the REMOTE of get and
        # the NAME of delete live on the gateway, which has no listing to offer.
        local local_name=no
        case $sub:$operands in
            get:1 | put:0) local_name=yes ;;
        esac
        if [ $local_name = yes ]; then
            compopt -o filenames 2>/dev/null
            COMPREPLY=($(compgen -f -- "$cur"))
        else
            COMPREPLY=()
        fi
    fi
}

complete -F _quorvel_client quorvel-client
