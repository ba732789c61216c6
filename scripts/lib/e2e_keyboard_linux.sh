# The Linux build's side of the keyboard runs (scripts/lib/e2e_keyboard.sh), on X11 since xdotool
# gives the keys: sourced by scripts/test-e2e-x11.sh once its run (scripts/lib/e2e_linux_run.sh) has
# passed, with that run's display and memory cgroup, whose functions and variables it uses (say,
# fail, wait_for, end_child, program_running, program_ended, memory_cgroup_enter, atspi_python,
# e2e_program, e2e_program_pid, e2e_watch_pid, e2e_work, e2e_window_deadline_s, e2e_exit_deadline_s).
# Each run starts the program anew, in the cgroup, with the real library.
# shellcheck shell=bash disable=SC2154  # the calling script's variables

kbd_lib=$(dirname "${BASH_SOURCE[0]}")
kbd_say() { say "$@"; }
kbd_fail() { fail "$@"; }

kbd_start() {
  (
    memory_cgroup_enter
    exec "$e2e_program"
  ) >"$e2e_work/program.log" 2>&1 &
  e2e_program_pid=$!
  kbd_pid=$e2e_program_pid
}

kbd_running() { program_running; }

# A press loads the library from beside the program: the watcher (e2e_file_opened.py, run by the
# accessibility tool's interpreter) sees the file opened, however soon the program ends afterwards.
# (Its accessibility events, sent a few milliseconds before the end, may not leave it.)
kbd_watch_tests() {
  "$atspi_python" "$kbd_lib/e2e_file_opened.py" "$(dirname "$e2e_program")/libEbbwatch.so.2" \
    >"$e2e_work/kbd_library_opened" 2>&1 &
  e2e_watch_pid=$!
  wait_for "$e2e_window_deadline_s" grep -qx ready "$e2e_work/kbd_library_opened" ||
    fail "the library's watcher did not start within $e2e_window_deadline_s s: $(cat "$e2e_work/kbd_library_opened")"
}

# A test started: the press loaded the library. That it ended without an alarm shows in the
# program's end on its own: an alarm box waits for the user.
kbd_test_started() {
  local started=0
  wait_for "$e2e_window_deadline_s" grep -qx opened "$e2e_work/kbd_library_opened" || started=1
  end_child "$e2e_watch_pid"
  e2e_watch_pid=""
  return "$started"
}

kbd_ended_with_0() {
  wait_for "$e2e_exit_deadline_s" program_ended ||
    fail "the program did not end within $e2e_exit_deadline_s s (alarm box shown: $(xdotool search --onlyvisible --name '^Ebbwatch_Test$' 2>/dev/null | head -1))"
  local status=0
  wait "$e2e_program_pid" || status=$?
  e2e_program_pid=""
  [ "$status" -eq 0 ] || fail "the program ended with $status: $(cat "$e2e_work/program.log")"
}

source "$kbd_lib/e2e_keyboard.sh"
kbd_runs
