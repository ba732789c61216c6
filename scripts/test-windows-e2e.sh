#!/usr/bin/env bash
# Runs Ebbwatch_Test.exe end to end under wine, in Xvfb with openbox: a test against a double of
# Ebbwatch.dll whose alarm fires once the program holds a set amount of memory (wine reports the
# host's memory and ignores cgroups, so the real alarm cannot be brought about safely); a press
# and a close with the real Ebbwatch.dll; a press with the library only in the current folder; and
# the keyboard runs of scripts/lib/e2e_keyboard.sh against the double, the same as on the Linux build.
# Usage: bash scripts/test-windows-e2e.sh [--build DIR] [--screenshot FILE.png]
#   (needs the packages of scripts/deps.sh; configures DIR, by default build/windows, as
#   scripts/test-windows.sh does if it is not configured yet, and builds what the runs need)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$root/build/windows
screenshot_copy=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$(realpath -m "${2:?--build needs a folder}"); shift 2 ;;
    --screenshot) screenshot_copy=$(realpath -m "${2:?--screenshot needs a file name}"); shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--screenshot FILE.png]" >&2; exit 2 ;;
  esac
done

source scripts/lib/output.sh
source scripts/lib/wine_env.sh
source scripts/lib/windows_build.sh
source scripts/lib/x_display.sh

# Deadlines, generous for a loaded machine; each ends the wait as soon as its condition holds.
window_deadline_ms=60000
state_deadline_ms=30000
exit_deadline_s=60

[ -f "$build/CMakeCache.txt" ] || windows_configure "$build"
cmake --build "$build" -j "$(nproc)" --target Ebbwatch Ebbwatch_Test ebbwatch_test_double ebbwatch_test_wine_probe

# A wine prefix of this run's own, made once in the build folder.
wine_env "$build" "$build/e2e/wineprefix" || fail "no wine found; install the packages of scripts/deps.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ebbwatch-e2e.XXXXXX")
app_pid=""
cleanup() {
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  wine_server_stop
  x_display_stop
  rm -rf "$scratch"
}
trap cleanup EXIT
on_failure() { x_display_wm_state; }

x_display_start "$scratch" 1024x768x24 || fail "$x_display_problem"
say "display $DISPLAY with openbox"

wine_server_start || fail "a wineserver already runs for $WINEPREFIX (another run?)"
wine_prefix_boot

probe() {
  "$wine_loader" "$build/e2e/wine_probe.exe" "$@" | tr -d '\r'
}
# The value of key in probe output: value_of KEY <<<"$output"
value_of() {
  sed -n "s/^$1=//p" | head -n 1
}
expect() {  # expect WHAT ACTUAL EXPECTED
  [ "$2" = "$3" ] || fail "$1: got '$2', expected '$3'"
}

# Starts a copy of the program from folder, with the current directory cwd.
start_program() {
  local folder=$1 cwd=$2
  (cd "$cwd" && exec "$wine_loader" "$folder/Ebbwatch_Test.exe") >"$scratch/program.out" 2>&1 &
  app_pid=$!
}

# Waits for the program to end and checks its exit code.
program_ended() { ! kill -0 "$app_pid" 2>/dev/null; }
expect_exit_code_0() {
  local code=0
  wait_for "$exit_deadline_s" program_ended || fail "the program did not end within $exit_deadline_s s of WM_CLOSE"
  wait "$app_pid" || code=$?
  app_pid=""
  expect "exit code" "$code" 0
}

# The dialog as it opens: every value the user sees, and its place in the middle of the work area.
check_dialog() {
  local info
  info=$(probe dialog "$window_deadline_ms") || fail "no dialog with the \"Start test\" button appeared"
  expect "dialog caption" "$(value_of title <<<"$info")" ""
  # The template's 0x90CE0048 with what Windows adds to every dialog: WS_CLIPSIBLINGS, DS_3DLOOK.
  expect "dialog style" "$(value_of style <<<"$info")" 0x94CE004C
  expect "dialog shown on the taskbar" "$(value_of exstyle_appwindow <<<"$info")" 1
  expect "dialog owner" "$(value_of owner <<<"$info")" 0
  expect "button text" "$(value_of button_text <<<"$info")" "Start test"
  expect "button style" "$(value_of button_style <<<"$info")" 0x50010000
  expect "button enabled" "$(value_of button_enabled <<<"$info")" 1
  local dx dy dw dh wx wy ww wh
  IFS=, read -r dx dy dw dh <<<"$(value_of dialog <<<"$info")"
  IFS=, read -r wx wy ww wh <<<"$(value_of work_area <<<"$info")"
  local off_x=$(((dx + dw / 2) - (wx + ww / 2))) off_y=$(((dy + dh / 2) - (wy + wh / 2)))
  if [ "${off_x#-}" -gt 1 ] || [ "${off_y#-}" -gt 1 ]; then
    fail "dialog at $dx,$dy ${dw}x$dh is not centred in the work area $wx,$wy ${ww}x$wh"
  fi
  button_center=$(value_of button_center <<<"$info")
  say "dialog ${dw}x$dh centred at $dx,$dy; button at $(value_of button <<<"$info")"
}

press_button() {
  # shellcheck disable=SC2086  # "X Y"
  xdotool mousemove $button_center click 1
}

# ---- 1. A whole test against the double ---------------------------------------------------------
say "run 1: a test against the library's double"
mkdir -p "$scratch/double"
cp "$build/bin/Ebbwatch_Test.exe" "$build/e2e/double/Ebbwatch.dll" "$scratch/double/"
start_program "$scratch/double" "$scratch"
check_dialog
press_button
# The alarm box, found by its title on the X display.
timeout $((window_deadline_ms / 1000)) xdotool search --sync --onlyvisible --name '^Ebbwatch_Test$' >/dev/null ||
  fail "no alarm box titled Ebbwatch_Test appeared after the press"
alarm=$(probe alarm "$state_deadline_ms") || fail "the alarm box is not a dialog titled Ebbwatch_Test"
expect "alarm text" "$(value_of text <<<"$alarm")" 'call_back_alarm_function is called: test done well.\n'
expect "alarm buttons" "$(value_of buttons <<<"$alarm")" 1
expect "alarm button" "$(value_of button <<<"$alarm")" OK
expect "alarm icon" "$(value_of icon <<<"$alarm")" 1
expect "alarm owner" "$(value_of owner <<<"$alarm")" 0
expect "dialog usable while the alarm is shown" "$(value_of dialog_enabled <<<"$alarm")" 1
import -window root "$scratch/alarm.png"
if [ -n "$screenshot_copy" ]; then
  mkdir -p "$(dirname "$screenshot_copy")"
  cp "$scratch/alarm.png" "$screenshot_copy"
  say "screenshot written to $screenshot_copy"
fi
# shellcheck disable=SC2046  # "X Y"
xdotool mousemove $(value_of ok_center <<<"$alarm") click 1
probe alarm-gone "$state_deadline_ms" >/dev/null || fail "the alarm box stayed after OK was clicked"
probe enabled "$state_deadline_ms" >/dev/null || fail "the button was not enabled again after the alarm"
log=$scratch/double/ebbwatch_double.log
wait_for $((state_deadline_ms / 1000)) grep -q '^terminate_ebbwatch true$' "$log" || true
grep -q '^entrance$' "$log" || fail "the double's entrance was not called"
grep -q '^set_call_back_alarm_function$' "$log" || fail "no alarm function was registered"
grep -q '^alarm ' "$log" || fail "the double raised no alarm"
grep -q '^terminate_ebbwatch true$' "$log" || fail "the worker was not stopped after the alarm"
say "double's log: $(tr '\n' ';' <"$log")"
probe close "$state_deadline_ms" >/dev/null || fail "no dialog to close"
expect_exit_code_0
say "run 1 passed"

# ---- 2. The real library: a press starts its worker, a close mid-test ends cleanly ------------
say "run 2: a press and a close mid-test with the real Ebbwatch.dll"
mkdir -p "$scratch/real"
cp "$build/bin/Ebbwatch_Test.exe" "$build/bin/Ebbwatch.dll" "$scratch/real/"
start_program "$scratch/real" "$scratch"
check_dialog
before=$(probe process "$state_deadline_ms") || fail "no dialog"
threads_before=$(value_of threads <<<"$before")
expect "library loaded before the press" "$(value_of library <<<"$before")" ""
press_button
during=$(probe close-when-running "$state_deadline_ms") || fail "the button was not disabled by the press"
threads_during=$(value_of threads <<<"$during")
library=$(value_of library <<<"$during")
[[ "${library,,}" == *'\real\ebbwatch.dll' ]] || fail "Ebbwatch.dll loaded from '$library', not beside the program"
[ "$threads_during" -ge $((threads_before + 2)) ] ||
  fail "$threads_before threads before the press, $threads_during during the test: no worker and pressure thread"
say "during the test: $threads_before -> $threads_during threads, $library, $(value_of working_set_bytes <<<"$during") bytes"
expect_exit_code_0
say "run 2 passed"

# ---- 3. The library only in the current directory: a press changes nothing; F1 ----------------
say "run 3: Ebbwatch.dll in the current directory only, and F1"
mkdir -p "$scratch/alone" "$scratch/cwd"
cp "$build/bin/Ebbwatch_Test.exe" "$scratch/alone/"
cp "$build/e2e/double/Ebbwatch.dll" "$scratch/cwd/"
start_program "$scratch/alone" "$scratch/cwd"
check_dialog
after_click=$(probe click "$state_deadline_ms") || fail "could not click the button"
expect "button after a press without a library beside the program" "$(value_of button_enabled <<<"$after_click")" 1
expect "library loaded from elsewhere" "$(value_of library <<<"$after_click")" ""
[ ! -e "$scratch/cwd/ebbwatch_double.log" ] || fail "the library in the current directory was used"
# F1, the Help command: a box titled with the program's name, modal to the dialog.
xdotool key F1
timeout $((window_deadline_ms / 1000)) xdotool search --sync --onlyvisible --name '^Ebbwatch_Test$' >/dev/null ||
  fail "F1 showed no box titled Ebbwatch_Test"
help=$(probe alarm "$state_deadline_ms") || fail "the help box is not a dialog titled Ebbwatch_Test"
[[ "$(value_of text <<<"$help")" == *help* ]] || fail "the help box says '$(value_of text <<<"$help")'"
expect "help box owner" "$(value_of owner <<<"$help")" 1
expect "dialog while the help box is shown" "$(value_of dialog_enabled <<<"$help")" 0
# shellcheck disable=SC2046  # "X Y"
xdotool mousemove $(value_of ok_center <<<"$help") click 1
probe alarm-gone "$state_deadline_ms" >/dev/null || fail "the help box stayed after OK was clicked"
probe close "$state_deadline_ms" >/dev/null || fail "no dialog to close"
expect_exit_code_0
say "run 3 passed"

# ---- 4. Keyboard runs, the same as on the Linux build ----------------------------------------------
source "$root/scripts/lib/e2e_keyboard_wine.sh"

say "all wine end-to-end runs passed"
