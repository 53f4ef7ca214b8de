#!/usr/bin/env bash
# The real program meeting faults from outside, under Xvfb with openbox and trayer, driven with
# xdotool. One case a run:
#   blackbox_faults.sh CASE PROGRAM
# Exits 77 (skipped) when the machine cannot give what the case needs. Every process started here
# is stopped at the end by its process id.
set -euo pipefail

case_name=$1
program=$2

# A read-only folder needs a mount namespace of its own, so that the mount dies with the case.
if [[ $case_name = read-only-folder || $case_name = sigterm-read-only ||
  $case_name = read-only-at-start ]] &&
  [ -z "${KEMTO_FAULTS_PRIVATE_MOUNTS:-}" ]; then
  if ! unshare -m --propagation private true 2>/dev/null; then
    echo "SKIP [$case_name]: cannot make a mount namespace (needs root)" >&2
    exit 77
  fi
  exec env KEMTO_FAULTS_PRIVATE_MOUNTS=1 unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d /tmp/kemto-faults.XXXXXX)
# shellcheck source=../lib/desktop.sh
source "$(dirname "$0")/../lib/desktop.sh"
unmount_app() {
  if mountpoint -q "$work/app" 2>/dev/null; then umount "$work/app" || umount -l "$work/app"; fi
}
cleanup_before_removal=unmount_app
start_x_desktop
prepare_home

# The program's folder on a tmpfs of its own, with the program and settings in it; made read-only
# later with make_app_read_only.
mount_app() {
  mount -t tmpfs -o size=64m tmpfs "$work/app" || { echo "SKIP [$case_name]: cannot mount a tmpfs" >&2; exit 77; }
  cp "$program" "$work/app/kemto"
  printf '<<tinkrehouse-kemto_options DON`T EDIT>>\r\n02:00:00\r\nнощна линия\r\n\r\n\r\nx\r\n192.0.2.1\r\n06:00:00\r\nx\r\nx\r\n\r\n' >"$ini"
  cp "$ini" "$work/old.ini"
}
# The folder is writable at start, so the program keeps its settings there (a folder that is
# read-only at start sends them to the configuration folder instead); then it turns read-only.
make_app_read_only() {
  mount -o remount,ro "$work/app"
  touch "$work/app/probe" 2>/dev/null && fail "the folder is still writable"
  return 0
}

# The error box: captioned with the application title alone.
error_box() { xdotool search --onlyvisible --name '^kemto 1\.1a$' 2>/dev/null | awk 'NR == 1' || true; }
has_error_box() { [ -n "$(error_box)" ]; }
no_error_box() { [ -z "$(error_box)" ]; }

case "$case_name" in
  read-only-folder)
    mount_app
    start_kemto
    wait_shown
    make_app_read_only
    has_error_box && fail "an error box before any save"
    close_box
    within 10 has_error_box || fail "no error box after the close box"
    [ -n "$(main_window)" ] || fail "the main window went away"
    running || fail "the program ended"
    cmp -s "$ini" "$work/old.ini" || fail "kemto.ini changed: $(od -c "$ini" | head -5)"
    # The session log was begun while the folder could still be written.
    [ "$(ls -A "$work/app" | sort | tr '\n' ' ')" = "kemto kemto.ini kemto.log " ] || fail "the folder holds: $(ls -A "$work/app")"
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

  read-only-at-start)
    # Unpacked with its settings into a folder that is read-only from the start: the settings
    # beside the program are read and go on in the configuration folder.
    mount_app
    make_app_read_only
    start_kemto
    wait_shown
    kept=$XDG_CONFIG_HOME/kemto/kemto.ini
    within 10 test -f "$kept" || fail "no settings file in $XDG_CONFIG_HOME/kemto"
    cmp -s "$kept" "$work/old.ini" || fail "the settings were not taken as they were: $(od -c "$kept" | head -5)"
    has_error_box && fail "an error box at the start"
    close_box
    within 10 exited || fail "the close box did not end kemto"
    [ "$(sed -n 2p "$kept" | tr -d '\r')" = 02:00:00 ] || fail "the start time was not kept: $(sed -n 2p "$kept")"
    [ "$(sed -n 3p "$kept" | tr -d '\r')" = "нощна линия" ] || fail "the dial-up name was not kept"
    cmp -s "$ini" "$work/old.ini" || fail "the file beside the program changed"
    log=$XDG_CONFIG_HOME/kemto/kemto.log
    grep -qF "Настройките се пазят в „$kept“, защото в папката на програмата „$work/app/“ не може да се записва" "$log" ||
      fail "the log does not say where the settings are and why: $(cat "$log")"
    grep -qF "Настройките са прочетени от „$ini“ и копирани в „$kept“" "$log" ||
      fail "the log does not say which file was read: $(cat "$log")"
    ;;

  sigterm-read-only)
    # The system ends the program while its settings cannot be saved, and while a box waits for
    # someone: it ends all the same, at once and with success, and says why the save failed.
    # The session log is a link out of the folder, so that it can still be written.
    mount_app
    ln -s "$work/session.log" "$work/app/kemto.log"
    "$work/app/kemto" >"$work/stdout" 2>"$work/stderr" &
    kemto_pid=$!
    pids+=("$kemto_pid")
    wait_shown
    make_app_read_only
    # The box is only the setting here: a close that went unseen on a loaded machine is repeated.
    closed_into_box() { close_box && within 10 has_error_box; }
    closed_into_box || closed_into_box || fail "no error box after the close box"
    logged_before=$(wc -l <"$work/session.log")
    kill -TERM "$kemto_pid"
    within 5 exited || fail "SIGTERM under an open box did not end the program within 5 s"
    status=0
    wait "$kemto_pid" || status=$?
    [ "$status" = 0 ] || fail "exit status $status after SIGTERM: $(cat "$work/stderr")"
    reason="Cannot create file \"$ini\". Read-only file system"
    grep -qF "kemto: $reason" "$work/stderr" || fail "standard error does not name the failed save: $(cat "$work/stderr")"
    tail -n +"$((logged_before + 1))" "$work/session.log" >"$work/logged-after"
    grep -qF "Настройките не са записани: $reason" "$work/logged-after" ||
      fail "the session log does not name the failed save: $(cat "$work/logged-after")"
    grep -q 'kemto приключи$' "$work/logged-after" || fail "the session log does not tell of the end"
    cmp -s "$ini" "$work/old.ini" || fail "kemto.ini changed"
    ;;

  tray-gone)
    # The notification area goes away for good while the window is hidden there: the window comes
    # back, so that it can always be reached.
    cp "$program" "$work/app/kemto"
    start_kemto
    wait_shown
    xdotool windowminimize "$(main_window)"
    within 10 has_icon || fail "no icon after minimising"
    within 5 sh -c '[ -z "$(xdotool search --onlyvisible --name "^kemto 1\.1a от tinkerhouse$" 2>/dev/null)" ]' ||
      fail "the window stayed visible in the tray"
    kill "$trayer_pid"
    wait "$trayer_pid" 2>/dev/null || true
    gone=$SECONDS
    within 10 sh -c '! xwininfo -root -tree | grep -q "\"panel\": (\"panel\" \"trayer\")"' ||
      fail "the panel stayed"
    # The desktop tells kemto that the tray's owner went; the window comes back three seconds
    # later, well within five.
    within 8 sh -c '[ -n "$(xdotool search --onlyvisible --name "^kemto 1\.1a от tinkerhouse$" 2>/dev/null)" ]' ||
      fail "the window did not come back within 8 s of the notification area going"
    echo "the window came back $((SECONDS - gone)) s after the notification area went"
    running || fail "the program ended"
    sleep 2
    [ -n "$(main_window)" ] || fail "the window went away again"
    ;;

  tray-restart)
    # The notification area goes away while the program sits there, and a new one comes at once.
    cp "$program" "$work/app/kemto"
    start_kemto
    wait_shown
    xdotool windowminimize "$(main_window)"
    within 10 has_icon || fail "no icon after minimising"
    kill "$trayer_pid"
    wait "$trayer_pid" 2>/dev/null || true
    gone=$SECONDS
    within 10 sh -c '! xwininfo -root -tree | grep -q "\"panel\": (\"panel\" \"trayer\")"' ||
      fail "the old panel stayed"
    start_trayer
    within 20 panel_shown || fail "the new trayer did not start"
    running || fail "the program ended with the notification area"
    if [ -n "$(main_window)" ]; then
      # The new panel came later than the three seconds the program waits for one (a loaded
      # machine): the window came back instead, and minimised again its icon goes there.
      echo "NOTE [$case_name]: the new panel took about $((SECONDS - gone)) s; the window came back" >&2
      xdotool windowminimize "$(main_window)"
    fi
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
