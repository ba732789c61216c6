# The test scripts' lines of output; sourced, never run. A script may set output_name (the name
# its lines start with, by default its file's name) before sourcing this, and may define
# on_failure, which fail runs first to add what explains a failure.
# shellcheck shell=bash
output_name=${output_name:-$(basename "$0")}

# say MESSAGE...: one line "NAME [N s]: MESSAGE", N the seconds since the script started.
say() { echo "$output_name [$SECONDS s]: $*"; }

# fail MESSAGE...: says "FAILED: MESSAGE" on standard error and ends the script with status 1.
fail() {
  say "FAILED: $*" >&2
  if declare -F on_failure >/dev/null; then on_failure >&2 || true; fi
  exit 1
}

# skip REASON...: says "SKIPPED: REASON" and ends the script with status 0: what it tests cannot be
# tested here.
skip() {
  say "SKIPPED: $*"
  exit 0
}
