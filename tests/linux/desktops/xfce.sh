#!/usr/bin/env bash
# The installed kemto on XFCE 4.18 (X11): Xvfb with xfce4-session, which starts xfwm4,
# xfsettingsd, xfce4-panel (its notification area is a StatusNotifierItem host and an X11 tray),
# xfdesktop and xfce4-power-manager. kemto on Qt's xcb platform. One session a run, which goes
# through the whole list:
#   xfce.sh x11 BUILD OUT
# BUILD is the build tree kemto is installed from (cmake --install), OUT the folder for the
# screenshot (OUT/xfce-x11.png) and the logs. Needs root (the desktop runs as a user of its own);
# exits 77 (skipped) without root or without XFCE.
set -euo pipefail

variant=$1
build=$2
case_name=xfce-$variant
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

[ "$variant" = x11 ] || fail "no such case: $variant"
need_programs xfce4-session xfce4-panel xfwm4 xfce4-power-manager Xvfb xdotool xprop xwininfo wmctrl import
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || skip "python3-dbusmock is not installed"

desktops_begin "$build" "$3"

# A panel of the user's own: window buttons, the notification area, a clock. (Debian's default
# panel lists plugins that are not installed here, and its first start asks in a dialog.) And the
# power manager's settings.
write_panel() {
  local channels=$home/.config/xfce4/xfconf/xfce-perchannel-xml
  mkdir -p "$channels"
  cat >"$channels/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="icon-size" type="uint" value="16"/>
      <property name="size" type="uint" value="26"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="2"/>
        <value type="int" value="6"/>
        <value type="int" value="12"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-2" type="string" value="tasklist"/>
    <property name="plugin-6" type="string" value="systray">
      <property name="square-icons" type="bool" value="true"/>
    </property>
    <property name="plugin-12" type="string" value="clock"/>
  </property>
</channel>
XML
  # Xvfb has no DPMS extension, and xfce4-power-manager 4.18 with DPMS on ends there when an
  # inhibition is released: with DPMS off it stays for the whole case.
  cat >"$channels/xfce4-power-manager.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-power-manager" version="1.0">
  <property name="xfce4-power-manager" type="empty">
    <property name="dpms-enabled" type="bool" value="false"/>
  </property>
</channel>
XML
  chown -R "$user:$user" "$home/.config"
}

window_state() { x_window_state; }
# The window manager's active window is kemto's main window.
window_focused() {
  local id active
  id=$(x_main_window)
  active=$(as_user xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | grep -o '0x[0-9a-f]*' | head -1)
  [ -n "$id" ] && [ -n "$active" ] && [ $((active)) -eq "$id" ]
}
minimise() { as_user xdotool windowminimize "$(x_main_window)"; }
x_windows() { as_user wmctrl -l -p 2>/dev/null | awk '{ $1 = $1; print }' | tr '\n' ';'; }
check_details() { echo "kemto's window $(window_state); windows: $(x_windows)"; }
check_details=check_details

# --- The session

start_session_bus
start_system_bus  # xfce4-power-manager asks upower and logind: the mocks answer
write_panel
# The session's notification daemon (xfce4-notifyd on an XFCE desktop; python-dbusmock's stands in
# where it is not installed). Without one, the bus starts whatever else claims the name (KDE's
# plasma_waitforname, which waits for a plasmashell that never comes), and xfce4-power-manager,
# whose first notification waits for it, answers nothing meanwhile.
notifyd=/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd
if [ -x "$notifyd" ]; then
  start_as_user notifyd "$notifyd"
else
  start_as_user notifyd /usr/bin/python3 -m dbusmock --template notification_daemon
fi
within 60 on_bus org.freedesktop.Notifications || fail "no notification daemon: $(tail -3 "$work/notifyd.log")"
start_xvfb 1280x800x24
session_env XDG_CURRENT_DESKTOP=XFCE XDG_SESSION_TYPE=x11 XDG_SESSION_DESKTOP=xfce
activation_env DISPLAY="${session_vars[DISPLAY]}" XDG_CURRENT_DESKTOP=XFCE XDG_SESSION_TYPE=x11
start_as_user xfce4-session xfce4-session
session_pid=$last_pid
within 120 on_bus org.xfce.SessionManager || fail "xfce4-session did not start"
within 120 on_bus org.xfce.Panel || fail "xfce4-panel did not start"
window_manager() { as_user xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -c 'window id' >/dev/null; }
within 120 window_manager || fail "xfwm4 did not start"
within 120 sni_host_registered || fail "the panel's notification area registered no StatusNotifierItem host"
within 120 on_bus org.freedesktop.PowerManagement || fail "xfce4-power-manager did not come on the bus"
echo "xfce4-session $session_pid on ${session_vars[DISPLAY]}"

# --- The power manager lists kemto's inhibition while it waits for the night

# First, while xfce4-power-manager has held no inhibition yet: on Xvfb (no DPMS) version 4.18.1
# corrupts its heap when an inhibition is released, and ends at the next one, kemto's or any
# other program's. Every start of kemto with a night ahead holds one, so the cases after this one
# do not rely on the power manager.

# A day that does not cross midnight before the case is over.
seconds_of_day() { date +%s -d "1970-01-01 $(date +%H:%M:%S) UTC"; }
[ "$(seconds_of_day)" -lt $((86400 - 90)) ] || sleep 91
now=$(date +%s)
start_at=$((now + 20))
end_at=$((now + 30))
end=$(date -d "@$end_at" +%H:%M:%S)
# No dial-up name, no program, no ping, the end switch off: the night does nothing but keep the
# computer awake.
write_settings "$(date -d "@$start_at" +%H:%M:%S)" "$end" "" ""
start_kemto QT_QPA_PLATFORM=xcb
wait_window shown 60 || failed "the window did not show for the night's case"
lists_kemto() { power_management_inhibitors | grep -c -x kemto >/dev/null; }
if within 15 lists_kemto; then
  check "xfce4-power-manager listed kemto's inhibition before the start time came" \
    test "$(date +%s)" -lt "$start_at"
else
  failed "xfce4-power-manager does not list kemto's inhibition while it waits for the start"
fi
echo "while waiting: xfce4-power-manager lists $(power_management_inhibitors | tr '\n' ' ')"
left=$((end_at + 1 - $(date +%s)))
[ "$left" -le 0 ] || sleep "$left"
check "xfce4-power-manager no longer lists kemto's inhibition after the end time" within 15 not lists_kemto
check "xfce4-power-manager is still on the bus after the end time (so its list counts)" \
  on_bus org.freedesktop.PowerManagement
echo "after the end: xfce4-power-manager lists $(power_management_inhibitors | tr '\n' ' ')"
log_says() { grep -qF "$1" "$session_log" 2>/dev/null; }
check "the session log says kemto kept the computer awake through org.freedesktop.PowerManagement" \
  log_says "Компютърът се държи буден чрез org.freedesktop.PowerManagement"
stop_kemto

write_settings 02:00:00 06:00:00
settings_before=$(settings_identity)

# --- The window, kemto's name and icon

start_kemto QT_QPA_PLATFORM=xcb
wait_window shown 60 || fail "the window did not show (windows: $(x_windows))"
main=$(x_main_window)
window_property() { as_user xprop -id "$main" "$1" 2>&1; }
wm_class=$(window_property WM_CLASS)
check "the window's class is kemto, TKemtor, as the desktop entry's StartupWMClass names it ($wm_class)" \
  grep -q '"kemto", "TKemtor"' <<<"$wm_class"
check "the desktop entry names the window's class (StartupWMClass=TKemtor)" \
  grep -qx 'StartupWMClass=TKemtor' "$prefix/share/applications/kemto.desktop"
check "the window carries kemto's icon (_NET_WM_ICON: $(window_property _NET_WM_ICON | head -2 | tr '\n' ' '))" \
  grep -q 'Icon (' <<<"$(window_property _NET_WM_ICON)"
check "no icon in the notification area while the window is shown" not kemto_item
sleep 2  # the clock has ticked, the panel has drawn the window's button
x_screenshot "$case_name"

# --- Minimised into the notification area, and back

minimise
check "minimising hid the window" wait_window absent 20
check "minimising put kemto's icon into the notification area" within 30 kemto_item
if [ -n "$item_service" ]; then
  check "the item's Id is kemto ($(item_property Id))" test "$(item_property Id)" = kemto
  check "the item's Title is kemto ($(item_property Title))" test "$(item_property Title)" = kemto
  pixmap=$(item_property IconPixmap)
  check "the item carries kemto's icon (IconName $(item_property IconName), IconPixmap ${pixmap:0:40}...)" \
    test -n "$(item_property IconName)$(sed 's/\[\]//g' <<<"$pixmap")"
  menu=$(menu_labels || true)
  check "the icon's menu is Покажи, Изход (it has: $menu)" test "$menu" = "Покажи|Изход|"
  # A click on the icon: the panel calls Activate.
  item_activate || failed "Activate was refused"
  check "a click on the icon brought the window back" wait_window shown 20
  check "the window came back with the focus" within 10 window_focused
  check "the icon left the notification area with the window back" within 20 not kemto_item
fi
minimise
if wait_window absent 20 && within 30 kemto_item; then
  menu_click "Покажи" || failed "the menu refused a click on Покажи"
  check "Покажи brought the window back" wait_window shown 20
else
  failed "minimising again did not put the window into the notification area"
fi

# --- A second start brings a minimised window to the front

other_kemtos() { pgrep -u "$user" -x kemto | grep -vx "$kemto_pid" || true; }
no_other_kemto() { [ -z "$(other_kemtos)" ]; }
box_shown() { [ -n "$(as_user xdotool search --name '^kemto 1\.2 by tinkerhouse$' 2>/dev/null)" ]; }
minimise
wait_window absent 20 || failed "minimising did not hide the window"
# On X11 a launcher gives no token: the running kemto comes forward by itself.
start_as_user second-kemto env QT_QPA_PLATFORM=xcb kemto
second=$last_pid
check "a second start brought the minimised window back" wait_window shown 30
check "the icon left the notification area when the window came back" within 20 not kemto_item
check "the second start showed its box" within 30 box_shown
for box in $(as_user xdotool search --name '^kemto 1\.2 by tinkerhouse$' 2>/dev/null); do
  as_user wmctrl -i -c "$box" || true
done
within 30 no_other_kemto || { failed "the second start did not end when its box was closed"; stop_pid "$second" 10; }

# --- "Изход" saves and ends

minimise
if wait_window absent 20 && within 30 kemto_item; then
  menu_click "Изход" || failed "the menu refused a click on Изход"
else
  failed "minimising did not put the window into the notification area; kemto is ended by its close box"
  as_user wmctrl -i -c "$(x_main_window)" || true
fi
check_ended_and_saved "Изход"

# --- The start at logon

autostart_on
start_kemto QT_QPA_PLATFORM=xcb
check "a start at logon put the icon into the notification area" within 60 kemto_item
sleep 3  # a window that would show has had the time to
check "a start at logon kept the window hidden" window_is absent
if [ -n "$item_service" ]; then
  item_activate || failed "Activate was refused"
  check "a click on the icon showed the window after a start at logon" wait_window shown 20
fi
stop_kemto
autostart_off

finish
