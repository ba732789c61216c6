# The Linux end-to-end run of Ebbwatch_Test, shared by the X11 and the Wayland script; sourced,
# never run. The built program with the real libEbbwatch.so runs inside a memory-limited cgroup
# made here, and is read as a screen reader reads it, through the accessibility interface (AT-SPI,
# on a session bus of the run's own): the button's name and enabled state, and the alarm box's
# title, text and button. The button must be disabled during a test; after the alarm box is
# dismissed it must be enabled again and a second press must start a test; closing the dialog must
# end the program with 0.
#
# The display script sources this file and its display's, calls e2e_setup, starts its display and
# calls e2e_run, having defined what differs between displays:
#   e2e_display_stop       ends the display (called on exit, also after a failure)
#   e2e_display_state      prints what explains a failure on the display, if anything
#   e2e_check_dialog       checks the dialog's window as the display shows it and takes its
#                          screenshot; the button's AT-SPI reading is in button_* (read_button)
#   e2e_press              presses "Start test" as a user would
#   e2e_shoot_alarm        takes the screenshot of the dialog with the alarm box
#   e2e_dismiss_alarm      dismisses the alarm box as a user would; returns 1 if its window stays
#   e2e_close              closes the dialog as a user's close box does
# and e2e_screenshots, the files its screenshots went to.
# shellcheck shell=bash

e2e_lib=$(dirname "${BASH_SOURCE[0]}")
source "$e2e_lib/output.sh"
source "$e2e_lib/waits.sh"
source "$e2e_lib/memory_cgroup.sh"
source "$e2e_lib/atspi_session.sh"

# The cgroup's limit: the alarm comes when a tenth of it is left, after a few hundred MiB. The
# headroom (51 MiB) holds a test's overshoot of a few blocks between two polls, twice.
e2e_limit_mib=512
# Generous deadlines, for a loaded machine.
e2e_window_deadline_s=30
e2e_alarm_deadline_s=180
# A test started on top of the first one's blocks alarms at the library's first poll (10 ms); a
# press that lands while the first test's worker is still ending is ignored, and retried after this.
e2e_second_alarm_deadline_s=15
e2e_exit_deadline_s=60
e2e_expected_alarm_box=$'title: Ebbwatch_Test\ntext: call_back_alarm_function is called: test done well.\nbutton: OK'

e2e_program="" e2e_program_pid="" e2e_watch_pid="" e2e_work="" e2e_images=""
e2e_screenshots=()

# e2e_setup BUILD: skips the run, with the reason, where it cannot be made (tools, root, program);
# builds the program and the library if they are not built; makes the work folder, the screenshots'
# folder (BUILD/screenshots, or the one EBBWATCH_SCREENSHOT_DIR names) and the memory cgroup; and
# has everything the run starts ended on exit.
e2e_setup() {
  local build=$1 missing
  missing=$(atspi_missing) && skip "$missing is missing (install the packages of scripts/deps.sh)"
  [ "$(id -u)" -eq 0 ] || skip "making a memory cgroup needs root"
  e2e_program=$build/bin/Ebbwatch_Test
  if [ ! -x "$e2e_program" ] || [ ! -e "$build/bin/libEbbwatch.so.2" ]; then
    [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DEBBWATCH_WERROR=ON
    cmake --build "$build" --target Ebbwatch_Test Ebbwatch
  fi
  [ -x "$e2e_program" ] || skip "$e2e_program was not built (is qt6-base-dev installed?)"
  e2e_images=$(realpath -m "${EBBWATCH_SCREENSHOT_DIR:-$build/screenshots}")
  mkdir -p "$e2e_images"
  e2e_work=$(mktemp -d)
  trap e2e_cleanup EXIT
  trap 'say "FAILED: a command failed at line $LINENO"' ERR
  memory_cgroup_make "$e2e_limit_mib" || skip "no memory cgroup could be made (no memory controller, or no permission)"
  say "cgroup v$memory_cgroup_version $memory_cgroup, limit $e2e_limit_mib MiB"
}

e2e_cleanup() {
  [ -z "$e2e_watch_pid" ] || end_child "$e2e_watch_pid"
  [ -z "$e2e_program_pid" ] || end_child "$e2e_program_pid"
  if declare -F e2e_display_stop >/dev/null; then e2e_display_stop; fi
  atspi_session_stop
  memory_cgroup_remove
  rm -rf "$e2e_work"
}

on_failure() {
  if declare -F e2e_display_state >/dev/null; then e2e_display_state; fi
}

e2e_mib() { echo $(($1 / 1024 / 1024)); }

program_running() {
  local state
  state=$(ps -o stat= -p "$e2e_program_pid" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}
program_ended() { ! program_running; }

# read_button: the button as the accessibility interface gives it: button_state (enabled or
# disabled), its extents in button_left, button_top, button_width, button_height, and button_name.
read_button() {
  local reply
  reply=$(atspi "$e2e_program_pid" button 2>/dev/null) || return 1
  read -r button_state button_left button_top button_width button_height button_name <<<"$reply"
}
button_is() { read_button && [ "$button_state" = "$1" ]; }
button_reads_enabled() { button_is enabled; }
alarm_box_shown() { atspi "$e2e_program_pid" alarm; }
no_alarm_box() { ! alarm_box_shown; }

# One watcher records the button's enabled-state changes, as the program reports them, from before
# the press until after the alarm's dismissal. The checks read its record, which holds every change in
# order however briefly the button stayed disabled and however late the watcher got to run.
recorded_since_ready() { [ "$(sed 1d "$e2e_work/button_states" | paste -sd ' ')" = "$*" ]; }
first_recorded_is() { [ "$(sed -n 2p "$e2e_work/button_states")" = "$1" ]; }

# press_until_alarm TRIES SECONDS: waits until the button reads enabled, presses it and waits SECONDS
# for an alarm box, up to TRIES times.
press_until_alarm() {
  local try
  for ((try = 0; try < $1; try++)); do
    wait_for "$e2e_window_deadline_s" button_reads_enabled || return 1
    e2e_press
    wait_for "$2" alarm_box_shown && return 0
  done
  return 1
}

# e2e_run: the run, from the program's start in the cgroup to its exit code.
e2e_run() {
  local pressed_at alarm_at usage_before usage_at_alarm read_aloud status
  atspi_session_start "$e2e_work" || fail "no session bus could be started"
  (
    memory_cgroup_enter
    exec "$e2e_program"
  ) >"$e2e_work/program.log" 2>&1 &
  e2e_program_pid=$!

  wait_for "$e2e_window_deadline_s" read_button ||
    fail "the button is not on the accessibility bus within $e2e_window_deadline_s s; program" \
      "$(ps -o stat= -p "$e2e_program_pid" || echo gone):" "$(cat "$e2e_work/program.log")" \
      "$(atspi "$e2e_program_pid" tree 2>&1)"
  [ "$button_name" = "Start test" ] || fail "the button's accessible name is '$button_name'"
  [ "$button_state" = enabled ] || fail "the button is $button_state before any press"
  say "button: '$button_name', enabled, ${button_width}x$button_height px at $button_left,$button_top (AT-SPI)"
  e2e_check_dialog

  atspi "$e2e_program_pid" watch >"$e2e_work/button_states" 2>"$e2e_work/watch.log" &
  e2e_watch_pid=$!
  wait_for "$e2e_window_deadline_s" grep -qx 'ready enabled' "$e2e_work/button_states" ||
    fail "the button's watcher did not start within $e2e_window_deadline_s s:" \
      "$(cat "$e2e_work/button_states" "$e2e_work/watch.log")"

  usage_before=$(memory_cgroup_usage_bytes)
  pressed_at=$(date +%s.%N)
  e2e_press
  wait_for "$e2e_alarm_deadline_s" alarm_box_shown || fail "no alarm box within $e2e_alarm_deadline_s s of the press"
  alarm_at=$(date +%s.%N)
  usage_at_alarm=$(memory_cgroup_usage_bytes)
  # The press disables the button for the test; the test's end enables it again, while the alarm box
  # may still show.
  wait_for "$e2e_window_deadline_s" first_recorded_is disabled ||
    fail "the button was not recorded disabled after the press; recorded:" "$(cat "$e2e_work/button_states")"
  say "button: disabled during the test (AT-SPI)"
  program_running || fail "the program ended during the test"
  say "alarm $(awk "BEGIN { printf \"%.2f\", $alarm_at - $pressed_at }") s after the press;" \
    "cgroup usage $(e2e_mib "$usage_before") MiB before, $(e2e_mib "$usage_at_alarm") MiB at the alarm of" \
    "$e2e_limit_mib MiB (alarm threshold: $((e2e_limit_mib / 10)) MiB left)"

  # The box's title, text and button, as a screen reader reads them.
  read_aloud=$(atspi "$e2e_program_pid" alarm)
  [ "$read_aloud" = "$e2e_expected_alarm_box" ] ||
    fail "the alarm box reads:" "$read_aloud" "instead of:" "$e2e_expected_alarm_box"
  say "alarm box: title, text and OK button read through AT-SPI"
  e2e_shoot_alarm
  e2e_dismiss_alarm || fail "the alarm box did not go"
  wait_for "$e2e_window_deadline_s" no_alarm_box || fail "the dismissed alarm box is still on the accessibility bus"

  # After the alarm's dismissal the button is enabled, having changed once each way.
  wait_for "$e2e_window_deadline_s" recorded_since_ready disabled enabled ||
    fail "the button was not recorded enabled again within $e2e_window_deadline_s s of the alarm's dismissal;" \
      "recorded:" "$(cat "$e2e_work/button_states")"
  end_child "$e2e_watch_pid"
  e2e_watch_pid=""
  say "button: enabled again after the alarm (AT-SPI)"

  # A second press starts a test on top of the blocks still held, whose alarm comes at once. A press
  # while the first test's worker is still ending does nothing, so it is retried.
  pressed_at=$(date +%s.%N)
  press_until_alarm 5 "$e2e_second_alarm_deadline_s" ||
    fail "no second test's alarm after 5 presses of the enabled button, $e2e_second_alarm_deadline_s s each"
  alarm_at=$(date +%s.%N)
  say "second test: alarm $(awk "BEGIN { printf \"%.2f\", $alarm_at - $pressed_at }") s after the press," \
    "cgroup usage $(e2e_mib "$(memory_cgroup_usage_bytes)") MiB"
  e2e_dismiss_alarm || fail "the second alarm box did not go"
  wait_for "$e2e_window_deadline_s" no_alarm_box || fail "the second alarm box is still on the accessibility bus"

  e2e_close
  wait_for "$e2e_exit_deadline_s" program_ended || fail "the program did not end after closing the dialog"
  status=0
  wait "$e2e_program_pid" || status=$?
  e2e_program_pid=""
  [ "$status" -eq 0 ] || fail "the program ended with $status: $(cat "$e2e_work/program.log")"
  say "peak cgroup usage $(e2e_mib "$(memory_cgroup_peak_bytes)") MiB; exit code 0; run time $SECONDS s"
  say "screenshots: ${e2e_screenshots[*]}"
  say "passed"
}
