# The wine environment of the Windows test scripts; sourced, never run.
# shellcheck shell=bash

# What every wine run of the project sets besides its prefix: a 64-bit prefix, wine's own messages
# out of the output, no Mono or Gecko installer, no menu entries, and no debugger (a crashing program
# ends at once with a failing status).
wine_settings=(WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d;winedbg.exe=d")

# wine_env BUILD PREFIX: sets wine_loader (the loader the mingw-w64 build BUILD recorded: the `wine`
# wrapper or Debian's /usr/lib/wine/wine64) and wineserver_program (its wineserver), and exports
# WINELOADER and a private 64-bit prefix PREFIX (made on first use by wine_prefix_boot).
# with wine_settings. Returns 1 when the build recorded no wine.
wine_env() {
  wine_loader=$(sed -n 's/^EBBWATCH_WINE:FILEPATH=//p' "$1/CMakeCache.txt")
  [ -n "$wine_loader" ] && [ -x "$wine_loader" ] || return 1
  # Debian has wineserver on the PATH and beside wine64.
  wineserver_program=$(command -v wineserver || true)
  [ -n "$wineserver_program" ] || wineserver_program=$(dirname "$wine_loader")/wineserver
  export WINELOADER=$wine_loader
  export WINEPREFIX=$2
  export "${wine_settings[@]}"
  mkdir -p "$WINEPREFIX"
}

# wine_prefix_boot: makes the prefix the first time (wineboot returns once it is made; a persistent
# wineserver stays, which is why it is not waited for).
wine_prefix_boot() {
  [ ! -f "$WINEPREFIX/.ebbwatch-prefix-made" ] || return 0
  echo "making the wine prefix $WINEPREFIX"
  "$wine_loader" wineboot --init >/dev/null 2>&1
  touch "$WINEPREFIX/.ebbwatch-prefix-made"
}

# wine_server_start: starts the prefix's wineserver to stay for the whole run, so that the
# programs of the run share it; returns 1 when one already runs for the prefix (another run).
wine_server_start() { "$wineserver_program" -p; }

# wine_server_stop: ends the prefix's wineserver and every program still running under it.
wine_server_stop() { "$wineserver_program" -k >/dev/null 2>&1 || true; }
