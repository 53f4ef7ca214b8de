# The Wayland desktop the black-box scripts run the real program on: sway headless as the
# compositor, waybar's tray module as the StatusNotifierItem watcher and host, a private session
# bus, and the queries of a user (swaymsg) and of a notification area (busctl) driving it.
#
# sway refuses to run as root, so everything of the desktop runs as an unprivileged user that this
# file makes (useradd) and removes at the end, also when the case fails. Sourced by a script that
# has set case_name and work (a fresh folder, removed at the end); the script must run as root.
# Every process started here is stopped at the end by its process id.

# shellcheck source=../../lib/desktop.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../lib/desktop.sh"
within_pause=0.2

user=
remove_user() {
  local pid
  [ -n "$user" ] || return 0
  # The user is the case's own: every process it still has was started here, through runuser.
  for pid in $(ps -o pid= -u "$user" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  userdel "$user" 2>/dev/null || userdel -f "$user" 2>/dev/null ||
    echo "kemto tests: could not remove the user $user" >&2
  getent group "$user" >/dev/null && groupdel "$user" 2>/dev/null
  return 0
}
cleanup_before_removal=remove_user

# A failure shows the end of each log of the desktop and the program, and the session log.
desktop_logs() {
  local log
  for log in kemto sway waybar dbus; do
    [ -s "$work/$log.log" ] && tail -20 "$work/$log.log" | sed "s/^/  $log: /" >&2
  done
  [ -f "$work/app/kemto.log" ] && sed 's/^/  session log: /' "$work/app/kemto.log" >&2
  return 0
}
fail_details=desktop_logs

# The case's user, its runtime folder (0700, its own), its home and the program's folder.
make_user() {
  user=kemto-wl-$$
  useradd -M -U -s /usr/sbin/nologin -d "$work/home" "$user" || { user=; fail "useradd failed"; }
  chmod 755 "$work"
  mkdir -p "$work/run" "$work/home/.config" "$work/app"
  chown "$user:$user" "$work/run" "$work/home" "$work/home/.config" "$work/app"
  chmod 700 "$work/run"
  ini=$work/app/kemto.ini
  autostart_entry=$work/home/.config/autostart/tinkerhouse-kemto.desktop
}

# Runs a command as the case's user, in the desktop's environment (and the sanitizers' options of
# the test run, when it has any).
as_user() {
  runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$work/home" \
    XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/run" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$work/run/bus" SWAYSOCK="$work/run/sway.sock" \
    WAYLAND_DISPLAY=wayland-kemto LANG=C.UTF-8 NO_AT_BRIDGE=1 \
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"} "$@"
}

# The bus and the compositor.
start_desktop() {
  make_user
  # The bus starts no service of its own: what the case needs it starts itself, and nothing of a
  # desktop installed on the machine (a portal, a keyring) comes up unasked.
  cat >"$work/session-bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$work/run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  chmod 644 "$work/session-bus.conf"
  as_user dbus-daemon --config-file="$work/session-bus.conf" --nofork --nopidfile \
    >"$work/dbus.log" 2>&1 &
  pids+=($!)
  within 60 test -S "$work/run/bus" || fail "the session bus did not start"
  cat >"$work/sway.config" <<'EOF'
output HEADLESS-1 resolution 1024x768
xwayland disable
EOF
  chmod 644 "$work/sway.config"
  as_user env -u WAYLAND_DISPLAY WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
    sway --config "$work/sway.config" >"$work/sway.log" 2>&1 &
  pids+=($!)
  within 60 test -S "$work/run/sway.sock" || fail "sway did not start"
  # sway names its Wayland socket itself; the program is told that name.
  within 60 sh -c "ls '$work/run' | grep -q '^wayland-[0-9]*$'" || fail "sway has no Wayland socket"
  ln -s "$(ls "$work/run" | grep '^wayland-[0-9]*$' | head -1)" "$work/run/wayland-kemto"
  within 60 as_user swaymsg -t get_outputs >/dev/null 2>&1 || fail "sway does not answer"
}

# waybar with a tray: the org.kde.StatusNotifierWatcher and a host registered with it.
host_registered() {
  as_user busctl --user get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered 2>/dev/null | grep -q '^b true$'
}
start_waybar() {
  mkdir -p "$work/waybar"
  cat >"$work/waybar/config" <<'EOF'
{ "layer": "top", "position": "top", "height": 24, "modules-right": ["tray"], "tray": {} }
EOF
  chmod -R a+rX "$work/waybar"
  as_user waybar --config "$work/waybar/config" >"$work/waybar.log" 2>&1 &
  pids+=($!)
  within 60 host_registered || fail "waybar's tray did not register as a host"
}

kemto_pid=
start_kemto() {
  as_user env QT_QPA_PLATFORM=wayland "$work/app/kemto" >>"$work/kemto.log" 2>&1 &
  kemto_pid=$!
  pids+=("$kemto_pid")
}
running() { kill -0 "$kemto_pid" 2>/dev/null; }
exited() { ! running; }

# The main window, as sway's tree lists it: mapped ("visible": true) or not there at all.
window_state() {
  as_user swaymsg -r -t get_tree 2>/dev/null | python3 -c '
import json, sys
def nodes(n):
    yield n
    for child in n.get("nodes", []) + n.get("floating_nodes", []):
        yield from nodes(child)
state = "absent"
for n in nodes(json.load(sys.stdin)):
    if n.get("name") == "kemto 1.1a от tinkerhouse":
        state = "shown" if n.get("visible") else "unmapped"
print(state)'
}
shown() { [ "$(window_state)" = shown ]; }
not_shown() { [ "$(window_state)" != shown ]; }
wait_shown() { within 30 shown || fail "the window did not show (sway: $(window_state))"; }

# The program's StatusNotifierItem as the watcher lists it: "SERVICE/PATH".
registered_items() {
  as_user busctl --user --json=short get-property org.kde.StatusNotifierWatcher \
    /StatusNotifierWatcher org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null |
    python3 -c 'import json, sys; print("\n".join(json.load(sys.stdin)["data"]))'
}
item=
item_registered() {
  item=$(registered_items | awk 'NR == 1')
  [ -n "$item" ]
}
# The item's bus name and object path.
item_service() { echo "${item%%/*}"; }
item_path() { echo "/${item#*/}"; }
item_call() {
  as_user busctl --user call "$(item_service)" "$(item_path)" org.kde.StatusNotifierItem "$@"
}
