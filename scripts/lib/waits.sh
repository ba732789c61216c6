# Waiting for states and for the scripts' own background processes; sourced, never run.
# shellcheck shell=bash

# wait_for SECONDS COMMAND...: runs the command, quietly, until it succeeds, looking again every
# tenth of a second; returns 1 once SECONDS have passed without success.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}

# end_child PID: ends one of the calling script's background processes and waits until it has gone.
end_child() { if kill "$1" 2>/dev/null; then wait "$1" 2>/dev/null || true; fi; }

# end_process PID SECONDS: ends a process that is not the calling script's child (one that forked
# away, such as a bus daemon) and waits, up to SECONDS, until it has gone; 1 if it is still there.
end_process() {
  kill "$1" 2>/dev/null || return 0
  wait_for "$2" eval "! kill -0 $1"
}
