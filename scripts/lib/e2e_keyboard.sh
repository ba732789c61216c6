# The keyboard runs of the end-to-end scripts, the same on the Linux build and under wine; sourced,
# never run. They drive Ebbwatch_Test with keys as a keyboard user does and read the result on the
# X11 display, through the window manager's (openbox's) view of the windows:
#   1. Enter at the start starts a test (its alarm box appears); the user brings the dialog over the
#      box and closes it (Alt+F4, then Escape in a second run): the close waits for the box, which
#      must come on top with the focus; Enter dismisses it and the program ends with 0.
#   2. Enter twice at the start: the first starts a test and disables the button, the second, with
#      the button disabled, is the OK command: the test stops and the program ends with 0 by itself.
# The caller provides:
#   kbd_start          starts a new instance of the program; sets kbd_pid, the process id its X11
#                      windows carry (_NET_WM_PID)
#   kbd_running        true while that instance runs
#   kbd_watch_tests    called once the dialog has the focus, before the keys of run 2
#   kbd_test_started   true when, since kbd_watch_tests, a test started (the button was pressed)
#   kbd_ended_with_0   waits for the program's end and fails unless its exit code is 0
#   kbd_fail MESSAGE...  reports a failure and ends the run
#   kbd_say MESSAGE...   reports progress
# Usage: kbd_runs
# shellcheck shell=bash disable=SC2154  # kbd_pid: set by the caller's kbd_start
source "$(dirname "${BASH_SOURCE[0]}")/waits.sh"

# Generous deadlines for a loaded machine; every wait ends as soon as its condition holds. An
# alarm takes a few hundred MiB of memory first.
kbd_window_deadline_s=${kbd_window_deadline_s:-60}
kbd_alarm_deadline_s=${kbd_alarm_deadline_s:-180}
kbd_state_deadline_s=${kbd_state_deadline_s:-30}

# Sets kbd_dialog and kbd_box to the program's visible top-level X11 windows, as decimal ids: the
# untitled dialog and the box titled with the program's name (empty while there is none).
kbd_find_windows() {
  kbd_dialog="" kbd_box=""
  local window name
  for window in $(xdotool search --onlyvisible --pid "$kbd_pid" 2>/dev/null); do
    name=$(xdotool getwindowname "$window" 2>/dev/null) || continue
    if [ "$name" = Ebbwatch_Test ]; then
      kbd_box=$window
    elif [ -z "$name" ]; then
      kbd_dialog=$window
    fi
  done
}
kbd_has_dialog() { kbd_find_windows && [ -n "$kbd_dialog" ]; }
kbd_has_box() { kbd_find_windows && [ -n "$kbd_box" ]; }
kbd_has_box_or_ended() { kbd_has_box || ! kbd_running; }

# The window with the window manager's focus, and the managed windows bottom to top, in decimal.
kbd_active_window() {
  local id
  id=$(xprop -root _NET_ACTIVE_WINDOW | sed -n 's/.*# *\(0x[0-9a-fA-F]*\).*/\1/p')
  [ -n "$id" ] && printf '%d\n' "$id"
}
kbd_stacking() {
  local id
  for id in $(xprop -root _NET_CLIENT_LIST_STACKING | sed -n 's/.*# *//p' | tr ',' ' '); do printf '%d\n' "$id"; done
}
kbd_is_active() { [ "$(kbd_active_window)" = "$1" ]; }
kbd_is_on_top() { [ "$(kbd_stacking | tail -n 1)" = "$1" ]; }
# kbd_is_above A B: A is above B in the window manager's stacking order.
kbd_is_above() {
  local from_b
  from_b=$(kbd_stacking | sed -n "/^$2\$/,\$p")
  grep -qx "$1" <<<"$from_b"
}
kbd_active_and_on_top() { kbd_is_active "$1" && kbd_is_on_top "$1"; }
kbd_active_and_above() { kbd_is_active "$1" && kbd_is_above "$1" "$2"; }

# Sets X, Y, W and H to the window's area on the screen.
kbd_geometry() {
  local info
  info=$(xwininfo -id "$1")
  X=$(awk '/Absolute upper-left X/ { print $NF }' <<<"$info")
  Y=$(awk '/Absolute upper-left Y/ { print $NF }' <<<"$info")
  W=$(awk '/^ *Width:/ { print $NF }' <<<"$info")
  H=$(awk '/^ *Height:/ { print $NF }' <<<"$info")
}

# A fresh program whose dialog has the focus, as it opens.
kbd_start_with_dialog_focused() {
  kbd_start
  wait_for "$kbd_window_deadline_s" kbd_has_dialog || kbd_fail "no dialog within $kbd_window_deadline_s s"
  wait_for "$kbd_window_deadline_s" kbd_is_active "$kbd_dialog" ||
    kbd_fail "the dialog did not have the focus at the start (active: $(kbd_active_window), dialog: $kbd_dialog)"
}

# Run 1 with the close given as an xdotool key: alt+F4 or Escape.
kbd_close_with_the_box_covered() {
  local close_key=$1 box dialog closed_at shown_at
  kbd_say "keys: Enter at the start, then $close_key with the alarm box behind the dialog"
  kbd_start_with_dialog_focused
  dialog=$kbd_dialog
  xdotool key --clearmodifiers Return
  wait_for "$kbd_alarm_deadline_s" kbd_has_box_or_ended || true
  kbd_running || kbd_fail "Enter at the start ended the program instead of starting a test"
  [ -n "$kbd_box" ] || kbd_fail "Enter at the start showed no alarm box within $kbd_alarm_deadline_s s"
  box=$kbd_box
  # The user brings the dialog to the front with a click on it, away from the button and the box.
  # The pointer is moved away first: a --sync move to where it already is can wait for many seconds.
  kbd_geometry "$dialog"
  xdotool mousemove 1 1 mousemove --sync $((X + 10)) $((Y + H - 10)) click 1
  wait_for "$kbd_state_deadline_s" kbd_active_and_above "$dialog" "$box" ||
    kbd_fail "a click on the dialog did not bring it over the alarm box (active: $(kbd_active_window); stacking:" \
      "$(kbd_stacking | paste -sd ' '); dialog $dialog, box $box)"
  local dialog_x=$X dialog_y=$Y dialog_w=$W dialog_h=$H
  kbd_geometry "$box"
  if [ "$X" -lt "$dialog_x" ] || [ "$Y" -lt "$dialog_y" ] || [ $((X + W)) -gt $((dialog_x + dialog_w)) ] ||
    [ $((Y + H)) -gt $((dialog_y + dialog_h)) ]; then
    kbd_fail "the alarm box ${W}x$H at $X,$Y is not within the dialog ${dialog_w}x$dialog_h at $dialog_x,$dialog_y"
  fi
  closed_at=$(date +%s.%N)
  xdotool key --clearmodifiers "$close_key"
  wait_for "$kbd_state_deadline_s" kbd_active_and_on_top "$box" ||
    kbd_fail "$close_key left the alarm box it waits for behind (active: $(kbd_active_window); stacking:" \
      "$(kbd_stacking | paste -sd ' '); dialog $dialog, box $box)"
  shown_at=$(date +%s.%N)
  kbd_say "the box came on top with the focus $(awk "BEGIN { printf \"%.2f\", $shown_at - $closed_at }") s after $close_key"
  # The box has the focus: Enter is its OK, and the close goes on to the program's end.
  xdotool key --clearmodifiers Return
  kbd_ended_with_0
}

# Run 2.
kbd_enter_while_disabled_closes() {
  kbd_say "keys: Enter twice at the start"
  kbd_start_with_dialog_focused
  kbd_watch_tests
  # Back to back: the second is handled right after the first one's press, long before the test's
  # alarm, which comes after a few hundred MiB.
  xdotool key --clearmodifiers --delay 0 Return Return
  kbd_ended_with_0
  kbd_test_started || kbd_fail "the first Enter started no test, or its test ended with an alarm"
  kbd_say "the second Enter, with the button disabled, closed the dialog; the test was stopped"
}

kbd_runs() {
  kbd_close_with_the_box_covered alt+F4
  kbd_close_with_the_box_covered Escape
  kbd_enter_while_disabled_closes
}
