#!/usr/bin/env bash
# The Linux end-to-end run of Ebbwatch_Test on X11 (scripts/lib/e2e_linux_run.sh): under Xvfb and
# openbox, read through AT-SPI. xdotool presses "Start test" where AT-SPI puts it, dismisses the
# alarm box with Enter and closes the dialog with Alt+F4, through openbox, as a user's close box does.
# The dialog's window must have a frame and no title. Then the keyboard runs of
# scripts/lib/e2e_keyboard.sh, the same as on the Windows build (keys through xdotool, so X11 only).
# Screenshots of the dialog, and of the dialog with the alarm box, go to <build folder>/screenshots,
# or to the folder EBBWATCH_SCREENSHOT_DIR names (docs/images refreshes the README's pictures).
# Usage: bash scripts/test-e2e-x11.sh [build folder, default build/linux]. Needs root for the cgroup.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
output_name=test-e2e-x11
source scripts/lib/x_display.sh
source scripts/lib/e2e_linux_run.sh

for tool in Xvfb openbox xdotool xdpyinfo xprop xwininfo import convert; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (install the packages of scripts/deps.sh)"
done
e2e_setup "$build"

e2e_display_stop() { x_display_stop; }
e2e_display_state() { x_display_wm_state; }
x_display_start "$e2e_work" 1024x640x24 || {
  # A server that cannot be had is this machine's lack; a window manager that does not run is a fault.
  [ -n "$x_display_wm_pid" ] || skip "$x_display_problem"
  fail "$x_display_problem"
}
say "display $DISPLAY with openbox"

visible_window_of_pid() { xdotool search --onlyvisible --pid "$e2e_program_pid" 2>/dev/null | head -1 || true; }
has_window() { [ -n "$(visible_window_of_pid)" ]; }
has_frame() { xprop -id "$dialog" _NET_FRAME_EXTENTS 2>/dev/null | grep -q =; }

# client_geometry WINDOW: sets X, Y, WIDTH and HEIGHT of its client area on the screen (xwininfo's
# figures; xdotool's position of a reparented window is off by the frame).
client_geometry() {
  local info
  info=$(xwininfo -id "$1")
  X=$(echo "$info" | awk '/Absolute upper-left X/ { print $NF }')
  Y=$(echo "$info" | awk '/Absolute upper-left Y/ { print $NF }')
  WIDTH=$(echo "$info" | awk '/^ *Width:/ { print $NF }')
  HEIGHT=$(echo "$info" | awk '/^ *Height:/ { print $NF }')
}

# shoot FILE LEFT TOP RIGHT BOTTOM: a screenshot of that part of the screen.
shoot() {
  import -window root "$e2e_work/screen.png"
  # Without time stamps, so that an unchanged screen gives an unchanged file.
  convert "$e2e_work/screen.png" -crop "$(($4 - $2))x$(($5 - $3))+$2+$3" +repage -strip \
    -define png:exclude-chunks=date,time "$1"
  e2e_screenshots+=("$1")
}

# The dialog's window, its frame and empty title, its place, and where the button's centre is.
e2e_check_dialog() {
  wait_for "$e2e_window_deadline_s" has_window || true
  dialog=$(visible_window_of_pid)
  [ -n "$dialog" ] || fail "no dialog window within $e2e_window_deadline_s s:" \
    "$(xwininfo -root -children 2>&1 | tail -n +5)"
  wait_for "$e2e_window_deadline_s" has_frame || fail "the window manager gave the dialog no frame within $e2e_window_deadline_s s"
  [ -z "$(xdotool getwindowname "$dialog")" ] || fail "the dialog has a title: '$(xdotool getwindowname "$dialog")'"

  # Client geometry and the window manager's frame around it.
  client_geometry "$dialog"
  dialog_x=$X dialog_y=$Y dialog_width=$WIDTH dialog_height=$HEIGHT
  read -r frame_left frame_right frame_top frame_bottom < <(xprop -id "$dialog" _NET_FRAME_EXTENTS |
    sed -n 's/.*= *\([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\).*/\1 \2 \3 \4/p') || true
  frame_left=${frame_left:-0} frame_right=${frame_right:-0} frame_top=${frame_top:-0} frame_bottom=${frame_bottom:-0}
  say "dialog $dialog_width x $dialog_height px at $dialog_x,$dialog_y"

  # The button's centre on the screen, where the press goes.
  button_x=$((button_left + button_width / 2)) button_y=$((button_top + button_height / 2))
  [ "$button_x" -gt "$dialog_x" ] && [ "$button_x" -lt $((dialog_x + dialog_width)) ] &&
    [ "$button_y" -gt "$dialog_y" ] && [ "$button_y" -lt $((dialog_y + dialog_height)) ] ||
    fail "the button's centre $button_x,$button_y is outside the dialog"

  frame_x0=$((dialog_x - frame_left)) frame_y0=$((dialog_y - frame_top))
  frame_x1=$((dialog_x + dialog_width + frame_right)) frame_y1=$((dialog_y + dialog_height + frame_bottom))
  shoot "$e2e_images/ebbwatch_test_dialog.png" $frame_x0 $frame_y0 $frame_x1 $frame_y1
}

# The alarm box's window, found by its title.
find_alarm_window() { xdotool search --onlyvisible --name '^Ebbwatch_Test$' 2>/dev/null | head -1 || true; }
has_alarm_window() { [ -n "$(find_alarm_window)" ]; }
no_alarm_window() { ! has_alarm_window; }

# activate WINDOW: gives it the keyboard focus; false if the window manager would not.
is_active() { [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ]; }
activate() {
  local try
  for ((try = 0; try < 20; try++)); do
    xdotool windowactivate "$1" >/dev/null 2>&1 || true
    wait_for 1 is_active "$1" && return 0
  done
  return 1
}

# e2e_press: clicks the button's centre, then moves the pointer off it (to 1,1), so that the
# screenshots show the button without the pointer's hover. The --sync moves start from 2,2: a --sync
# move to where the pointer already is can wait for many seconds.
e2e_press() {
  xdotool mousemove --sync 2 2 mousemove --sync "$button_x" "$button_y" click 1 mousemove 1 1
}

# The dialog and the box together.
e2e_shoot_alarm() {
  local box left top right bottom
  wait_for "$e2e_window_deadline_s" has_alarm_window || fail "the alarm box has no window"
  box=$(find_alarm_window)
  client_geometry "$box"
  left=$((X - frame_left < frame_x0 ? X - frame_left : frame_x0))
  top=$((Y - frame_top < frame_y0 ? Y - frame_top : frame_y0))
  right=$((X + WIDTH + frame_right > frame_x1 ? X + WIDTH + frame_right : frame_x1))
  bottom=$((Y + HEIGHT + frame_bottom > frame_y1 ? Y + HEIGHT + frame_bottom : frame_y1))
  shoot "$e2e_images/ebbwatch_test_alarm.png" $((left < 0 ? 0 : left)) $((top < 0 ? 0 : top)) "$right" "$bottom"
}

# e2e_dismiss_alarm: presses Enter (the OK button) in the box until it goes.
e2e_dismiss_alarm() {
  local box try
  wait_for "$e2e_window_deadline_s" has_alarm_window || return 1
  box=$(find_alarm_window)
  for ((try = 0; try < 5; try++)); do
    activate "$box" && xdotool key --clearmodifiers Return
    wait_for 5 no_alarm_window && return 0
  done
  return 1
}

# e2e_close: the window manager's close, as the dialog's close box gives it.
e2e_close() {
  activate "$dialog" || fail "the dialog could not be given the focus"
  xdotool key --clearmodifiers alt+F4
}

e2e_run
source scripts/lib/e2e_keyboard_linux.sh
say "keyboard runs passed"
