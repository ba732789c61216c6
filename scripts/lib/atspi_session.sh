# The accessibility interface (AT-SPI) for an end-to-end run, on a session bus of the run's own;
# shellcheck shell=bash
# sourced, never run. Needs waits.sh; dbus-daemon and at-spi2-core (packages dbus,
# at-spi2-core) and Debian's python3 with the AT-SPI bindings (python3-gi, gir1.2-atspi-2.0).

atspi_bus_pid=""
# Debian's own interpreter, which has python3-gi and the AT-SPI bindings (another python3 earlier on
# the PATH, such as a pyenv one, may have neither).
atspi_python=/usr/bin/python3
atspi_tool=$(dirname "${BASH_SOURCE[0]}")/e2e_atspi.py

# atspi_missing: names what the run lacks to read programs through AT-SPI; prints nothing and
# returns 1 when nothing is missing.
atspi_missing() {
  command -v dbus-daemon >/dev/null 2>&1 || { echo dbus-daemon; return 0; }
  "$atspi_python" -c 'import gi; gi.require_version("Atspi", "2.0"); from gi.repository import Atspi' 2>/dev/null ||
    { echo "the AT-SPI bindings of $atspi_python"; return 0; }
  return 1
}

# atspi_session_start FOLDER: starts a session bus of the run's own, on which a program asks for the
# accessibility bus (at-spi2-core starts it, keeping its socket in XDG_RUNTIME_DIR, made in FOLDER).
# Exports what a Qt program needs to put its widgets on that bus. Returns 1 when the bus cannot be
# started. The caller ends it with atspi_session_stop.
atspi_session_start() {
  export XDG_RUNTIME_DIR=$1/runtime
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  read -r DBUS_SESSION_BUS_ADDRESS atspi_bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 |
    paste -sd ' ') || return 1
  export DBUS_SESSION_BUS_ADDRESS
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
