#!/bin/bash
# SPDX-License-Identifier: MIT
# The completions offer what kwi takes: its commands, each command's
# options (an option offered is one the command accepts, and one it
# accepts is offered), and check's problem codes.
# Usage: completion_test.sh KWI SOURCE_DIR
set -u
kwi=$1
completion=$2/tools/kwi/completion
status=0
fail() { echo "completion: $*"; status=1; }

# bash: the completion function, run with bash-completion's helpers stubbed.
_init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}; words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
_filedir() { :; }
complete() { :; }
source "$completion/kwi.bash"
offered() { COMP_WORDS=(kwi "$@"); COMP_CWORD=$(($# )); COMPREPLY=(); _kwi; echo "${COMPREPLY[*]}"; }

commands=$("$kwi" --help | sed -n '/^commands:/,$p' | awk 'NR > 1 {print $1}' | sort | tr '\n' ' ')
[ "$(offered "" | tr ' ' '\n' | sort | tr '\n' ' ')" = "$commands" ] || fail "bash offers commands: $(offered ""), kwi has: $commands"
for c in $commands; do
  grep -q "^  '$c:" "$completion/_kwi" || fail "zsh does not offer the command $c"
done

options=$(grep -o '"--[a-z-]*"' "$2/tools/kwi/options/options.cpp" | tr -d '"' | sort -u)
for c in $commands; do
  [ "$c" = help ] && continue
  bash_options=" $(offered "$c" --) "
  for o in $options; do
    case $o in --retries | --wait | --help | --version | --file | --user) continue ;; esac
    # A value that parses, so that only the command's own refusal is left.
    case $o in
      --format) given=$o=text ;; --ignore) given=$o=damaged ;;
      --output | --data-file) given=$o=x ;; --random | --stale | --timeout) given=$o=1 ;;
      *) given=$o ;;
    esac
    if "$kwi" "$c" "$given" 2>&1 | grep -q "is not an option of kwi $c"; then
      [[ $bash_options == *" $o "* ]] && fail "bash offers $o for $c, which refuses it"
    else
      [[ $bash_options == *" $o "* ]] || fail "bash does not offer $o for $c"
    fi
  done
done
for o in $options; do
  case $o in --retries | --wait) continue ;; esac
  grep -q -- "$o" "$completion/_kwi" || fail "zsh does not offer $o"
done

codes=$("$kwi" --file /dev/null check --ignore no-such-code 2>&1 | sed -n 's/.*of check (\(.*\))$/\1/p' | tr -d ',' | tr ' ' '\n' | sort | tr '\n' ' ')
[ -n "$codes" ] || fail "kwi check names no problem codes"
bash_codes=$(COMP_WORDS=(kwi check --ignore ""); COMP_CWORD=3; COMPREPLY=(); _kwi; echo "${COMPREPLY[*]}" | tr ' ' '\n' | sort | tr '\n' ' ')
[ "$bash_codes" = "$codes" ] || fail "bash offers the codes $bash_codes; kwi has $codes"
zsh_codes=$(sed -n "s/.*--ignore=.*:code:(\(.*\))'.*/\1/p" "$completion/_kwi" | tr ' ' '\n' | sort | tr '\n' ' ')
[ "$zsh_codes" = "$codes" ] || fail "zsh offers the codes $zsh_codes; kwi has $codes"

[ "$status" = 0 ] && echo "completions: they offer what kwi takes"
exit "$status"
