# The CTest runs of the test scripts, counted; sourced, never run.
# ctest_counted ARGS...: runs ctest with ARGS and returns ctest's status. When EBBWATCH_CTEST_COUNTS
# names a file, appends ctest's summary line ("N% tests passed, F tests failed out of T") to it once
# ctest has ended; a run that printed no summary (no tests found) appends nothing.
# shellcheck shell=bash
ctest_counted() {
  local output status=0
  output=$(mktemp)
  ctest "$@" --output-log "$output" || status=$?
  if [ -n "${EBBWATCH_CTEST_COUNTS:-}" ]; then
    grep -E 'tests passed, [0-9]+ tests failed out of' "$output" >>"$EBBWATCH_CTEST_COUNTS" || true
  fi
  rm -f "$output"
  return "$status"
}
