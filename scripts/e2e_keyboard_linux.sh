# The Linux build's side of the keyboard runs (scripts/e2e_keyboard.sh): sourced by
# scripts/test-e2e.sh once its own runs have passed, with its display, accessibility bus and memory
# cgroup, whose functions and variables it uses (say, fail, wait_for, end_child, program_running,
# program_ended, program, cgroup, work, python, root, program_pid, watch_pid, window_deadline_s,
# exit_deadline_s). Each run starts the program anew, in the cgroup, with the real library.
# shellcheck shell=bash disable=SC2154  # the calling script's variables

kbd_say() { say "$@"; }
kbd_fail() { fail "$@"; }

kbd_start() {
  (
    echo "$BASHPID" >"$cgroup/cgroup.procs"
    exec "$program"
  ) >"$work/program.log" 2>&1 &
  program_pid=$!
  kbd_pid=$program_pid
}

kbd_running() { program_running; }

# A press loads the library from beside the program: the watcher (e2e_file_opened.py) sees the file
# opened, however soon the program ends afterwards. (Its accessibility events, sent a few
# milliseconds before the end, may not leave it.)
kbd_watch_tests() {
  "$python" "$root/scripts/e2e_file_opened.py" "$(dirname "$program")/libEbbwatch.so.2" >"$work/kbd_library_opened" 2>&1 &
  watch_pid=$!
  wait_for "$window_deadline_s" grep -qx ready "$work/kbd_library_opened" ||
    fail "the library's watcher did not start within $window_deadline_s s: $(cat "$work/kbd_library_opened")"
}

# A test started: the press loaded the library. That it ended without an alarm shows in the
# program's end on its own: an alarm box waits for the user.
kbd_test_started() {
  local started=0
  wait_for "$window_deadline_s" grep -qx opened "$work/kbd_library_opened" || started=1
  end_child "$watch_pid"
  watch_pid=""
  return "$started"
}

kbd_ended_with_0() {
  wait_for "$exit_deadline_s" program_ended ||
    fail "the program did not end within $exit_deadline_s s (alarm box shown: $(xdotool search --onlyvisible --name '^Ebbwatch_Test$' 2>/dev/null | head -1))"
  local status=0
  wait "$program_pid" || status=$?
  program_pid=""
  [ "$status" -eq 0 ] || fail "the program ended with $status: $(cat "$work/program.log")"
}

source "$root/scripts/e2e_keyboard.sh"
kbd_runs
