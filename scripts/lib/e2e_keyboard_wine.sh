# The Windows build's side of the keyboard runs (scripts/lib/e2e_keyboard.sh): sourced by
# scripts/test-windows-e2e.sh once its own runs have passed, in its wine session on its display,
# whose functions and variables it uses (say, fail, start_program, expect_exit_code_0, app_pid,
# build, scratch). Each run starts the program anew beside the library's double, which logs
# its calls.
# shellcheck shell=bash disable=SC2154  # the calling script's variables

kbd_say() { say "$@"; }
kbd_fail() { fail "$@"; }

kbd_folder=$scratch/keys
mkdir -p "$kbd_folder"
cp "$build/bin/Ebbwatch_Test.exe" "$build/e2e/double/Ebbwatch.dll" "$kbd_folder/"

kbd_start() {
  rm -f "$kbd_folder/ebbwatch_double.log"
  start_program "$kbd_folder" "$scratch"
  kbd_pid=$app_pid
}

# Running and not yet a zombie left for the script to reap.
kbd_running() {
  local state
  state=$(ps -o stat= -p "$app_pid" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

kbd_watch_tests() { :; }

# The double's log: the worker was started and stopped, and raised no alarm.
kbd_test_started() {
  local log=$kbd_folder/ebbwatch_double.log
  grep -q '^entrance$' "$log" 2>/dev/null && grep -q '^terminate_ebbwatch true$' "$log" && ! grep -q '^alarm ' "$log"
}

kbd_ended_with_0() { expect_exit_code_0; }

source "$(dirname "${BASH_SOURCE[0]}")/e2e_keyboard.sh"
kbd_runs
