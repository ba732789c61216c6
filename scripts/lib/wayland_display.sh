# A private headless Wayland compositor, sway, for the scripts that run programs on Wayland; sourced,
# never run. Uses sway (package sway) and, for screenshots, grim. sway closes a window the way a
# user's close box does (its kill command); a headless weston has no input device and no such
# command.
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/waits.sh"

wayland_display_sway_pid="" wayland_display_folder=""
# Why the compositor could not be had, for the caller's message.
wayland_display_problem=""
# sway refuses to run as root: as root, it runs as this unprivileged user.
wayland_display_user=nobody
# How long sway may take to start on a loaded machine.
wayland_display_start_deadline_s=30
wayland_display_python=/usr/bin/python3

# wayland_display_start WIDTH HEIGHT: starts sway headless, drawing with pixman, with one output of
# WIDTH x HEIGHT on which every window floats at the size it asks for, as on a stacking desktop.
# Exports WAYLAND_DISPLAY (its socket's full path, which clients of any user can reach) and SWAYSOCK,
# and QT_QPA_PLATFORM=wayland; unsets DISPLAY, so that no program falls back to X11. Returns once
# sway answers, or 1 with wayland_display_problem set. The caller ends it with wayland_display_stop.
wayland_display_start() {
  local width=$1 height=$2 runtime as_user=() socket
  if ! command -v sway >/dev/null 2>&1; then
    wayland_display_problem="sway is missing (install the packages of scripts/deps.sh)"
    return 1
  fi
  # A folder of sway's own (its runtime folder, its home and its configuration), owned by its user.
  wayland_display_folder=$(mktemp -d)
  runtime=$wayland_display_folder/runtime
  mkdir -m 700 "$runtime"
  if [ "$(id -u)" -eq 0 ]; then
    if ! id "$wayland_display_user" >/dev/null 2>&1; then
      wayland_display_problem="sway refuses to run as root, and there is no user $wayland_display_user to run it as"
      return 1
    fi
    chown -R "$(id -u "$wayland_display_user"):$(id -g "$wayland_display_user")" "$wayland_display_folder"
    as_user=(setpriv --reuid="$(id -u "$wayland_display_user")" --regid="$(id -g "$wayland_display_user")" --clear-groups)
  fi
  cat >"$wayland_display_folder/config" <<CONFIG
xwayland disable
output * resolution ${width}x$height position 0 0 bg #3a6ea5 solid_color
font pango:DejaVu Sans 9
for_window [app_id=".*"] floating enable
CONFIG
  # The headless backend needs no seat, and no input device is looked for.
  env -i PATH="$PATH" HOME="$wayland_display_folder" XDG_RUNTIME_DIR="$runtime" \
    WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    "${as_user[@]}" sway --config "$wayland_display_folder/config" >"$wayland_display_folder/sway.log" 2>&1 &
  wayland_display_sway_pid=$!
  if ! wait_for "$wayland_display_start_deadline_s" wayland_display_sway_answers "$runtime"; then
    wayland_display_problem="sway did not start: $(tail -n 5 "$wayland_display_folder/sway.log")"
    return 1
  fi
  for socket in "$runtime"/wayland-*; do
    [[ $socket == *.lock ]] || WAYLAND_DISPLAY=$socket
  done
  export WAYLAND_DISPLAY SWAYSOCK QT_QPA_PLATFORM=wayland
  unset DISPLAY
}

# wayland_display_sway_answers RUNTIME: sway runs, and answers on its IPC socket in RUNTIME, which
# sets SWAYSOCK.
wayland_display_sway_answers() {
  local socket
  kill -0 "$wayland_display_sway_pid" 2>/dev/null || return 1
  for socket in "$1"/sway-ipc.*.sock; do
    [ -S "$socket" ] && swaymsg --socket "$socket" -t get_outputs >/dev/null 2>&1 || continue
    SWAYSOCK=$socket
    return 0
  done
  return 1
}

# wayland_display_state: what sway's state was, for a failure's message.
wayland_display_state() {
  [ -n "$wayland_display_sway_pid" ] || return 0
  kill -0 "$wayland_display_sway_pid" 2>/dev/null && echo "sway runs" || echo "sway had ended"
  echo "sway said: $(tail -n 5 "$wayland_display_folder/sway.log")"
}

# wayland_display_windows PID: the windows of the process PID as sway has them, one a line:
# "CON_ID X Y WIDTH HEIGHT TITLE": the rectangle on the output with sway's frame and title bar (which
# sway puts above the container's rectangle), and the title as the window gave it (empty when it
# gave an empty one, or none).
wayland_display_windows() {
  swaymsg -t get_tree | "$wayland_display_python" -c '
import json, sys
pid = int(sys.argv[1])
def walk(node):
    if node.get("pid") == pid:
        box, title_bar = node["rect"], node["deco_rect"]
        print(node["id"], box["x"], box["y"] - title_bar["height"], box["width"],
              box["height"] + title_bar["height"], node.get("name") or "")
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        walk(child)
walk(json.load(sys.stdin))' "$1"
}

# wayland_display_shoot FILE LEFT TOP RIGHT BOTTOM: a screenshot of that part of the output.
wayland_display_shoot() {
  grim -g "$2,$3 $(($4 - $2))x$(($5 - $3))" "$1"
}

# wayland_display_stop: ends sway (its background drawer ends with it) and removes its folder.
wayland_display_stop() {
  [ -z "$wayland_display_sway_pid" ] || end_child "$wayland_display_sway_pid"
  wayland_display_sway_pid=""
  [ -z "$wayland_display_folder" ] || rm -rf "$wayland_display_folder"
  wayland_display_folder=""
}
