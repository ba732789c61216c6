#!/usr/bin/env bash
# Runs a command on a private X display with a window manager (scripts/lib/x_display.sh), which
# lives as long as the command; exits with the command's status.
# Usage: with_x_display.sh COMMAND [ARGUMENT...]
set -euo pipefail
scripts_lib=$(dirname "$0")/../../../scripts/lib
source "$scripts_lib/output.sh"
source "$scripts_lib/x_display.sh"

folder=$(mktemp -d)
trap 'x_display_stop; rm -rf "$folder"' EXIT
on_failure() { x_display_wm_state; }
x_display_start "$folder" 1024x768x24 || fail "$x_display_problem"
status=0
"$@" || status=$?
exit "$status"
