#!/usr/bin/env bash
# The Linux end-to-end run of Ebbwatch_Test: the built program with the real libEbbwatch.so, under
# Xvfb and openbox, inside a memory-limited cgroup made here. The dialog is read as a screen reader
# reads it, through the accessibility interface (AT-SPI, on a session bus of the run's own): the
# button's name, enabled state and position, and the alarm box's title, text and button. xdotool
# presses "Start test" where AT-SPI puts it; the button must be disabled during the test; after the
# alarm box is dismissed it must be enabled again and a second press must start a test; closing the
# dialog must end the program with 0. Then the keyboard runs of scripts/e2e_keyboard.sh, the same as
# on the Windows build. Screenshots go to <build folder>/screenshots, or to the folder
# EBBWATCH_SCREENSHOT_DIR names (docs/images refreshes the README's pictures).
# Usage: bash scripts/test-e2e.sh [build folder, default build/linux]. Needs root for the cgroup.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build/linux}
started=$SECONDS

# The cgroup's limit: the alarm comes when a tenth of it is left, after a few hundred MiB. The
# headroom (51 MiB) holds a test's overshoot of a few blocks between two polls, twice.
limit_mib=512
# Generous deadlines, for a loaded machine.
window_deadline_s=30
alarm_deadline_s=180
# A test started on top of the first one's blocks alarms at the library's first poll (10 ms); a
# press that lands while the first test's worker is still ending is ignored, and retried after this.
second_alarm_deadline_s=15
exit_deadline_s=60
images=$(realpath -m "${EBBWATCH_SCREENSHOT_DIR:-$build/screenshots}")
mkdir -p "$images"

say() { echo "test-e2e [$((SECONDS - started)) s]: $*"; }
skip() { say "SKIPPED: $*"; exit 0; }
fail() {
  say "FAILED: $*"
  # The window manager's state explains most focus and frame failures.
  if [ -n "${wm_pid:-}" ]; then
    kill -0 "$wm_pid" 2>/dev/null || say "openbox had ended"
    [ ! -s "$work/openbox.log" ] || say "openbox said: $(tail -n 5 "$work/openbox.log")"
  fi
  exit 1
}
trap 'say "FAILED: a command failed at line $LINENO"' ERR

for tool in Xvfb openbox xdotool xdpyinfo xprop xwininfo import convert dbus-daemon; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing (install the packages of scripts/deps.sh)"
done
# Debian's own interpreter, which has python3-gi and the AT-SPI bindings (another python3 earlier on
# the PATH, such as a pyenv one, may have neither).
python=/usr/bin/python3
"$python" -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' 2>/dev/null ||
  skip "$python cannot load the AT-SPI bindings (install the packages of scripts/deps.sh)"
[ "$(id -u)" -eq 0 ] || skip "making a memory cgroup needs root"

program=$build/bin/Ebbwatch_Test
if [ ! -x "$program" ] || [ ! -e "$build/bin/libEbbwatch.so.2" ]; then
  [ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" --target Ebbwatch_Test Ebbwatch
fi
[ -x "$program" ] || skip "$program was not built (is qt6-base-dev installed?)"

# ---- A memory cgroup of our own -------------------------------------------------------------------
cgroup=""
cgroup_version=""
memory_enabled_in=""  # a v2 parent whose subtree_control had no memory controller until we added it
# undo_memory_controller: takes the memory controller back out of the parent's subtree_control, if
# it was this script that put it there.
undo_memory_controller() {
  [ -n "$memory_enabled_in" ] || return 0
  if echo -memory >"$memory_enabled_in/cgroup.subtree_control" 2>/dev/null; then
    memory_enabled_in=""
  else
    say "could not take the memory controller out of $memory_enabled_in/cgroup.subtree_control again"
  fi
}
# make_limited_child PARENT LIMIT_FILE NO_SWAP_FILE VERSION: makes our cgroup below PARENT with the
# limit written to LIMIT_FILE and swap turned off through NO_SWAP_FILE; fails, leaving nothing, when
# the limit cannot be set.
make_limited_child() {
  local child=$1/ebbwatch_e2e_$$
  mkdir "$child" 2>/dev/null || return 1
  if ! echo $((limit_mib * 1024 * 1024)) >"$child/$2" 2>/dev/null; then
    rmdir "$child"
    return 1
  fi
  echo 0 >"$child/$3" 2>/dev/null || true
  cgroup=$child cgroup_version=$4
}
make_cgroup() {
  local mount_point own parent
  # cgroup v2 with the memory controller.
  mount_point=$(awk '$9 == "cgroup2" { print $5; exit }' /proc/self/mountinfo)
  if [ -n "$mount_point" ] && grep -qw memory "$mount_point/cgroup.controllers" 2>/dev/null; then
    own=$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)
    # A child of our own cgroup's parent (v2 puts processes only in leaves), else of the root.
    for parent in "$mount_point$(dirname "$own")" "$mount_point"; do
      [ -d "$parent" ] || continue
      if ! grep -qw memory "$parent/cgroup.subtree_control" 2>/dev/null; then
        echo +memory >"$parent/cgroup.subtree_control" 2>/dev/null || continue
        memory_enabled_in=$parent
      fi
      make_limited_child "$parent" memory.max memory.swap.max 2 && return 0
      undo_memory_controller
    done
  fi
  # cgroup v1's memory hierarchy.
  mount_point=$(awk '$9 == "cgroup" && $NF ~ /(^|,)memory(,|$)/ { print $5; exit }' /proc/self/mountinfo)
  if [ -n "$mount_point" ]; then
    own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)
    for parent in "$mount_point$own" "$mount_point"; do
      [ -d "$parent" ] || continue
      make_limited_child "$parent" memory.limit_in_bytes memory.swappiness 1 && return 0
    done
  fi
  return 1
}
usage_bytes() {
  if [ "$cgroup_version" = 2 ]; then cat "$cgroup/memory.current"; else cat "$cgroup/memory.usage_in_bytes"; fi
}
peak_bytes() {
  if [ "$cgroup_version" = 2 ]; then cat "$cgroup/memory.peak" 2>/dev/null || echo 0
  else cat "$cgroup/memory.max_usage_in_bytes"; fi
}
mib() { echo $(($1 / 1024 / 1024)); }

xvfb_pid="" wm_pid="" bus_pid="" program_pid="" watch_pid="" work=$(mktemp -d)
# end_child PID: ends one of this script's background processes and waits until it has gone.
end_child() { if kill "$1" 2>/dev/null; then wait "$1" 2>/dev/null || true; fi; }
cleanup() {
  [ -z "$watch_pid" ] || end_child "$watch_pid"
  [ -z "$program_pid" ] || end_child "$program_pid"
  [ -z "$wm_pid" ] || end_child "$wm_pid"
  # The accessibility bus and its registry, which the session bus started, end with it. The bus
  # forked away from this script, so its end is polled.
  if [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null; then
    for _ in $(seq 50); do kill -0 "$bus_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  # The X server is waited for: one still ending while the next run's server starts could take its
  # display's socket away with it.
  [ -z "$xvfb_pid" ] || end_child "$xvfb_pid"
  if [ -n "$cgroup" ]; then
    # The program's exit may take a moment to leave the cgroup.
    for _ in 1 2 3 4 5 6 7 8 9 10; do rmdir "$cgroup" 2>/dev/null && cgroup="" && break; sleep 0.2; done
    [ -z "$cgroup" ] || say "could not remove $cgroup"
  fi
  # Only once our cgroup has gone can the parent give up the controller again.
  undo_memory_controller
  rm -rf "$work"
}
trap cleanup EXIT

make_cgroup || skip "no memory cgroup could be made (no memory controller, or no permission)"
say "cgroup v$cgroup_version $cgroup, limit $limit_mib MiB"

# ---- Display ----------------------------------------------------------------------------------------
# A display of our own: Xvfb picks a free number itself and writes it to descriptor 3. -noreset: by
# default the server resets when its last client leaves (xdpyinfo's check below) and closes any
# client that connected meanwhile, which is how openbox failed to open the display now and then.
Xvfb -displayfd 3 -noreset -screen 0 1024x640x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
# wait_for SECONDS COMMAND...: polls the command until it succeeds; false after the deadline.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.1
  done
}
wait_for 10 test -s "$work/display" || skip "Xvfb did not start: $(cat "$work/xvfb.log")"
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY
wait_for 10 xdpyinfo || skip "Xvfb did not start: $(cat "$work/xvfb.log")"
kill -0 "$xvfb_pid" 2>/dev/null || skip "Xvfb ended: $(cat "$work/xvfb.log")"
openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!
# openbox runs once the root window names its check window (xprop also succeeds while the property is
# missing, so its reply is looked at). Without a window manager no window gets a frame or the focus.
wm_running() { kill -0 "$wm_pid" 2>/dev/null && xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'; }
wait_for "$window_deadline_s" wm_running || fail "openbox is not running on $DISPLAY: $(cat "$work/openbox.log")"
say "display $DISPLAY with openbox"

# ---- Accessibility ---------------------------------------------------------------------------------
# A session bus of our own, on which the program asks for the accessibility bus (at-spi2-core starts
# it, keeping its socket in XDG_RUNTIME_DIR). Qt exposes its widgets there when told to always.
export XDG_RUNTIME_DIR=$work/runtime
mkdir -m 700 "$XDG_RUNTIME_DIR"
read -r DBUS_SESSION_BUS_ADDRESS bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -sd ' ') ||
  fail "no session bus could be started"
export DBUS_SESSION_BUS_ADDRESS
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
# atspi QUERY: the program's accessible objects (see scripts/e2e_atspi.py).
atspi() { "$python" "$root/scripts/e2e_atspi.py" "$program_pid" "$@"; }

# ---- The program, in the cgroup -------------------------------------------------------------------
(
  echo "$BASHPID" >"$cgroup/cgroup.procs"
  exec "$program"
) >"$work/program.log" 2>&1 &
program_pid=$!

visible_window_of_pid() { xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | head -1 || true; }
has_window() { [ -n "$(visible_window_of_pid)" ]; }
has_frame() { xprop -id "$dialog" _NET_FRAME_EXTENTS 2>/dev/null | grep -q =; }
program_running() {
  local state
  state=$(ps -o stat= -p "$program_pid" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}
program_ended() { ! program_running; }
wait_for "$window_deadline_s" has_window || true
dialog=$(visible_window_of_pid)
[ -n "$dialog" ] || fail "no dialog within $window_deadline_s s; program $(ps -o stat= -p "$program_pid" || echo gone):" \
  "$(cat "$work/program.log")" "$(xwininfo -root -children 2>&1 | tail -n +5)"
wait_for "$window_deadline_s" has_frame || fail "the window manager gave the dialog no frame within $window_deadline_s s"
[ -z "$(xdotool getwindowname "$dialog")" ] || fail "the dialog has a title: '$(xdotool getwindowname "$dialog")'"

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
# The button, as the accessibility interface gives it: its state, its extents and its name.
read_button() {
  local reply
  reply=$(atspi button 2>/dev/null) || return 1
  read -r button_state button_left button_top button_width button_height button_name <<<"$reply"
}
button_is() { read_button && [ "$button_state" = "$1" ]; }
wait_for "$window_deadline_s" read_button ||
  fail "the button is not on the accessibility bus within $window_deadline_s s:" "$(atspi tree 2>&1)"
[ "$button_name" = "Start test" ] || fail "the button's accessible name is '$button_name'"
[ "$button_state" = enabled ] || fail "the button is $button_state before any press"
say "button: '$button_name', enabled, ${button_width}x$button_height px at $button_left,$button_top (AT-SPI)"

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
button_reads_enabled() { button_is enabled; }

# shoot FILE LEFT TOP RIGHT BOTTOM: a screenshot of that part of the screen.
shoot() {
  import -window root "$work/screen.png"
  # Without time stamps, so that an unchanged screen gives an unchanged file.
  convert "$work/screen.png" -crop "$(($4 - $2))x$(($5 - $3))+$2+$3" +repage -strip \
    -define png:exclude-chunks=date,time "$1"
}
mkdir -p "$images"
frame_x0=$((dialog_x - frame_left)) frame_y0=$((dialog_y - frame_top))
frame_x1=$((dialog_x + dialog_width + frame_right)) frame_y1=$((dialog_y + dialog_height + frame_bottom))
shoot "$images/ebbwatch_test_dialog.png" $frame_x0 $frame_y0 $frame_x1 $frame_y1

# The alarm box: its window, found by its title, and what the accessibility interface says of it.
find_alarm_box() { xdotool search --onlyvisible --name '^Ebbwatch_Test$' 2>/dev/null | head -1 || true; }
has_alarm_box() { [ -n "$(find_alarm_box)" ]; }
no_alarm_box() { [ -z "$(find_alarm_box)" ]; }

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
# dismiss WINDOW: presses Enter (the OK button) in the box until it goes.
dismiss() {
  local try
  for ((try = 0; try < 5; try++)); do
    activate "$1" && xdotool key --clearmodifiers Return
    wait_for 5 no_alarm_box && return 0
  done
  return 1
}

# press: clicks the button's centre, then moves the pointer off it (to 1,1), so that the screenshots
# show the button without the pointer's hover. The --sync moves start from 2,2: a --sync move to
# where the pointer already is can wait for many seconds.
press() {
  xdotool mousemove --sync 2 2 mousemove --sync "$button_x" "$button_y" click 1 mousemove 1 1
}
# press_until_alarm TRIES SECONDS: waits until the button reads enabled, presses it and waits SECONDS
# for an alarm box, up to TRIES times; prints the box's window.
press_until_alarm() {
  local try
  for ((try = 0; try < $1; try++)); do
    wait_for "$window_deadline_s" button_reads_enabled || return 1
    press
    if wait_for "$2" has_alarm_box; then
      find_alarm_box
      return 0
    fi
  done
  return 1
}

# One watcher records the button's enabled-state changes, as the program reports them, from before
# the press until after the alarm's dismissal. The checks read its record, which holds every change in
# order however briefly the button stayed disabled and however late the watcher got to run.
button_states=$work/button_states
"$python" "$root/scripts/e2e_atspi.py" "$program_pid" watch >"$button_states" 2>"$work/watch.log" &
watch_pid=$!
wait_for "$window_deadline_s" grep -qx 'ready enabled' "$button_states" ||
  fail "the button's watcher did not start within $window_deadline_s s:" "$(cat "$button_states" "$work/watch.log")"
# recorded_since_ready STATES...: the changes recorded so far are exactly these.
recorded_since_ready() { [ "$(sed 1d "$button_states" | paste -sd ' ')" = "$*" ]; }
first_recorded_is() { [ "$(sed -n 2p "$button_states")" = "$1" ]; }

usage_before=$(usage_bytes)
pressed_at=$(date +%s.%N)
press
wait_for "$alarm_deadline_s" has_alarm_box || fail "no alarm box within $alarm_deadline_s s of the press"
# The press disables the button for the test; the test's end enables it again, while the alarm box
# may still show.
wait_for "$window_deadline_s" first_recorded_is disabled ||
  fail "the button was not recorded disabled after the press; recorded:" "$(cat "$button_states")"
say "button: disabled during the test (AT-SPI)"
box=$(find_alarm_box)
alarm_at=$(date +%s.%N)
usage_at_alarm=$(usage_bytes)
program_running || fail "the program ended during the test"
say "alarm $(awk "BEGIN { printf \"%.2f\", $alarm_at - $pressed_at }") s after the press;" \
  "cgroup usage $(mib "$usage_before") MiB before, $(mib "$usage_at_alarm") MiB at the alarm of $limit_mib MiB" \
  "(alarm threshold: $((limit_mib / 10)) MiB left)"

# The box's title, text and button, as a screen reader reads them.
wait_for "$window_deadline_s" atspi alarm || fail "the alarm box is not on the accessibility bus:" "$(atspi tree 2>&1)"
read_aloud=$(atspi alarm)
expected_box=$'title: Ebbwatch_Test\ntext: call_back_alarm_function is called: test done well.\nbutton: OK'
[ "$read_aloud" = "$expected_box" ] || fail "the alarm box reads:" "$read_aloud" "instead of:" "$expected_box"
say "alarm box: title, text and OK button read through AT-SPI"

# Screenshot of the dialog and the box together.
client_geometry "$box"
left=$((X - frame_left < frame_x0 ? X - frame_left : frame_x0))
top=$((Y - frame_top < frame_y0 ? Y - frame_top : frame_y0))
right=$((X + WIDTH + frame_right > frame_x1 ? X + WIDTH + frame_right : frame_x1))
bottom=$((Y + HEIGHT + frame_bottom > frame_y1 ? Y + HEIGHT + frame_bottom : frame_y1))
shoot "$images/ebbwatch_test_alarm.png" $((left < 0 ? 0 : left)) $((top < 0 ? 0 : top)) "$right" "$bottom"

dismiss "$box" || fail "the alarm box did not go on Enter"

# After the alarm's dismissal the button is enabled, having changed once each way.
wait_for "$window_deadline_s" recorded_since_ready disabled enabled ||
  fail "the button was not recorded enabled again within $window_deadline_s s of the alarm's dismissal;" \
    "recorded:" "$(cat "$button_states")"
end_child "$watch_pid"
watch_pid=""
say "button: enabled again after the alarm (AT-SPI)"

# A second press starts a test on top of the blocks still held, whose alarm comes at once. A press
# while the first test's worker is still ending does nothing, so it is retried.
pressed_at=$(date +%s.%N)
box=$(press_until_alarm 5 "$second_alarm_deadline_s") ||
  fail "no second test's alarm after 5 presses of the enabled button, $second_alarm_deadline_s s each"
alarm_at=$(date +%s.%N)
say "second test: alarm $(awk "BEGIN { printf \"%.2f\", $alarm_at - $pressed_at }") s after the press," \
  "cgroup usage $(mib "$(usage_bytes)") MiB"
dismiss "$box" || fail "the second alarm box did not go"

# Close the dialog through its close box (the window manager's close), then the exit code.
activate "$dialog" || fail "the dialog could not be given the focus"
xdotool key --clearmodifiers alt+F4
wait_for "$exit_deadline_s" program_ended || fail "the program did not end after closing the dialog"
status=0
wait "$program_pid" || status=$?
program_pid=""
[ "$status" -eq 0 ] || fail "the program ended with $status: $(cat "$work/program.log")"
# ---- Keyboard runs, the same as on the Windows build -------------------------------------------------
source "$root/scripts/e2e_keyboard_linux.sh"

say "peak cgroup usage $(mib "$(peak_bytes)") MiB; exit code 0; run time $((SECONDS - started)) s"
say "screenshots: $images/ebbwatch_test_dialog.png, $images/ebbwatch_test_alarm.png"
say "passed"
