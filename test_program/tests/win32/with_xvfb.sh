#!/usr/bin/env bash
# Runs a command on a private Xvfb display that lives as long as the command; exits with its status.
# Usage: with_xvfb.sh COMMAND [ARGUMENT...]   (xvfb-run needs xauth, which Debian only recommends)
set -euo pipefail
numbers=$(mktemp)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$numbers" >/dev/null 2>&1 &
xvfb_pid=$!
trap 'kill "$xvfb_pid" 2>/dev/null || true; rm -f "$numbers"' EXIT
# Xvfb writes the display number it picked once it accepts clients; a generous 30 s for that.
for _ in $(seq 1 300); do
  [ -s "$numbers" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "with_xvfb.sh: Xvfb did not start" >&2; exit 1; }
  sleep 0.1
done
[ -s "$numbers" ] || { echo "with_xvfb.sh: Xvfb gave no display number" >&2; exit 1; }
status=0
DISPLAY=:$(head -n 1 "$numbers") "$@" || status=$?
exit "$status"
