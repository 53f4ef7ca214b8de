#!/usr/bin/env bash
# The real program meeting faults from outside, under Xvfb with openbox and trayer, driven with
# xdotool. One case a run:
#   blackbox_faults.sh CASE PROGRAM
# Exits 77 (skipped) when the machine cannot give what the case needs. Every process started here
# is stopped at the end by its process id.
set -euo pipefail

case_name=$1
program=$2

# The read-only folder needs a mount namespace of its own, so that the mount dies with the case.
if [ "$case_name" = read-only-folder ] && [ -z "${KEMTO_FAULTS_PRIVATE_MOUNTS:-}" ]; then
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP [$case_name]: cannot make a mount namespace (needs root)" >&2
    exit 77
  fi
  exec env KEMTO_FAULTS_PRIVATE_MOUNTS=1 unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /tmp/kemto-faults.XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if mountpoint -q "$work/app" 2>/dev/null; then umount "$work/app" || umount -l "$work/app"; fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL [$case_name]: $*" >&2
  [ -f "$work/kemto.log" ] && sed 's/^/  kemto: /' "$work/kemto.log" >&2
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
within() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# --- the desktop, on a display number that Xvfb itself picks as free
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
pids+=($!)
within 20 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start"
export DISPLAY=:$(tr -dc '0-9' <"$work/display")
within 20 xdpyinfo >/dev/null 2>&1 || fail "Xvfb does not answer"
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)

trayer_pid=
start_trayer() {
  trayer --edge top --align right --widthtype request --height 24 >>"$work/trayer.log" 2>&1 &
  trayer_pid=$!
  pids+=("$trayer_pid")
}
panel_shown() { xwininfo -root -tree | grep -q '"panel": ("panel" "trayer")'; }
start_trayer
within 20 panel_shown || fail "trayer did not start"
sleep 0.5  # openbox takes the screen

# --- the user's files: the program beside its settings, a home of its own
mkdir -p "$work/app" "$work/home/.config" "$work/run"
chmod 700 "$work/run"
ini=$work/app/kemto.ini
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
unset DBUS_SESSION_BUS_ADDRESS  # the tray through the X11 notification area

kemto_pid=
start_kemto() {
  "$work/app/kemto" >>"$work/kemto.log" 2>&1 &
  kemto_pid=$!
  pids+=("$kemto_pid")
}
main_window() { xdotool search --onlyvisible --name '^kemto 1\.1a от tinkerhouse$' 2>/dev/null | awk 'NR == 1' || true; }
# The error box: captioned with the application title alone.
error_box() { xdotool search --onlyvisible --name '^kemto 1\.1a$' 2>/dev/null | awk 'NR == 1' || true; }
# The program's icon in trayer's panel, when it is shown there.
tray_icon() {
  local id
  for id in $(xwininfo -root -tree | awk '
      /"panel": \("panel" "trayer"\)/ { depth = match($0, /[^ ]/); next }
      depth && match($0, /[^ ]/) <= depth { depth = 0 }
      depth && /\("kemto" "TKemtor"\)/ { print $1 }'); do
    if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      echo "$id"
      return
    fi
  done
}
wait_shown() { within 10 sh -c '[ -n "$(xdotool search --onlyvisible --name "^kemto 1\.1a от tinkerhouse$" 2>/dev/null)" ]' || fail "the window did not show"; }
has_icon() { [ -n "$(tray_icon)" ]; }
has_error_box() { [ -n "$(error_box)" ]; }
no_error_box() { [ -z "$(error_box)" ]; }
running() { kill -0 "$kemto_pid" 2>/dev/null; }
# The close box, as the window manager reports it to the window.
close_box() { wmctrl -i -c "$(printf '0x%x' "$(main_window)")"; }

case "$case_name" in
  read-only-folder)
    # The program's folder on a tmpfs of its own.
    mount -t tmpfs -o size=64m tmpfs "$work/app" || { echo "SKIP [$case_name]: cannot mount a tmpfs" >&2; exit 77; }
    cp "$program" "$work/app/kemto"
    printf '<<tinkrehouse-kemto_options DON`T EDIT>>\r\n02:00:00\r\nнощна линия\r\n\r\n\r\nx\r\n192.0.2.1\r\n06:00:00\r\nx\r\nx\r\n\r\n' >"$ini"
    cp "$ini" "$work/old.ini"
    # The folder is writable at start, so the program keeps its settings there (a folder that is
    # read-only at start sends them to the configuration folder instead); then it turns read-only.
    start_kemto
    wait_shown
    mount -o remount,ro "$work/app"
    touch "$work/app/probe" 2>/dev/null && fail "the folder is still writable"
    has_error_box && fail "an error box before any save"
    close_box
    within 10 has_error_box || fail "no error box after the close box"
    [ -n "$(main_window)" ] || fail "the main window went away"
    running || fail "the program ended"
    cmp -s "$ini" "$work/old.ini" || fail "kemto.ini changed: $(od -c "$ini" | head -5)"
    [ "$(ls -A "$work/app" | sort | tr '\n' ' ')" = "kemto kemto.ini " ] || fail "the folder holds: $(ls -A "$work/app")"
    # The box is dismissed; the program goes on as before, and a second close fails the same way.
    xdotool windowactivate --sync "$(error_box)" key Return
    within 10 no_error_box || fail "the error box did not close"
    sleep 0.5
    running || fail "the program ended after the box"
    [ -n "$(main_window)" ] || fail "the main window went away after the box"
    close_box
    within 10 has_error_box || fail "no error box after the second close"
    running || fail "the program ended after the second close"
    cmp -s "$ini" "$work/old.ini" || fail "kemto.ini changed after the second close"
    ;;

  tray-restart)
    # The notification area goes away while the program sits there, and a new one comes.
    cp "$program" "$work/app/kemto"
    start_kemto
    wait_shown
    xdotool windowminimize "$(main_window)"
    within 10 has_icon || fail "no icon after minimising"
    kill "$trayer_pid"
    wait "$trayer_pid" 2>/dev/null || true
    within 10 sh -c '! xwininfo -root -tree | grep -q "\"panel\": (\"panel\" \"trayer\")"' ||
      fail "the old panel stayed"
    sleep 1
    running || fail "the program ended with the notification area"
    start_trayer
    within 20 panel_shown || fail "the new trayer did not start"
    within 20 has_icon || fail "the icon did not return to the new panel within 20 s: $(xwininfo -root -tree | grep -E 'kemto|panel')"
    running || fail "the program ended"
    # The returned icon works: a click shows the window again.
    xdotool mousemove --window "$(tray_icon)" 8 8 click 1
    wait_shown
    ;;

  *)
    fail "no such case"
    ;;
esac
echo "PASS [$case_name]"
