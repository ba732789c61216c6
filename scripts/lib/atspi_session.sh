# The accessibility interface (AT-SPI) for an end-to-end run, on a session bus of the run's own;
# sourced, never run. Uses dbus-daemon, dbus-send and at-spi2-core (packages dbus, at-spi2-core)
# and Debian's python3 with the AT-SPI bindings (python3-gi, gir1.2-atspi-2.0).
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/waits.sh"

atspi_bus_pid=""
# Debian's own interpreter, which has python3-gi and the AT-SPI bindings (another python3 earlier on
# the PATH, such as a pyenv one, may have neither).
atspi_python=/usr/bin/python3
atspi_tool=$(dirname "${BASH_SOURCE[0]}")/e2e_atspi.py
# How long the buses may take to start on a loaded machine.
atspi_start_deadline_s=30

# atspi_missing: names what the run lacks to read programs through AT-SPI; prints nothing and
# returns 1 when nothing is missing.
atspi_missing() {
  local tool
  for tool in dbus-daemon dbus-send; do
    command -v "$tool" >/dev/null 2>&1 || { echo "$tool"; return 0; }
  done
  "$atspi_python" -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' 2>/dev/null ||
    { echo "the AT-SPI bindings of $atspi_python"; return 0; }
  return 1
}

# atspi_session_start FOLDER: starts a session bus of the run's own, and the accessibility bus on it
# (at-spi2-core's, which keeps its socket in XDG_RUNTIME_DIR, made in FOLDER). Started before the
# program, the accessibility bus is there when the program asks for it, and the program's widgets
# can be read sooner (measured on Wayland: 0.16 to 0.20 s after the program's start, against 0.35 s).
# Exports what a Qt program needs to put its widgets on that bus. Returns 1 when the buses cannot
# be started. The caller ends them with atspi_session_stop.
atspi_session_start() {
  export XDG_RUNTIME_DIR=$1/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  read -r DBUS_SESSION_BUS_ADDRESS atspi_bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 |
    paste -sd ' ') || return 1
  export DBUS_SESSION_BUS_ADDRESS
  # Asking for its address starts the accessibility bus (at-spi-bus-launcher, by D-Bus activation).
  wait_for "$atspi_start_deadline_s" dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.a11y.Bus.GetAddress || return 1
  # Qt puts its widgets on the bus when told to always, whatever the desktop's setting.
  export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
}

# atspi_session_stop: ends the session bus; the accessibility bus and its registry, which it
# started, end with it. The bus forked away from the script, so its end is polled.
atspi_session_stop() {
  [ -z "$atspi_bus_pid" ] || end_process "$atspi_bus_pid" 5 || true
  atspi_bus_pid=""
}

# atspi PID QUERY...: what scripts/lib/e2e_atspi.py answers of the program with that process id.
atspi() { "$atspi_python" "$atspi_tool" "$@"; }
