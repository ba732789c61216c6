#!/usr/bin/env bash
# The Linux end-to-end run of Ebbwatch_Test on Wayland (scripts/lib/e2e_linux_run.sh): on a headless
# sway, read and driven only through AT-SPI: the button's Press action starts the tests, the alarm
# box's OK button's Press action dismisses it, and sway closes the dialog as a user's close box does.
# The compositor must have the dialog's title empty and the alarm box's "Ebbwatch_Test". A screenshot
# of the dialog with the alarm box goes to <build folder>/screenshots/ebbwatch_test_wayland.png, or
# to the folder EBBWATCH_SCREENSHOT_DIR names (docs/images refreshes the README's picture).
# Usage: bash scripts/test-e2e-wayland.sh [build folder, default build/linux]. Needs root for the
# cgroup; sway itself runs as the unprivileged user nobody.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/linux}
output_name=test-e2e-wayland
source scripts/lib/wayland_display.sh
source scripts/lib/e2e_linux_run.sh

for tool in sway swaymsg grim; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (install the packages of scripts/deps.sh)"
done
# Qt's Wayland platform (package qt6-wayland), without which the program cannot start on Wayland.
[[ $(ldconfig -p) == *'libQt6WaylandClient.so.6 '* ]] ||
  skip "Qt's Wayland platform (libQt6WaylandClient) is missing (install the packages of scripts/deps.sh)"
e2e_setup "$build"

e2e_display_stop() { wayland_display_stop; }
e2e_display_state() { wayland_display_state; }
wayland_display_start 1024 640 || skip "$wayland_display_problem"
say "sway on $WAYLAND_DISPLAY, as ${wayland_display_user} when run as root"

# dialog_id, dialog_x, ...: the dialog's window as sway has it (its only window before a press).
read_dialog_window() {
  local windows
  windows=$(wayland_display_windows "$e2e_program_pid") || return 1
  [ "$(wc -l <<<"$windows")" -eq 1 ] && [ -n "$windows" ] || return 1
  read -r dialog_id dialog_x dialog_y dialog_width dialog_height dialog_title <<<"$windows"
}

e2e_check_dialog() {
  wait_for "$e2e_window_deadline_s" read_dialog_window ||
    fail "sway has no window of the program within $e2e_window_deadline_s s:" "$(swaymsg -t get_tree 2>&1 | head -40)"
  [ -z "$dialog_title" ] || fail "the dialog has a title in sway: '$dialog_title'"
  say "dialog ${dialog_width}x$dialog_height px at $dialog_x,$dialog_y with sway's frame, no title"
}

e2e_press() { atspi "$e2e_program_pid" press || fail "the button's Press action could not be done"; }

# The alarm box's window: the program's window that is not the dialog.
alarm_window() { wayland_display_windows "$e2e_program_pid" | awk -v dialog="$dialog_id" '$1 != dialog'; }
has_alarm_window() { [ -n "$(alarm_window)" ]; }

# The dialog with the alarm box in front of it, and the box's title in sway.
e2e_shoot_alarm() {
  local box_x box_y box_width box_height box_title file
  wait_for "$e2e_window_deadline_s" has_alarm_window || fail "sway has no window of the alarm box"
  read -r _ box_x box_y box_width box_height box_title <<<"$(alarm_window)"
  [ "$box_title" = Ebbwatch_Test ] || fail "the alarm box's title in sway is '$box_title'"
  say "alarm box ${box_width}x$box_height px at $box_x,$box_y, titled $box_title in sway"
  file=$e2e_images/ebbwatch_test_wayland.png
  wayland_display_shoot "$file" $((box_x < dialog_x ? box_x : dialog_x)) $((box_y < dialog_y ? box_y : dialog_y)) \
    $((box_x + box_width > dialog_x + dialog_width ? box_x + box_width : dialog_x + dialog_width)) \
    $((box_y + box_height > dialog_y + dialog_height ? box_y + box_height : dialog_y + dialog_height))
  e2e_screenshots+=("$file")
}

# OK's Press action; the box's window must then go.
no_alarm_window() { ! has_alarm_window; }
e2e_dismiss_alarm() {
  atspi "$e2e_program_pid" ok || return 1
  wait_for "$e2e_window_deadline_s" no_alarm_window
}

# sway's kill: the xdg_toplevel's close event, which a user's close box sends.
e2e_close() { swaymsg "[con_id=$dialog_id] kill" >/dev/null || fail "sway could not close the dialog"; }

e2e_run
