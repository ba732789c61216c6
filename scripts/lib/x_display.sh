# A private X display with a window manager, for every script that shows windows on X; sourced,
# never run. Uses Xvfb, openbox, xdpyinfo and xprop (packages xvfb, openbox, x11-utils).
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/waits.sh"

x_display_xvfb_pid="" x_display_wm_pid="" x_display_folder=""
# Why the display could not be had, for the caller's message.
x_display_problem=""

# How long the server and the window manager may take to start on a loaded machine.
x_display_start_deadline_s=30

# x_display_start FOLDER [SCREEN]: starts Xvfb with one screen of SCREEN (default 1024x768x24) and
# openbox on it, and exports DISPLAY. Returns once openbox manages the screen, or 1 with
# x_display_problem set. Their logs go to FOLDER. The caller ends both with x_display_stop.
x_display_start() {
  x_display_folder=$1
  local screen=${2:-1024x768x24}
  # Xvfb picks a free display number itself and writes it to descriptor 3. -noreset: by default the
  # server resets when its last client leaves and closes any client that connected meanwhile, which
  # is how a window manager or a program failed to open the display now and then.
  Xvfb -displayfd 3 -noreset -screen 0 "$screen" -nolisten tcp 3>"$x_display_folder/display" \
    >"$x_display_folder/xvfb.log" 2>&1 &
  x_display_xvfb_pid=$!
  if ! wait_for "$x_display_start_deadline_s" test -s "$x_display_folder/display"; then
    x_display_problem="Xvfb gave no display number: $(cat "$x_display_folder/xvfb.log")"
    return 1
  fi
  DISPLAY=:$(head -n 1 "$x_display_folder/display")
  export DISPLAY
  if ! wait_for "$x_display_start_deadline_s" xdpyinfo || ! kill -0 "$x_display_xvfb_pid" 2>/dev/null; then
    x_display_problem="Xvfb does not answer on $DISPLAY: $(cat "$x_display_folder/xvfb.log")"
    return 1
  fi
  openbox --sm-disable >"$x_display_folder/openbox.log" 2>&1 &
  x_display_wm_pid=$!
  # Without a window manager no window gets a frame or the focus.
  if ! wait_for "$x_display_start_deadline_s" x_display_wm_running; then
    x_display_problem="openbox is not running on $DISPLAY: $(x_display_wm_state)"
    return 1
  fi
}

# x_display_wm_running: openbox runs and manages the screen: the root window names its check window
# (xprop also succeeds while the property is missing, so its reply is looked at).
x_display_wm_running() {
  kill -0 "$x_display_wm_pid" 2>/dev/null && xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'
}

# x_display_wm_state: what openbox's state was, in a line or two, for a failure's message; the
# window manager's state explains most focus and frame failures.
x_display_wm_state() {
  [ -n "$x_display_wm_pid" ] || { echo "openbox was not started"; return; }
  kill -0 "$x_display_wm_pid" 2>/dev/null && echo "openbox runs" || echo "openbox had ended"
  [ ! -s "$x_display_folder/openbox.log" ] || echo "openbox said: $(tail -n 5 "$x_display_folder/openbox.log")"
}

# x_display_stop: ends openbox and the server. The server is waited for: one still ending while a
# next run's server starts could take its display's socket away with it.
x_display_stop() {
  [ -z "$x_display_wm_pid" ] || end_child "$x_display_wm_pid"
  [ -z "$x_display_xvfb_pid" ] || end_child "$x_display_xvfb_pid"
  x_display_wm_pid="" x_display_xvfb_pid=""
}
