#!/usr/bin/env bash
# The installed kemto on KDE Plasma 5.27, headless. One Plasma session a run, which goes through the
# whole list:
#   kde.sh CASE BUILD OUT
#     wayland   kwin_wayland --virtual with Xwayland, plasmashell; kemto on Qt's Wayland platform
#     x11       Xvfb, kwin_x11, plasmashell, xembedsniproxy; kemto on Qt's xcb platform
# What a user does is done as Plasma does it: clicks on kemto's icon in the panel go through a
# pointer (KWin's virtual pointer on Wayland, xdotool on X11), so that plasmashell itself asks KWin
# for the activation token and calls the icon's ProvideXdgActivationToken and Activate; KWin
# minimises and closes windows through its own scripting; a second start is plasmashell's own
# launch of the desktop entry (a middle click on the task bar's entry) or a start with the token a
# KDE launcher gets from KWin. PowerDevil runs as the session starts it, with python-dbusmock's
# logind and upower on a private stand-in for the system bus.
# BUILD is the build tree kemto is installed from (cmake --install), OUT the folder for the
# screenshot (OUT/kde-CASE.png) and the logs. Needs root (the desktop runs as a user of its own);
# exits 77 (skipped) without root or without Plasma.
set -euo pipefail

variant=$1
build=$2
case_name=kde-$variant
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"
# shellcheck source=kwin.sh
source "$(dirname "$0")/kwin.sh"

case "$variant" in
  wayland) need_programs kwin_wayland Xwayland ;;
  x11) need_programs kwin_x11 Xvfb xembedsniproxy ;;
  *) fail "no such case: $variant (wayland or x11)" ;;
esac
need_programs plasmashell kded5 xdotool xprop convert busctl
powerdevil=$(ls /usr/lib/*/libexec/org_kde_powerdevil /usr/libexec/org_kde_powerdevil 2>/dev/null | head -1 || true)
[ -n "$powerdevil" ] || skip "PowerDevil (org_kde_powerdevil) is not installed"
/usr/bin/python3 -c 'import dbusmock, dbus' 2>/dev/null || skip "python3-dbusmock or python3-dbus is not installed"

desktops_begin "$build" "$3"

# --- What Plasma shows

window_state() { kwin_window_state; }
# kemto's windows as KWin lists them (plasmashell's own left out).
kemto_windows() { kwin_windows | grep -vF '"resourceName":"plasmashell"' | tr '\n' ' '; }
check_details() {
  echo "KWin lists: $(kemto_windows)"
  [ "$variant" = wayland ] || echo "the X server: $(x_window_state)"
}
check_details=check_details

# The whole screen into a PNG file.
capture() {
  if [ "$variant" = wayland ]; then
    kwin_capture "$1"
  else
    as_user import -window root "$1" 2>>"$work/screenshot.log"
  fi
}

# The panel, as KWin lists it: plasmashell's window along the screen's edge. "X Y WIDTH HEIGHT"
panel_geometry() {
  kwin_windows | /usr/bin/python3 -c '
import json, sys
for line in sys.stdin:
    try:
        window = json.loads(line)
    except ValueError:
        continue
    x, y, width, height = window["geometry"]
    if window["resourceName"] == "plasmashell" and 0 < height <= 120 and width >= 400:
        print(x, y, width, height)
        break'
}

# Where the panel shows kemto's icon: "X Y", the middle of the largest patch of the icon's own
# night blue (#1d2b5a, kemto.svg's ground) in the panel's right half (the notification area) or
# its left half (the task bar). Nothing else Plasma draws there has that colour.
icon_in_panel() {  # tray | tasks
  local geometry
  geometry=$(panel_geometry)
  [ -n "$geometry" ] || { echo "no panel in KWin's list" >&2; return 1; }
  capture "$runtime/panel.png" || return 1
  # shellcheck disable=SC2086
  /usr/bin/python3 - "$runtime/panel.png" "$1" $geometry <<'PY'
import subprocess, sys
shot, part = sys.argv[1], sys.argv[2]
x, y, width, height = map(int, sys.argv[3:7])
half = width // 2
left = x + half if part == "tray" else x
raw = subprocess.run(["convert", shot, "-crop", "%dx%d+%d+%d" % (half, height, left, y), "+repage",
                      "-depth", "8", "rgb:-"], capture_output=True, check=True).stdout
night_blue = (0x1d, 0x2b, 0x5a)
columns = {}
for i in range(0, len(raw) - 2, 3):
    if all(abs(raw[i + k] - night_blue[k]) <= 16 for k in range(3)):
        pixel = i // 3
        columns.setdefault(pixel % half, []).append(pixel // half)
patches, patch, last = [], [], None
for column in sorted(columns):
    if last is not None and column - last > 3:
        patches.append(patch)
        patch = []
    patch.append(column)
    last = column
if patch:
    patches.append(patch)
best = max(patches, key=lambda p: sum(len(columns[c]) for c in p), default=None)
if not best or sum(len(columns[c]) for c in best) < 40:
    sys.exit(1)
rows = [r for c in best for r in columns[c]]
print(left + (best[0] + best[-1]) // 2, y + (min(rows) + max(rows)) // 2)
PY
}
panel_shows_icon() { icon_in_panel "$1" >/dev/null; }

# A user's click at X, Y: KWin's virtual pointer on Wayland, the X server's on X11.
click_at() {  # X Y [left|middle|right]
  if [ "$variant" = wayland ]; then
    kwin_pointer_click "$1" "$2" "${3:-left}"
  else
    local button=1
    case "${3:-left}" in middle) button=2 ;; right) button=3 ;; esac
    as_user xdotool mousemove "$1" "$2" sleep 0.3 click "$button" sleep 0.2 mousemove 200 200
  fi
}
# A click on kemto's icon in the panel's notification area, as a user clicks it.
click_icon() {
  local position
  position=$(icon_in_panel tray) || { failed "the panel shows no kemto icon to click"; return 1; }
  # shellcheck disable=SC2086
  click_at $position left || { failed "the click at $position did not go through"; return 1; }
}

# kemto processes of the user's besides the first, and the windows of one.
other_kemtos() { pgrep -u "$user" -x kemto | grep -vx "$kemto_pid" || true; }
second_kemto_started() { [ -n "$(other_kemtos)" ]; }
no_second_kemto() { [ -z "$(other_kemtos)" ]; }
has_window_of() {
  kwin_windows | grep -qF "\"pid\":$1,"
}
# The second start says "Програмата вече е стартирана!" in a box of its own and ends when it is
# closed.
close_second_start() {
  local pid=$1
  check "the second start showed its box" within 30 has_window_of "$pid"
  kwin_close_pid "$pid"
  within 30 no_second_kemto || {
    failed "the second start did not end once KWin closed its box"
    for pid in $(other_kemtos); do stop_pid "$pid" 10; done
  }
}

# PowerDevil's view of what keeps the computer awake: its PolicyAgent's inhibitions, "APP|REASON"
# a line, and org.freedesktop.PowerManagement.Inhibit's HasInhibit.
powerdevil_inhibitions() {
  bus --json=short call org.kde.Solid.PowerManagement.PolicyAgent \
    /org/kde/Solid/PowerManagement/PolicyAgent org.kde.Solid.PowerManagement.PolicyAgent \
    ListInhibitions 2>/dev/null |
    /usr/bin/python3 -c '
import json, sys
for entry in json.load(sys.stdin)["data"][0]:
    print("|".join(entry))'
}
powerdevil_has_inhibit() {
  bus call org.freedesktop.PowerManagement.Inhibit /org/freedesktop/PowerManagement/Inhibit \
    org.freedesktop.PowerManagement.Inhibit HasInhibit 2>/dev/null | grep -qx 'b true'
}
powerdevil_lists() { powerdevil_inhibitions | grep -qxF "$1"; }
powerdevil_lists_none_of() { ! powerdevil_inhibitions | grep -qF "|$1"; }
powerdevil_free() { ! powerdevil_has_inhibit && powerdevil_lists_none_of "$1"; }

# --- The session

start_session_bus
start_system_bus  # PowerDevil asks logind and UPower: the mocks answer
kwin_privileged_helpers
session_env XDG_CURRENT_DESKTOP=KDE XDG_SESSION_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5

start_plasma_wayland() {
  session_env XDG_SESSION_TYPE=wayland QT_QPA_PLATFORM=wayland
  # kwin_wayland carries the file capability cap_sys_resource; where the bounding set lacks it (a
  # container), its exec fails with "Operation not permitted". A copy without it runs the same.
  mkdir -p "$work/bin"
  install -m 755 "$(command -v kwin_wayland)" "$work/bin/kwin_wayland"
  start_as_user kwin "$work/bin/kwin_wayland" --virtual --width 1280 --height 800 --xwayland \
    --socket wayland-kemto
  within 60 test -S "$runtime/wayland-kemto" || fail "kwin_wayland made no Wayland socket"
  within 60 on_bus org.kde.KWin || fail "kwin_wayland did not come on the session bus"
  session_env WAYLAND_DISPLAY=wayland-kemto
  # KWin starts Xwayland on a display of its choosing; its socket belongs to the user.
  xwayland_display() {
    local socket
    for socket in /tmp/.X11-unix/X*; do
      [ "$(stat -c %U "$socket" 2>/dev/null)" = "$user" ] && { echo ":${socket#/tmp/.X11-unix/X}"; return 0; }
    done
    return 1
  }
  within 60 xwayland_display >/dev/null || fail "KWin started no Xwayland"
  session_env DISPLAY="$(xwayland_display)"
}
start_plasma_x11() {
  session_env XDG_SESSION_TYPE=x11 QT_QPA_PLATFORM=xcb
  start_xvfb 1280x800x24
  start_as_user kwin kwin_x11
  within 60 on_bus org.kde.KWin || fail "kwin_x11 did not come on the session bus"
  wm_running() { as_user xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -c 'window id' >/dev/null; }
  within 60 wm_running || fail "kwin_x11 did not take the screen"
}
start_plasma_"$variant"
activation_env WAYLAND_DISPLAY="${session_vars[WAYLAND_DISPLAY]:-}" DISPLAY="${session_vars[DISPLAY]}" \
  QT_QPA_PLATFORM="${session_vars[QT_QPA_PLATFORM]}" XDG_SESSION_TYPE="${session_vars[XDG_SESSION_TYPE]}" \
  XDG_CURRENT_DESKTOP=KDE KDE_FULL_SESSION=true KDE_SESSION_VERSION=5 \
  XDG_DATA_DIRS="${session_vars[XDG_DATA_DIRS]}"
start_as_user plasma plasmashell --no-respawn
within 120 on_bus org.kde.plasmashell || fail "plasmashell did not start"
within 60 sni_host_registered ||
  fail "no StatusNotifierItem host registered (the watcher: $(bus status org.kde.StatusNotifierWatcher 2>&1 | grep -E '^(PID|Comm)=' | tr '\n' ' '))"
panel_up() { [ -n "$(panel_geometry)" ]; }
within 60 panel_up || fail "plasmashell shows no panel (KWin lists: $(kwin_windows | tr '\n' ' '))"
# What the session starts besides (its autostart entries): the X11 tray's bridge, PowerDevil.
[ "$variant" = wayland ] || start_as_user xembedsniproxy xembedsniproxy
start_as_user powerdevil "$powerdevil"
within 60 on_bus org.kde.Solid.PowerManagement.PolicyAgent ||
  fail "PowerDevil did not start: $(tail -5 "$work/powerdevil.log")"
echo "Plasma $(dpkg-query -W -f '${Version}' plasma-workspace 2>/dev/null) on $variant, the panel at $(panel_geometry)"
echo "PowerDevil offers: $(bus introspect org.freedesktop.PowerManagement.Inhibit /org/freedesktop/PowerManagement/Inhibit org.freedesktop.PowerManagement.Inhibit 2>/dev/null | awk '$2 == "method" { printf "%s ", $1 }')and PolicyAgent's $(bus introspect org.kde.Solid.PowerManagement.PolicyAgent /org/kde/Solid/PowerManagement/PolicyAgent org.kde.Solid.PowerManagement.PolicyAgent 2>/dev/null | awk '$2 == "method" { printf "%s ", $1 }')"
powerdevil_has_inhibit && fail "PowerDevil holds an inhibition before kemto runs: $(powerdevil_inhibitions)"

# Far from now, so that nothing of a night happens in the first runs.
write_settings 02:00:00 06:00:00
settings_before=$(settings_identity)

# --- The window, kemto's name and icon in the task bar

start_kemto
wait_window shown 60 || fail "the window did not show (KWin lists: $(kemto_windows))"
entry=$prefix/share/applications/kemto.desktop
if [ "$variant" = wayland ]; then
  # Plasma's task bar finds a Wayland window's desktop entry by its app id.
  check "KWin has the window's app id (resourceClass) as kemto ($(kwin_window_field resourceClass))" \
    test "$(kwin_window_field resourceClass)" = kemto
  check "KWin has the window's desktop entry as kemto ($(kwin_window_field desktopFileName))" \
    test "$(kwin_window_field desktopFileName)" = kemto
else
  # On X11 Plasma's task bar finds the entry whose StartupWMClass is the window's class.
  wm_class=$(kwin_window_field resourceClass)
  entry_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
  check "KWin has the window's X11 class as the desktop entry's StartupWMClass ($wm_class, the entry: $entry_class)" \
    test "${wm_class,,}" = "${entry_class,,}"
  echo "KWin's desktop entry of the X11 window: '$(kwin_window_field desktopFileName)'"
fi
entry_names_kemto() { grep -qx 'Name=kemto' "$entry" && grep -qx 'Icon=kemto' "$entry"; }
check "the installed desktop entry $entry names kemto with the icon kemto" entry_names_kemto
check "the window is in the task bar (KWin: skipTaskbar $(kwin_window_field skipTaskbar))" \
  test "$(kwin_window_field skipTaskbar)" = false
check "the task bar shows kemto's icon for the window" within 20 panel_shows_icon tasks
check "the window has the focus after its start" kwin_window_active

# --- The icon and its menu

if [ "$variant" = wayland ]; then
  # On Wayland the icon is there for the whole run.
  within 60 kemto_item || fail "kemto registered no StatusNotifierItem (the watcher lists: $(sni_items | tr '\n' ' '))"
else
  # On X11 the icon is there while the window is in the notification area: KWin's minimise puts it
  # there.
  kwin_minimise
  check "KWin's minimise put the window into the notification area" wait_window absent 20
  x_not_shown() { [ "$(x_window_state)" != shown ]; }
  check "the X server shows no window of kemto's ($(x_window_state))" x_not_shown
  within 60 kemto_item || fail "minimised, kemto registered no StatusNotifierItem (the watcher lists: $(sni_items | tr '\n' ' '))"
fi
check "the item's Id is kemto ($(item_property Id))" test "$(item_property Id)" = kemto
check "the item's Title is kemto ($(item_property Title))" test "$(item_property Title)" = kemto
menu=$(menu_labels || true)
check "the icon's menu is Покажи, Изход (it has: $menu)" test "$menu" = "Покажи|Изход|"
check "the panel's notification area shows kemto's icon" within 20 panel_shows_icon tray

if [ "$variant" = wayland ]; then
  sleep 1
  capture "$runtime/shot.png" && keep_screenshot "$runtime/shot.png" "$case_name"
  # The window is shown and has the focus: a click hides it into the notification area, the next
  # brings it back.
  if click_icon; then
    check "a click on the icon hid the shown window" wait_window absent 20
    check "the icon stayed when the window was hidden" kemto_item
    click_icon && check "the next click on the icon brought the window back" wait_window shown 20
    check "the window has the focus when it came back from the notification area" within 10 kwin_window_active
  fi
  # KWin minimises the window without a word to kemto; one click brings it back.
  kwin_minimise
  wait_window minimized 20 || failed "KWin did not minimise the window ($(window_state))"
  if click_icon; then
    check "one click on the icon brought the window back after KWin minimised it" wait_window shown 20
    check "the window has the focus after that click" within 10 kwin_window_active
  fi
  window_is shown || kwin_activate_pid "$kemto_pid"
  # Hidden by a click, shown by the menu's Покажи.
  click_icon && check "a click on the icon hid the window (before Покажи)" wait_window absent 20
  menu_click "Покажи" || failed "the menu refused a click on Покажи"
  check "Покажи brought the window back" wait_window shown 20
else
  # From the notification area, one click brings the window back.
  if click_icon; then
    check "a click on the icon brought the window back from the notification area" wait_window shown 20
    check "the window has the focus when it came back from the notification area" within 10 kwin_window_active
  fi
  sleep 1
  capture "$runtime/shot.png" && keep_screenshot "$runtime/shot.png" "$case_name"
  kwin_minimise
  check "KWin's minimise put the window into the notification area again" wait_window absent 20
  # Each time the icon comes back it is a new item, on a bus name of its own.
  check "the icon came back into the notification area" within 30 kemto_item
  menu_click "Покажи" || failed "the menu refused a click on Покажи"
  check "Покажи brought the window back" wait_window shown 20
fi

# --- A second start brings the window forward

if [ "$variant" = wayland ]; then
  # A second start as a user makes it in Plasma: the task bar's entry of a running program starts
  # it once more on a middle click (KIO's launch of the desktop entry, with a token from KWin).
  window_is shown || kwin_activate_pid "$kemto_pid"
  kwin_minimise
  wait_window minimized 20 || failed "KWin did not minimise the window ($(window_state))"
  if position=$(icon_in_panel tasks); then
    # shellcheck disable=SC2086
    click_at $position middle
    check "a middle click on the task bar's entry started kemto again" within 30 second_kemto_started
    second=$(other_kemtos | head -1)
    if [ -n "$second" ]; then
      token=$(tr '\0' '\n' <"/proc/$second/environ" 2>/dev/null | sed -n 's/^XDG_ACTIVATION_TOKEN=//p' || true)
      echo "the task bar's start (pid $second) has XDG_ACTIVATION_TOKEN=${token:-(none)}"
      check "the second start brought the minimised window back" wait_window shown 30
      close_second_start "$second"
    fi
  else
    failed "the task bar shows no kemto icon to middle-click"
  fi

  # What a start from a terminal does: no token, and KWin lets no window forward without one. It
  # is told, not held against kemto.
  window_is shown || kwin_activate_pid "$kemto_pid"
  kwin_minimise
  if wait_window minimized 20; then
    start_as_user terminal-start "$kemto"
    terminal_start=$last_pid
    within 30 has_window_of "$terminal_start" || true
    sleep 2
    echo "a second start without a token (as from a terminal): kemto's window is $(window_state)," \
      "demandsAttention $(kwin_window_field demandsAttention)"
    close_second_start "$terminal_start"
  fi

  # From the notification area: a KDE launcher's start, with the token KWin gives plasmashell.
  window_is shown || click_icon || true
  wait_window shown 20 || true
  kwin_activate_pid "$kemto_pid"
  sleep 1
  if click_icon && wait_window absent 20; then
    token=$(kwin_activation_token kemto) || failed "KWin gave no activation token: $token"
    start_as_user launcher-start env XDG_ACTIVATION_TOKEN="$token" "$kemto"
    second=$last_pid
    check "a second start with the launcher's token brought the window out of the notification area" \
      wait_window shown 30
    close_second_start "$second"
  else
    failed "a click on the icon did not hide the window, so a second start from the notification area was not tried"
  fi
else
  # On X11 a minimised kemto is in the notification area; a second start brings it back.
  kwin_minimise
  if wait_window absent 20; then
    start_as_user second-start "$kemto"
    second=$last_pid
    check "a second start brought the window out of the notification area" wait_window shown 30
    close_second_start "$second"
  else
    failed "KWin's minimise did not put the window into the notification area, so a second start was not tried"
  fi
fi

# --- Изход

window_is shown || menu_click "Покажи" || true
if [ "$variant" = x11 ]; then
  kwin_minimise
  wait_window absent 20 || failed "KWin's minimise did not put the window into the notification area (before Изход)"
  within 30 kemto_item || failed "no icon to take Изход from"
fi
menu_click "Изход" || failed "the menu refused a click on Изход"
check_ended_and_saved "Изход"

# --- The start at logon, and the computer kept awake for a night a few seconds ahead

now=$(date +%s)
# A day that does not cross midnight before the night is over.
if [ $((now % 86400)) -gt $((86400 - 120)) ] && [ "$(date +%H)" = 23 ]; then sleep 121; now=$(date +%s); fi
start_at=$((now + 35))
end_at=$((start_at + 8))
start=$(date -d "@$start_at" +%H:%M:%S)
end=$(date -d "@$end_at" +%H:%M:%S)
write_settings "$start" "$end"
why="kemto: нощна сесия до $(date -d "@$end_at" '+%Y-%m-%d %H:%M:%S')"
autostart_on
start_kemto
check "a start at logon registered the icon" within 60 kemto_item
sleep 3  # a window that would show has had the time to
check "a start at logon kept the window hidden (KWin: $(window_state))" window_is absent
if [ -n "$item_service" ]; then
  click_icon && check "a click on the icon showed the window after a start at logon" wait_window shown 20
fi
# org.freedesktop.PowerManagement.Inhibit (ApplicationName kemto), and the desktop portal's
# inhibition, which xdg-desktop-portal-kde hands to PowerDevil under the portal's application name.
if within $((start_at - $(date +%s) - 2)) powerdevil_lists "kemto|$why"; then
  check "PowerDevil's HasInhibit is true while kemto waits for $start" powerdevil_has_inhibit
  echo "while kemto waits for $start, PowerDevil lists: $(powerdevil_inhibitions | tr '\n' ';')"
else
  failed "PowerDevil does not list kemto's inhibition ('kemto', '$why') while kemto waits for $start ($(date +%H:%M:%S)): $(powerdevil_inhibitions | tr '\n' ';')"
fi
sleep "$(( start_at + 2 - $(date +%s) > 0 ? start_at + 2 - $(date +%s) : 0 ))"
check "PowerDevil still lists kemto's inhibition after the start time $start" powerdevil_lists "kemto|$why"
sleep "$(( end_at + 1 - $(date +%s) > 0 ? end_at + 1 - $(date +%s) : 0 ))"
check "PowerDevil holds no inhibition of kemto's after the end time $end: $(powerdevil_inhibitions | tr '\n' ';')" \
  within 20 powerdevil_free "$why"
stop_kemto
autostart_off

finish
