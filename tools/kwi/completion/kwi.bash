# SPDX-License-Identifier: MIT
# bash completion for kwi
_kwi()
{
    local cur prev words cword
    _init_completion -s || return
    local commands="path list find add remove export import batch filter check lock-status unlock help"
    case $prev in
        --file | -f | --output | -o | --data-file)
            _filedir
            return
            ;;
        --user)
            COMPREPLY=($(compgen -u -- "$cur"))
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W "binary text json" -- "$cur"))
            return
            ;;
        --ignore)
            COMPREPLY=($(compgen -W "damaged duplicate-key shadowed readable writable foreign-owner
                hard-links open-directory directory-unknown link-refused link-in-open-directory
                leftover-rewrite rewrite-in-progress fuse-hidden stale-companion
                unremovable-companion missing" -- "$cur"))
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
            add) options+=" --timeout --stale --force --data-file --random --reveal --empty-data --if-missing --first --json" ;;
            remove) options+=" --timeout --stale --force --json" ;;
            batch) options+=" --timeout --stale --force --empty-data --json" ;;
            filter) options+=" --timeout --stale --force --allow-empty --json" ;;
            import) options+=" --timeout --stale --force --format --empty-data --json" ;;
            export) options+=" --output --format --force --json" ;;
            check) options+=" --json --stale --ignore" ;;
            path | lock-status | unlock) options+=" --json" ;;
        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    if [[ -z $command ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    elif [[ $command == import || $command == batch ]]; then
        _filedir
    elif [[ $command == help ]]; then
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
    fi
}
complete -F _kwi kwi
