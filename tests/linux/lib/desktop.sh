# The desktop the black-box scripts run the Linux program on: the X desktop of
# tests/lib/desktop.sh (Xvfb, openbox, trayer), a home of the case's own, and the queries and
# actions of a user driving the window with xdotool.
#
# Sourced by a script that has set case_name and work (a fresh folder, removed at the end). Every
# process started here is stopped at the end by its process id; a script may add a command to run
# before the folder is removed in cleanup_before_removal.

# shellcheck source=../../lib/desktop.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../lib/desktop.sh"

# A failure shows the program's own output.
kemto_output() {
  [ -f "$work/kemto.log" ] && sed 's/^/  kemto: /' "$work/kemto.log" >&2
  return 0
}
fail_details=kemto_output

# The user's files: the program's folder (for it and its settings), a home of its own.
prepare_home() {
  mkdir -p "$work/app" "$work/home/.config" "$work/run"
  chmod 700 "$work/run"
  ini=$work/app/kemto.ini
  autostart_entry=$work/home/.config/autostart/tinkerhouse-kemto.desktop
  export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=$work/run
  unset DBUS_SESSION_BUS_ADDRESS  # the tray through the X11 notification area
}

kemto_pid=
start_kemto() {
  "$work/app/kemto" >>"$work/kemto.log" 2>&1 &
  kemto_pid=$!
  pids+=("$kemto_pid")
}
main_window() { xdotool search --onlyvisible --name '^kemto 1\.1a от tinkerhouse$' 2>/dev/null | awk 'NR == 1' || true; }
# The program's icon in trayer's panel, when it is shown there.
tray_icon() {
  local id
  for id in $(xwininfo -root -tree | awk '
      /"panel": \("panel" "trayer"\)/ { depth = match($0, /[^ ]/); next }
      depth && match($0, /[^ ]/) <= depth { depth = 0 }
      depth && /\("kemto" "kemto"\)/ { print $1 }'); do
    if xwininfo -id "$id" 2>/dev/null | grep -c 'Map State: IsViewable' >/dev/null; then
      echo "$id"
      return
    fi
  done
}
wait_shown() { within 30 sh -c '[ -n "$(xdotool search --onlyvisible --name "^kemto 1\.1a от tinkerhouse$" 2>/dev/null)" ]' || fail "the window did not show"; }
has_icon() { [ -n "$(tray_icon)" ]; }
no_icon() { [ -z "$(tray_icon)" ]; }
running() { kill -0 "$kemto_pid" 2>/dev/null; }
exited() { ! running; }
# The close box, as the window manager reports it to the window.
close_box() { wmctrl -i -c "$(printf '0x%x' "$(main_window)")"; }
