# The desktop the black-box scripts run the real program on: Xvfb with openbox as the window
# manager and trayer as the notification area, a home of the case's own, and the queries and
# actions of a user driving the window with xdotool.
#
# Sourced by a script that has set case_name and work (a fresh folder, removed at the end). Every
# process started here is stopped at the end by its process id; a script may add a command to run
# before the folder is removed in cleanup_before_removal.

pids=()
cleanup_before_removal=:
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  $cleanup_before_removal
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

trayer_pid=
start_trayer() {
  trayer --edge top --align right --widthtype request --height 24 >>"$work/trayer.log" 2>&1 &
  trayer_pid=$!
  pids+=("$trayer_pid")
}
# (grep -c reads the whole tree: an early exit would break xwininfo's pipe and fail the pipeline.)
panel_shown() { xwininfo -root -tree 2>/dev/null | grep -c '"panel": ("panel" "trayer")' >/dev/null; }

# The X server on a display number that Xvfb itself picks as free, openbox and trayer. The server
# never resets (an X server resets when its last client goes, and refuses connections meanwhile:
# a window manager starting just after the first query would find no display).
openbox_pid=
start_openbox() {
  openbox >>"$work/openbox.log" 2>&1 &
  openbox_pid=$!
  pids+=("$openbox_pid")
}
# (grep -c reads the whole output: an early exit would break xprop's pipe and fail the pipeline.)
window_manager_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -c 'window id' >/dev/null; }
start_desktop() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  within 60 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start"
  export DISPLAY=:$(tr -dc '0-9' <"$work/display")
  within 60 xdpyinfo >/dev/null 2>&1 || fail "Xvfb does not answer"
  # On a loaded machine openbox and trayer can come up slowly, or give up: then they are started
  # again.
  start_openbox
  openbox_up() {
    window_manager_running && return 0
    kill -0 "$openbox_pid" 2>/dev/null || start_openbox
    return 1
  }
  within 60 openbox_up || fail "openbox did not start: $(tail -5 "$work/openbox.log")"
  start_trayer
  trayer_up() {
    panel_shown && return 0
    kill -0 "$trayer_pid" 2>/dev/null || start_trayer
    return 1
  }
  within 60 trayer_up || fail "trayer did not start: $(tail -5 "$work/trayer.log")"
}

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
      depth && /\("kemto" "TKemtor"\)/ { print $1 }'); do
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
