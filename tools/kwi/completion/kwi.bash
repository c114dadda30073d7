# SPDX-License-Identifier: MIT
# bash completion for kwi
_kwi()
{
    local cur prev words cword
    _init_completion -s || return
    local commands="path list find add remove export import check lock-status unlock"
    case $prev in
        --file | -f | --output | -o | --data-file)
            _filedir
            return
            ;;
        --user)
            COMPREPLY=($(compgen -u -- "$cur"))
            return
            ;;
        --timeout | --stale | --random)
            return
            ;;
    esac
    local command="" word
    for word in "${words[@]:1:cword-1}"; do
        case $word in
            -*) ;;
            *)
                if [[ " $commands " == *" $word "* ]]; then
                    command=$word
                    break
                fi
                ;;
        esac
    done
    if [[ $cur == -* ]]; then
        local options="--file --user --help --version"
        case $command in
            list | find) options+=" --json --reveal" ;;
            add) options+=" --timeout --stale --force --data-file --random --reveal --empty-data" ;;
            remove | import) options+=" --timeout --stale --force" ;;
            export) options+=" --output" ;;
            check) options+=" --json --stale" ;;
            lock-status) options+=" --json" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $command == import ]]; then
        _filedir
    fi
}
complete -F _kwi kwi
