#!/usr/bin/env bash
# The bash completion as a shell runs it, with and without the
# bash-completion package loaded.
# Usage: completion_test.sh COMPLETION_FILE HOST_TOOL ADAPTER
set -u
completion=$1 tool=$2 adapter=$3
failures=0 passed=0

run_cases() {
    local mode=$1
    # Words as typed, the last one the word under the cursor.
    offered() {
        COMP_WORDS=("$@")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        local function=_zarazoz232
        [[ $1 == "$adapter" ]] && function=_zarazoz232_adapter
        "$function" 2>>"$errors"
        ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort -u | tr '\n' ' '
    }
    expect() {  # expect "WHAT IS OFFERED" WORDS...
        local want=$1
        shift
        local got
        got=$(offered "$@")
        if [[ $got == "$want" ]]; then
            passed=$((passed + 1))
        else
            echo "FAILED ($mode): $* -> '$got', expected '$want'"
            failures=$((failures + 1))
        fi
    }
    contains() {  # contains WORD... -- WORDS...: each word is offered; absent words prefixed !
        local checks=() w
        while [[ $1 != -- ]]; do checks+=("$1"); shift; done
        shift
        local got
        got=" $(offered "$@")"
        for w in "${checks[@]}"; do
            if [[ $w == !* && $got == *" ${w#!} "* ]] || [[ $w != !* && $got != *" $w "* ]]; then
                echo "FAILED ($mode): $* -> '$got', looked for $w"
                failures=$((failures + 1))
                return
            fi
        done
        passed=$((passed + 1))
    }
    local errors
    errors=$(mktemp)
    expect "convert dbc demo dump gen isotp play ports send sequence serve " "$tool" ""
    expect "dump " "$tool" "du"
    expect "dump " "$tool" -p COM2 "du"
    contains -t -L -l -n -T -a -w --port --help !-I !-D !-g -- "$tool" dump -
    contains -I -L -D -g -v !-t !-a -- "$tool" gen -
    expect "A a d z " "$tool" dump -t ""
    expect "i r " "$tool" gen -I ""
    expect "" "$tool" dump -n ""
    DEVO232_COM12=/dev/null contains COM1 COM8 COM12 -- "$tool" -p ""
    contains COM3 -- "$tool" dump --port ""
    # The devices present, as the serial library lists them.
    contains $("$tool" ports -n) -- "$tool" -p ""
    # --dbc offers databases and folders, nothing else.
    local here
    here=$(mktemp -d)
    mkdir "$here/sub"
    touch "$here/body.dbc" "$here/bus.log"
    expect "$here/body.dbc $here/sub " "$tool" dump --dbc "$here/"
    # play and convert offer the logs they read, and folders.
    touch "$here/drive.blf" "$here/trace.TRC" "$here/bus.asc" "$here/notes.pdf"
    expect "$here/bus.asc $here/bus.log $here/drive.blf $here/sub $here/trace.TRC " "$tool" play "$here/"
    contains "$here/drive.blf" !"$here/notes.pdf" -- "$tool" convert "$here/"
    rm -rf "$here"
    expect "dump recv request send " "$tool" isotp ""
    expect "" "$tool" isotp send ""
    contains -s -d -p -t -b -m -n !--port -- "$tool" isotp send -
    expect "" "$tool" isotp send -p ""
    contains --pty --socketcand --allow --read-only --reconnect --port !-n -- "$tool" serve --
    expect "--feed " "$adapter" --fe
    expect "echo none wrong " "$adapter" --handshake ""
    if [[ -s $errors ]]; then
        echo "FAILED ($mode): the completion wrote to standard error: $(head -n 3 "$errors")"
        failures=$((failures + 1))
    fi
    rm -f "$errors"
}

# shellcheck source=/dev/null
source "$completion"
run_cases "plain bash"
if [[ -r /usr/share/bash-completion/bash_completion ]]; then
    # shellcheck source=/dev/null
    source /usr/share/bash-completion/bash_completion
    source "$completion"
    run_cases "bash-completion"
fi
echo "$passed passed, $failures failed"
((failures == 0))
