#!/usr/bin/env bash
# Runs platform tests that need top-level windows, which Wine makes only on a display: on an Xvfb
# of the run's own, in a Wine prefix with a wineserver of the run's own. KEMTO_TEST_DISPLAY tells
# the tests that a window they cannot make is a failure, not a reason to skip. Everything started
# here is stopped at the end by its process id, and the run's folder is removed.
#   desktop.sh TEST.EXE GTEST-FILTER
set -euo pipefail
test_exe=$1
filter=$2

case_name=$filter
work=$(mktemp -d /tmp/kemto-win32-desktop.XXXXXX)
# shellcheck source=../lib/desktop.sh
source "$(dirname "$0")/../lib/desktop.sh"
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
server_pid=
stop_wine() {
  [ -n "$server_pid" ] || return 0
  "$wineserver" -k 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
cleanup_before_kill=stop_wine

for tool in Xvfb xdpyinfo "$wine" "$wineserver"; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# A bare X server: the tests' windows are never shown, so no window manager is needed.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" \
  >"$work/xvfb.log" 2>&1 &
pids+=($!)
within 60 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start: $(tail -3 "$work/xvfb.log")"
display=$(tr -dc '0-9' <"$work/display")
export DISPLAY=:$display
within 60 xdpyinfo >/dev/null 2>&1 || fail "Xvfb does not answer on $DISPLAY"

export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
"$wineserver" -f -p >"$work/wineserver.log" 2>&1 &
server_pid=$!
"$wine" wineboot -i >"$work/wineboot.log" 2>&1 ||
  fail "wineboot failed: $(tail -3 "$work/wineboot.log")"

KEMTO_TEST_DISPLAY=$DISPLAY "$wine" "$test_exe" "--gtest_filter=$filter" ||
  fail "the tests failed on $DISPLAY"
