# What every desktop test shares: the installed kemto run on a real desktop session (GNOME Shell,
# KDE Plasma, XFCE), headless, as a user of the case's own, and the queries that watch it there.
#
# Sourced by a desktop's script (as root) after it has set case_name, for instance
# "gnome-wayland-plain". It makes the folder $work (removed at the end) and brings in
# tests/lib/desktop.sh: pids (every process started, stopped at the end by its process id),
# fail (the case ends at once), skip (exit 77: the desktop is not installed, or no root), within
# (a bounded wait). What it offers, in the order a script uses it:
#
# The run
#   desktops_begin BUILD OUT       root or skip; the case's user ($user, its $home), kemto installed
#                                  from the build tree BUILD ($kemto, $prefix), the output folder OUT
#                                  ($out: screenshots, and the logs in $out/logs/$case_name/)
#   need_programs PROGRAM...       skips the case unless each program is installed
#   check MESSAGE COMMAND...       a check of kemto's behaviour: when COMMAND fails, MESSAGE is
#                                  reported and the case goes on, and fails at its end
#   failed MESSAGE                 the same without a command
#   check_details                  a command the script may set: what it prints (the windows as the
#                                  desktop lists them, say) is added to each failed check's message
#   not COMMAND...                 true when COMMAND fails (for check)
#   finish                         the end of a case: PASS, or FAIL with every failed check
#
# The session
#   session_env NAME=VALUE...      the desktop session's environment (DISPLAY, WAYLAND_DISPLAY,
#                                  XDG_CURRENT_DESKTOP, ...) for everything started afterwards
#   session_unset NAME...          takes names out of it again
#   as_user COMMAND...             runs COMMAND as the user, in the session's environment
#   start_as_user NAME COMMAND...  the same in the background, output to $work/NAME.log; the
#                                  process id in $last_pid and ${started[NAME]}
#   stop_pid PID [SECONDS]         SIGTERM, a bounded wait, then SIGKILL; the status in $stop_status
#   alive PID                      the process runs (a zombie does not)
#   start_session_bus              a private session bus ($work/run/bus)
#   activation_env NAME=VALUE...   the environment the session bus gives what it starts
#   start_system_bus               a private stand-in for the system bus, with python-dbusmock's
#                                  logind (seat0, the user's active session c1) and upower
#   start_xvfb [WxHxD]             an X server (X11 desktops); DISPLAY in the session's environment
#   on_bus NAME                    the name has an owner on the session bus
#   bus ARGS...                    busctl --user ARGS as the user
#
# kemto
#   start_kemto [NAME=VALUE...]    the installed kemto as the user, output to $work/kemto.log;
#                                  $kemto_pid is kemto's own process id
#   kemto_running, kemto_exited    predicates
#   stop_kemto                     SIGTERM by its id, bounded
#   wait_kemto_exit SECONDS        true when it ended in time; its status in $kemto_status
#   check_ended_and_saved WHAT     kemto ended after WHAT ("Изход", the close box) with status 0
#                                  and saved kemto.ini (against $settings_before)
#   write_settings START END [X [NAME]]
#                                  kemto.ini (~/.config/kemto/kemto.ini: the prefix is not the
#                                  user's to write) with these times; X ("x") turns the end on;
#                                  NAME is the dial-up name ("нощна линия"; "" for none)
#   settings_line N                line N of kemto.ini (1 the start time, 2 the dial-up name, ...)
#   settings_identity              the file's inode and modification time: a save puts a new
#                                  file in place (a second save may get the first inode back)
#   autostart_on, autostart_off    the entry ~/.config/autostart/tinkerhouse-kemto.desktop
#   caption                        the main window's title ("kemto 1.1a от tinkerhouse")
#
# The notification area (StatusNotifierItem, on the session bus)
#   sni_host_registered            the watcher says a host is registered
#   sni_items                      the watcher's items, one "SERVICE PATH" a line (GNOME's
#                                  AppIndicator extension lists SERVICE@PATH, KDE and XFCE list
#                                  SERVICE/PATH; a bare SERVICE means /StatusNotifierItem)
#   kemto_item                     true when one of them is kemto's process's; sets $item_service
#                                  and $item_path
#   item_property NAME             a property of that item (strings plain, the rest as JSON)
#   item_activate                  Activate(0, 0): what a host calls for a click on the icon
#   menu_items                     the item's dbusmenu entries with a label, "ID LABEL" a line
#   menu_labels                    their labels joined as "Покажи|Изход|"
#   menu_click LABEL               com.canonical.dbusmenu Event(ID, "clicked"): a click on it
#
# X11, power and screenshots
#   x_main_window                  the X11 id of kemto's main window (by its title), or nothing
#   x_window_state                 absent, hidden (unmapped), minimized or shown, by the X server
#                                  and _NET_WM_STATE
#   x_screenshot NAME              the whole X screen into $out/NAME.png
#   keep_screenshot FILE NAME      a screenshot the desktop wrote into FILE, as $out/NAME.png
#   logind_inhibitors              the logind mock's inhibitors, "what|who|why|mode" a line
#   power_management_inhibitors    org.freedesktop.PowerManagement.Inhibit's inhibitors (the
#                                  applications GetInhibitors names, or "HasInhibit true")
#
# A desktop's script defines window_state, printing absent, hidden, minimized or shown for
# kemto's main window as that desktop sees it; window_is STATE compares, wait_window STATE
# SECONDS waits. On failure the end of each log in $work is printed, and the logs are kept in
# $out/logs/$case_name/.

# shellcheck source=../../lib/desktop.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../lib/desktop.sh"
within_pause=0.3
# (A query piped into grep ends in "grep -c ... >/dev/null", never "grep -q": grep -q leaves at the
# first match, and a query still writing then dies of the broken pipe, which pipefail counts.)

# --- The run

[ "$(id -u)" -eq 0 ] || skip "needs root, to make a user of its own for the desktop"
work=$(mktemp -d /tmp/kemto-desktop.XXXXXX)
chmod 755 "$work"  # the user reaches its folders and the prefix below it
out=
user=
home=$work/home
runtime=$work/run
prefix=$work/prefix
kemto=$prefix/bin/kemto
ini=$home/.config/kemto/kemto.ini
session_log=$home/.config/kemto/kemto.log
autostart_entry=$home/.config/autostart/tinkerhouse-kemto.desktop

desktops_begin() {
  local build=$1
  out=$2
  mkdir -p "$out" || fail "cannot make the output folder $out"
  [ -x "$build/kemto" ] || fail "no kemto in the build tree $build"
  make_user
  install_kemto "$build"
}

need_programs() {
  local program
  for program in "$@"; do
    command -v "$program" >/dev/null || skip "$program is not installed"
  done
}

failures=()
check_details=:
failed() {
  local message=$* details
  details=$($check_details 2>&1 || true)
  [ -z "$details" ] || message+=" ($details)"
  echo "FAIL [$case_name]: $message" >&2
  failures+=("$message")
}
check() {
  local message=$1
  shift
  "$@" || failed "$message"
}
not() { ! "$@"; }
finish() {
  if [ "${#failures[@]}" -gt 0 ]; then
    echo "FAIL [$case_name]: ${#failures[@]} check(s) failed:" >&2
    printf '  - %s\n' "${failures[@]}" >&2
    desktop_logs
    exit 1
  fi
  echo "PASS [$case_name]"
}

# The case's user: no home in /home (its home is $work/home), its own group, removed at the end.
make_user() {
  user=kemto-de-$$
  useradd -M -U -s /usr/sbin/nologin -d "$home" "$user" || { user=; fail "useradd failed"; }
  mkdir -p "$runtime" "$home/.config" "$home/.local/share"
  chown -R "$user:$user" "$runtime" "$home"
  chmod 700 "$runtime"
}

# kemto as a package installs it: owned by root, in a prefix the user cannot write, so that it
# keeps its settings in the user's ~/.config/kemto. The prefix's share comes first on
# XDG_DATA_DIRS (the desktop entry, the icon) and its bin first on PATH (the entry's Exec=kemto).
install_kemto() {
  "${CMAKE:-cmake}" --install "$1" --prefix "$prefix" >"$work/install.log" 2>&1 ||
    fail "cmake --install failed: $(tail -5 "$work/install.log")"
  [ -x "$kemto" ] || fail "cmake --install gave no $kemto"
  chmod -R a+rX "$prefix"
  session_env XDG_DATA_DIRS="$prefix/share:/usr/local/share:/usr/share"
}

# --- The session

declare -A session_vars=()
session_env() {
  local pair
  for pair in "$@"; do session_vars[${pair%%=*}]=${pair#*=}; done
}
session_unset() {
  local name
  for name in "$@"; do unset "session_vars[$name]"; done
}

# The command line that runs COMMAND as the user: setpriv execs (runuser would fork), so the
# process id of a command started in the background is the command's own.
user_command() {
  local vars=() name
  for name in "${!session_vars[@]}"; do vars+=("$name=${session_vars[$name]}"); done
  user_command=(setpriv --reuid="$user" --regid="$user" --init-groups -- env -i
    PATH="$prefix/bin:/usr/local/bin:/usr/bin:/bin" HOME="$home" USER="$user" LOGNAME="$user"
    SHELL=/bin/sh XDG_RUNTIME_DIR="$runtime" DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
    LANG=C.UTF-8 NO_AT_BRIDGE=1
    ${ASAN_OPTIONS:+ASAN_OPTIONS="$ASAN_OPTIONS"} ${LSAN_OPTIONS:+LSAN_OPTIONS="$LSAN_OPTIONS"}
    "${vars[@]}" "$@")
}
as_user() {
  user_command "$@"
  "${user_command[@]}"
}

declare -A started=()
last_pid=
start_as_user() {
  local name=$1
  shift
  user_command "$@"
  "${user_command[@]}" </dev/null >>"$work/$name.log" 2>&1 &
  last_pid=$!
  pids+=("$last_pid")
  started[$name]=$last_pid
}

alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}
stop_status=
stop_pid() {
  local pid=$1 bound=${2:-10}
  kill "$pid" 2>/dev/null || true
  within "$bound" sh -c "! ps -o stat= -p $pid 2>/dev/null | grep -qv '^Z'" || kill -KILL "$pid" 2>/dev/null || true
  stop_status=0
  wait "$pid" 2>/dev/null || stop_status=$?
}

bus() { as_user busctl --user "$@"; }
on_bus() { bus list --no-pager 2>/dev/null | awk '{ print $1 }' | grep -c -xF "$1" >/dev/null; }

start_session_bus() {
  start_as_user dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$runtime/bus"
  within 60 test -S "$runtime/bus" || fail "the session bus did not start: $(tail -3 "$work/dbus.log")"
}
activation_env() {
  as_user dbus-update-activation-environment "$@" >>"$work/dbus.log" 2>&1 ||
    fail "the session bus took no activation environment"
}

# A bus of its own stands in for the system bus (no real logind, no real upower are asked); the
# mocks run as the user.
start_system_bus() {
  start_as_user system-bus dbus-daemon --session --nofork --nopidfile \
    --address="unix:path=$runtime/system_bus"
  within 60 test -S "$runtime/system_bus" || fail "the system bus stand-in did not start"
  session_env DBUS_SYSTEM_BUS_ADDRESS="unix:path=$runtime/system_bus" XDG_SESSION_ID=c1 XDG_SEAT=seat0
  start_as_user logind /usr/bin/python3 -m dbusmock --system --template logind
  within 60 on_system_bus org.freedesktop.login1 || fail "logind's mock did not start: $(tail -3 "$work/logind.log")"
  as_user busctl --system call org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.DBus.Mock AddSeat s seat0 >/dev/null || fail "logind's mock took no seat"
  as_user busctl --system call org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.DBus.Mock AddSession ssusb c1 seat0 "$(id -u "$user")" "$user" true >/dev/null ||
    fail "logind's mock took no session"
  start_as_user upower /usr/bin/python3 -m dbusmock --system --template upower
  within 60 on_system_bus org.freedesktop.UPower || fail "upower's mock did not start: $(tail -3 "$work/upower.log")"
}
on_system_bus() { as_user busctl --system list --no-pager 2>/dev/null | awk '{ print $1 }' | grep -c -xF "$1" >/dev/null; }

# Xvfb picks a free display itself; the user may connect to it (no cookie on this server). It never
# resets: an X server resets when its last client goes, and refuses connections meanwhile.
start_xvfb() {
  Xvfb -displayfd 3 -screen 0 "${1:-1280x800x24}" -nolisten tcp -noreset -dpi 96 \
    3>"$work/display" </dev/null >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  within 60 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start: $(tail -3 "$work/xvfb.log")"
  session_env DISPLAY=:"$(tr -dc '0-9' <"$work/display")"
  within 60 x_query xdpyinfo || fail "Xvfb does not answer"
  DISPLAY=${session_vars[DISPLAY]} xhost +si:localuser:"$user" >/dev/null || fail "xhost refused the user"
}
x_query() { as_user "$@" >/dev/null 2>&1; }

# --- kemto

caption() { echo "${KEMTO_CAPTION:-kemto 1.1a от tinkerhouse}"; }

kemto_pid=
kemto_status=
start_kemto() {
  start_as_user kemto env "$@" "$kemto"
  kemto_pid=$last_pid
}
kemto_running() { [ -n "$kemto_pid" ] && alive "$kemto_pid"; }
kemto_exited() { ! kemto_running; }
wait_kemto_exit() {
  within "$1" kemto_exited || return 1
  kemto_status=0
  wait "$kemto_pid" 2>/dev/null || kemto_status=$?
  return 0
}
stop_kemto() {
  [ -n "$kemto_pid" ] || return 0
  stop_pid "$kemto_pid" 15
  kemto_status=$stop_status
  kemto_pid=
}

# kemto.ini's eleven lines (CR LF): the header, the start time, the dial-up name, the program, its
# options, ping, the host, the end time, the end switch, hang up, start at logon.
write_settings() {
  mkdir -p "$(dirname "$ini")"
  printf '<<tinkrehouse-kemto_options DON`T EDIT>>\r\n%s\r\n%s\r\n\r\n\r\n\r\n\r\n%s\r\n%s\r\nx\r\n\r\n' \
    "$1" "${4-нощна линия}" "$2" "${3:-}" >"$ini"
  chown -R "$user:$user" "$home/.config"
}
settings_identity() { stat -c '%i %.9Y' "$ini" 2>/dev/null; }
settings_line() { sed -n "$(($1 + 1))p" "$ini" | tr -d '\r'; }

# The entry as kemto itself writes it ("зареди с windows").
autostart_on() {
  mkdir -p "$(dirname "$autostart_entry")"
  printf '[Desktop Entry]\nType=Application\nName=kemto\nExec=%s\nIcon=kemto\nTerminal=false\nX-GNOME-Autostart-enabled=true\n' \
    "$kemto" >"$autostart_entry"
  chown -R "$user:$user" "$home/.config"
}
autostart_off() { rm -f "$autostart_entry"; }

# After the user asked kemto to end (WHAT: "Изход", the close box): it ends within 30 s with status
# 0, and its save put a new kemto.ini in place with the case's dial-up name and all eleven lines.
# Uses $settings_before, the file's identity before kemto ran.
check_ended_and_saved() {
  local what=$1
  if wait_kemto_exit 30; then
    check "kemto ended with status 0 (it ended with $kemto_status)" test "$kemto_status" = 0
    check "$what saved the settings (kemto.ini was not replaced)" test "$(settings_identity)" != "$settings_before"
    check "the saved settings keep the dial-up name ($(settings_line 2))" test "$(settings_line 2)" = "нощна линия"
    check "the saved settings have 11 lines ($(wc -l <"$ini"))" test "$(wc -l <"$ini")" = 11
  else
    failed "$what did not end kemto"
    stop_kemto
  fi
  kemto_pid=
}

window_is() { [ "$(window_state)" = "$1" ]; }
wait_window() { within "$2" window_is "$1"; }

# --- The notification area

sni_host_registered() {
  bus get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.kde.StatusNotifierWatcher IsStatusNotifierHostRegistered 2>/dev/null | grep -c -x 'b true' >/dev/null
}
sni_items() {
  bus --json=short get-property org.kde.StatusNotifierWatcher /StatusNotifierWatcher \
    org.kde.StatusNotifierWatcher RegisteredStatusNotifierItems 2>/dev/null |
    /usr/bin/python3 -c '
import json, sys
for entry in json.load(sys.stdin)["data"]:
    if "@/" in entry:
        service, path = entry.split("@", 1)
    elif "/" in entry[1:]:
        cut = entry.index("/", 1)
        service, path = entry[:cut], entry[cut:]
    else:
        service, path = entry, "/StatusNotifierItem"
    print(service, path)'
}
# The process a bus name belongs to.
bus_name_pid() {
  bus call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus \
    GetConnectionUnixProcessID s "$1" 2>/dev/null | awk '{ print $2 }'
}
item_service=
item_path=
kemto_item() {
  local service path
  item_service= item_path=
  [ -n "$kemto_pid" ] || return 1
  while read -r service path; do
    # A watcher may still list the item of a kemto that has ended: only this one's counts.
    if [ "$(bus_name_pid "$service")" = "$kemto_pid" ]; then
      item_service=$service item_path=$path
      return 0
    fi
  done < <(sni_items)
  return 1
}
item_property() {
  bus --json=short get-property "$item_service" "$item_path" org.kde.StatusNotifierItem "$1" 2>&1 |
    /usr/bin/python3 -c '
import json, sys
text = sys.stdin.read()
try:
    data = json.loads(text)["data"]
except ValueError:
    sys.exit("no such property: " + text.strip())
print(data if isinstance(data, str) else json.dumps(data, ensure_ascii=False))'
}
item_activate() {
  bus call "$item_service" "$item_path" org.kde.StatusNotifierItem Activate ii 0 0 >/dev/null
}
menu_path() { item_property Menu; }
menu_items() {
  local menu
  menu=$(menu_path) || return 1
  [ -n "$menu" ] && [ "$menu" != /NO_DBUSMENU ] || return 1
  bus --json=short call -- "$item_service" "$menu" com.canonical.dbusmenu GetLayout iias 0 -1 0 |
    /usr/bin/python3 -c '
import json, sys
root = json.load(sys.stdin)["data"][1]
for child in root[2]:
    ident, properties = child["data"][0], child["data"][1]
    if "label" in properties and properties.get("visible", {}).get("data", True):
        print(ident, properties["label"]["data"])'
}
menu_labels() { menu_items | cut -d' ' -f2- | tr '\n' '|'; }
menu_click() {
  local id
  id=$(menu_items | awk -v label="$1" '{ ident = $1; sub(/^[^ ]+ /, "") } $0 == label { print ident }')
  [ -n "$id" ] || return 1
  bus call -- "$item_service" "$(menu_path)" com.canonical.dbusmenu Event isvu "$id" clicked s "" 0 >/dev/null
}

# --- X11, power and screenshots

x_main_window() {
  as_user xdotool search --name "^$(caption | sed 's/\./\\./g')\$" 2>/dev/null | head -1 || true
}
x_window_state() {
  local id
  id=$(x_main_window)
  [ -n "$id" ] || { echo absent; return; }
  if ! as_user xwininfo -id "$id" 2>/dev/null | grep -c 'Map State: IsViewable' >/dev/null; then
    # A window the window manager minimised is unmapped too, with _NET_WM_STATE_HIDDEN.
    as_user xprop -id "$id" _NET_WM_STATE 2>/dev/null | grep -c _NET_WM_STATE_HIDDEN >/dev/null &&
      as_user xprop -id "$id" WM_STATE 2>/dev/null | grep -c 'Iconic' >/dev/null && { echo minimized; return; }
    echo hidden
    return
  fi
  as_user xprop -id "$id" _NET_WM_STATE 2>/dev/null | grep -c _NET_WM_STATE_HIDDEN >/dev/null && echo minimized || echo shown
}
x_screenshot() {
  as_user import -window root "$runtime/shot.png" >>"$work/screenshot.log" 2>&1 &&
    keep_screenshot "$runtime/shot.png" "$1"
}
keep_screenshot() {
  cp "$1" "$out/$2.png" && echo "screenshot: $out/$2.png"
}

logind_inhibitors() {
  as_user busctl --system --json=short call org.freedesktop.login1 /org/freedesktop/login1 \
    org.freedesktop.login1.Manager ListInhibitors 2>/dev/null |
    /usr/bin/python3 -c '
import json, sys
for what, who, why, mode, uid, pid in json.load(sys.stdin)["data"][0]:
    print("|".join((what, who, why, mode)))'
}
power_management_inhibitors() {
  local service=org.freedesktop.PowerManagement path=/org/freedesktop/PowerManagement/Inhibit
  local interface=org.freedesktop.PowerManagement.Inhibit
  if bus introspect "$service" "$path" "$interface" 2>/dev/null | grep -c '^\.GetInhibitors ' >/dev/null; then
    bus --json=short call "$service" "$path" "$interface" GetInhibitors 2>/dev/null |
      /usr/bin/python3 -c 'import json, sys; print("\n".join(json.load(sys.stdin)["data"][0]))' 2>/dev/null
  else
    bus call "$service" "$path" "$interface" HasInhibit 2>/dev/null | sed 's/^b /HasInhibit /'
  fi
}

# --- The end

# What helps to read a failure: the end of each log, the session log.
desktop_logs() {
  local log
  for log in "$work"/*.log; do
    [ -s "$log" ] && tail -15 "$log" | sed "s/^/  $(basename "$log" .log): /" >&2
  done
  [ -f "$session_log" ] && sed 's/^/  session log: /' "$session_log" >&2
  return 0
}
fail_details=desktop_logs

# Every process started here, newest first, each by its id with a bounded wait; then whatever the
# case's user still runs (the desktop's own children: Xwayland, portals, what the bus started),
# each by its id too: the user is this case's own.
stop_everything() {
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    alive "${pids[i]}" && stop_pid "${pids[i]}" 10
  done
  if [ -n "$user" ]; then
    for pid in $(ps -o pid= -u "$user" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    within 10 sh -c "! ps -o pid= -u '$user' >/dev/null 2>&1" ||
      for pid in $(ps -o pid= -u "$user" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  return 0
}
cleanup_before_kill=stop_everything

remove_user() {
  local mount
  if [ -n "$out" ]; then
    mkdir -p "$out/logs/$case_name"
    cp "$work"/*.log "$out/logs/$case_name/" 2>/dev/null || true
    [ -f "$session_log" ] && cp "$session_log" "$out/logs/$case_name/kemto-session-log.txt"
  fi
  # xdg-document-portal leaves its FUSE mount in the runtime folder.
  awk -v w="$work/" 'index($2, w) == 1 { print $2 }' /proc/mounts | while read -r mount; do
    umount -l "$mount" 2>/dev/null || true
  done
  [ -n "$user" ] || return 0
  within 10 sh -c "! ps -o pid= -u '$user' >/dev/null 2>&1" || true
  userdel "$user" 2>/dev/null || userdel -f "$user" 2>/dev/null ||
    echo "kemto tests: could not remove the user $user" >&2
  getent group "$user" >/dev/null && groupdel "$user" 2>/dev/null
  return 0
}
cleanup_before_removal=remove_user
