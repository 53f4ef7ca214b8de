#!/usr/bin/env bash
# The installed kemto on GNOME Shell 43, Wayland (mutter headless with a virtual monitor), on Qt's
# Wayland platform. One shell a run, which goes through the whole list:
#   gnome.sh CASE BUILD OUT
#     wayland-plain         no notification area: the window is never hidden, a start at logon
#                           shows it, a second start brings the minimised window back
#     wayland-appindicator  the AppIndicator extension (ubuntu-appindicators@ubuntu.com) as the
#                           StatusNotifierItem watcher and host: the icon, its menu, clicks on it,
#                           the start at logon into the notification area, "Изход"
# BUILD is the build tree kemto is installed from (cmake --install), OUT the folder for the
# screenshot (OUT/gnome-CASE.png) and the logs. Needs root (the desktop runs as a user of its own);
# exits 77 (skipped) without root or without GNOME Shell. The shell is watched through its own
# JavaScript (org.gnome.Shell.Eval, which a small extension of the case's unlocks).
set -euo pipefail

variant=$1
build=$2
case_name=gnome-$variant
# shellcheck source=lib.sh
source "$(dirname "$0")/lib.sh"

appindicator=ubuntu-appindicators@ubuntu.com
case "$variant" in
  wayland-plain) with_tray= ;;
  wayland-appindicator) with_tray=yes ;;
  *) fail "no such case: $variant" ;;
esac
need_programs gnome-shell gsettings xdotool
[ -z "$with_tray" ] || [ -d "/usr/share/gnome-shell/extensions/$appindicator" ] ||
  skip "the AppIndicator extension ($appindicator) is not installed"
/usr/bin/python3 -c 'import dbusmock' 2>/dev/null || skip "python3-dbusmock is not installed"

desktops_begin "$build" "$3"

# --- The shell's JavaScript

# An extension of the case's own that turns on the shell's unsafe mode: then org.gnome.Shell.Eval
# answers, and the case can read the window list and the panel as the shell has them.
install_eval_extension() {
  local dir=$home/.local/share/gnome-shell/extensions/kemto-tests@tinkerhouse
  mkdir -p "$dir"
  cat >"$dir/metadata.json" <<'JSON'
{ "uuid": "kemto-tests@tinkerhouse", "name": "kemto tests", "shell-version": ["43"],
  "description": "Lets kemto's desktop tests ask the shell what it shows (unsafe mode)" }
JSON
  echo 'function init() { return { enable() { global.context.unsafe_mode = true; }, disable() {} }; }' \
    >"$dir/extension.js"
  chown -R "$user:$user" "$home/.local"
}

# shell_eval JS: what the JavaScript evaluates to (a string as it is, anything else as JSON).
shell_eval() {
  bus --json=short call org.gnome.Shell /org/gnome/Shell org.gnome.Shell Eval s "$1" 2>&1 |
    /usr/bin/python3 -c '
import json, sys
text = sys.stdin.read()
try:
    ok, value = json.loads(text)["data"]
except ValueError:
    sys.exit("Eval refused: " + text.strip())
if not ok:
    sys.exit("Eval failed: " + value)
value = json.loads(value) if value else None
print(value if isinstance(value, str) else json.dumps(value, ensure_ascii=False))'
}
unsafe_mode() { [ "$(shell_eval 'global.context.unsafe_mode' 2>/dev/null)" = true ]; }

# The JavaScript that finds kemto's main window, as the shell's window list has it.
main_window_js="global.get_window_actors().map(a => a.meta_window).find(w => w.get_title() === '$(caption)')"

window_state() {
  shell_eval "(() => { const w = $main_window_js;
    if (!w) return 'absent';
    if (w.minimized) return 'minimized';
    return w.showing_on_its_workspace() ? 'shown' : 'hidden'; })()" 2>/dev/null || echo unknown
}
window_focused() {
  [ "$(shell_eval "global.display.focus_window ? global.display.focus_window.get_title() : ''")" = "$(caption)" ]
}
shell_windows() {
  shell_eval "global.get_window_actors().map(a => a.meta_window).map(w => w.get_title() + ' (app id ' +
    w.get_wm_class() + ', ' + (w.get_client_type() === 0 ? 'wayland' : 'x11') + ', pid ' + w.get_pid() +
    (w.minimized ? ', minimized' : '') + ')').join('; ')"
}
minimise() { shell_eval "$main_window_js.minimize()" >/dev/null; }
# The user picks the window (in the overview, or with Alt+Tab): the shell activates it.
pick_window() { shell_eval "$main_window_js.activate(global.display.get_current_time_roundtrip())" >/dev/null; }
# The app the shell's window tracker gives the window: "ID|NAME|ICON".
window_app() {
  shell_eval "(() => { const w = $main_window_js; if (!w) return 'no window';
    const app = imports.gi.Shell.WindowTracker.get_default().get_window_app(w);
    if (!app) return 'no app';
    const icon = app.get_icon();
    return [app.get_id(), app.get_name(), icon ? icon.to_string() : ''].join('|'); })()"
}
screenshot() {
  bus call org.gnome.Shell.Screenshot /org/gnome/Shell/Screenshot org.gnome.Shell.Screenshot \
    Screenshot bbs false false "$runtime/shot.png" >/dev/null && keep_screenshot "$runtime/shot.png" "$1"
}

# A second start as the desktop makes one: the shell launches kemto's desktop entry as a click in
# its app grid or dash does (ShellApp.launch, with the time of that click).
launch_from_shell() {
  shell_eval "imports.gi.Shell.AppSystem.get_default().lookup_app('kemto.desktop').launch(
    global.display.get_current_time_roundtrip(), -1, imports.gi.Shell.AppLaunchGpu.APP_PREF)"
}
# The same with the shell's activation token in XDG_ACTIVATION_TOKEN, as launchers built on GLib
# 2.76 or later give it (this system's GLib, 2.74, gives a launched program only DESKTOP_STARTUP_ID,
# and only when its entry says StartupNotify=true): the shell's launch context makes the token,
# the shell starts kemto with it.
launch_with_token_from_shell() {
  shell_eval "(() => { const Gio = imports.gi.Gio, GLib = imports.gi.GLib;
    const entry = Gio.DesktopAppInfo.new('kemto.desktop');
    const context = global.create_app_launch_context(global.display.get_current_time_roundtrip(), -1);
    const token = context.get_startup_notify_id(entry, []);
    context.setenv('XDG_ACTIVATION_TOKEN', token);
    const [ok, pid] = GLib.spawn_async(null, ['kemto'], context.get_environment(),
      GLib.SpawnFlags.SEARCH_PATH | GLib.SpawnFlags.DO_NOT_REAP_CHILD, null);
    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, pid, () => GLib.spawn_close_pid(pid));
    return token; })()"
}
# kemto processes of the user's besides the first.
other_kemtos() { pgrep -u "$user" -x kemto | grep -vx "$kemto_pid" || true; }
another_kemto() { [ -n "$(other_kemtos)" ]; }
no_other_kemto() { [ -z "$(other_kemtos)" ]; }
# second_start LAUNCHER: kemto started again by one of the two above; its process id in $second,
# what the launcher gave it to come forward with (its environment's XDG_ACTIVATION_TOKEN and
# DESKTOP_STARTUP_ID) in $second_hints.
second=
second_hints=
second_start() {
  second= second_hints=
  $1 >/dev/null || { failed "the shell did not start kemto again ($1)"; return 1; }
  within 30 another_kemto || { failed "the shell started no second kemto ($1)"; return 1; }
  second=$(other_kemtos | head -1)
  second_hints=$(tr '\0' '\n' <"/proc/$second/environ" 2>/dev/null |
    grep -E '^(XDG_ACTIVATION_TOKEN|DESKTOP_STARTUP_ID)=' | tr '\n' ' ' || true)
  echo "a second start ($1): pid $second, ${second_hints:-neither XDG_ACTIVATION_TOKEN nor DESKTOP_STARTUP_ID}"
}
# The second start says "Програмата вече е стартирана!" in a box of its own and waits for it to be
# closed; then it ends.
second_box_shown() {
  [ "$(shell_eval "global.get_window_actors().some(a => a.meta_window.get_pid() === $second)")" = true ]
}
end_second_start() {
  check "the second start showed its box" within 30 second_box_shown
  shell_eval "global.get_window_actors().map(a => a.meta_window).filter(w => w.get_pid() === $second)
    .forEach(w => w.delete(global.get_current_time()))" >/dev/null || true
  within 30 no_other_kemto || {
    failed "the second start did not end when its box was closed"
    stop_pid "$second" 10
  }
}

# What a failed check adds: the window list as the shell has it.
check_details() { echo "the shell: kemto's window $(window_state); windows: $(shell_windows)"; }
check_details=check_details

# --- The session

start_session_bus
start_system_bus  # the shell asks logind for its seat and session: the mock answers
install_eval_extension
session_env XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland XDG_SESSION_DESKTOP=gnome
extensions="'kemto-tests@tinkerhouse'"
[ -z "$with_tray" ] || extensions+=", '$appindicator'"
as_user gsettings set org.gnome.shell disable-user-extensions false
as_user gsettings set org.gnome.shell enabled-extensions "[$extensions]"
as_user gsettings set org.gnome.shell welcome-dialog-last-shown-version '43.9'

start_as_user shell gnome-shell --headless --virtual-monitor 1280x800 --wayland \
  --wayland-display=wayland-kemto
shell_pid=$last_pid
within 120 on_bus org.gnome.Shell || fail "gnome-shell did not start"
within 60 unsafe_mode || fail "the shell's Eval does not answer (the case's extension did not load)"
session_env WAYLAND_DISPLAY=wayland-kemto
activation_env WAYLAND_DISPLAY=wayland-kemto XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland
# The shell starts in the overview, and closes it only once its start-up animation is over.
overview_hidden() { [ "$(shell_eval 'Main.overview.hide(); Main.overview.visible')" = false ]; }
within 60 overview_hidden || fail "the shell's overview stays open"

if [ -n "$with_tray" ]; then
  within 60 sni_host_registered || fail "the AppIndicator extension registered no host: $(shell_eval "imports.ui.main.extensionManager.lookup('$appindicator').state")"
else
  on_bus org.kde.StatusNotifierWatcher && fail "a StatusNotifierWatcher on a desktop without a notification area"
fi
echo "gnome-shell $shell_pid on wayland-kemto; extensions: $extensions"

# Far from now, so that nothing of a night happens during the case.
write_settings 02:00:00 06:00:00
settings_before=$(settings_identity)

# --- The window, kemto's name and icon

start_kemto QT_QPA_PLATFORM=wayland
wait_window shown 60 || fail "the window did not show (the shell: $(shell_windows))"
check "the shell's window tracker gives the window the app 'kemto.desktop' named kemto with the icon kemto (ID|NAME|ICON: $(window_app))" \
  test "$(window_app)" = "kemto.desktop|kemto|kemto"
wayland_app_id=$(shell_eval "$main_window_js.get_wm_class()")
check "the window's Wayland app id is kemto (the shell says: $wayland_app_id)" test "$wayland_app_id" = kemto
if [ -n "$with_tray" ]; then
  within 60 kemto_item || fail "kemto registered no StatusNotifierItem (the watcher lists: $(sni_items | tr '\n' ' '))"
  check "the item's Id is kemto ($(item_property Id))" test "$(item_property Id)" = kemto
  check "the item's Title is kemto ($(item_property Title))" test "$(item_property Title)" = kemto
  menu=$(menu_labels || true)
  check "the icon's menu is Покажи, Изход (it has: $menu)" test "$menu" = "Покажи|Изход|"
  panel_icon="Main.panel.statusArea['appindicator-$item_service@$item_path']"
  check "the shell's panel shows kemto's icon" test "$(shell_eval "!!$panel_icon && $panel_icon.visible")" = true
fi
sleep 1
screenshot "$case_name"

# --- Clicks on the icon (a notification area)

if [ -n "$with_tray" ]; then
  # A click on the panel's icon through the shell's own input: a virtual pointer of the shell's
  # seat. The extension opens the icon's menu on one click and calls Activate on a double click.
  panel_click() {  # COUNT: 1 or 2 clicks
    shell_eval "(() => {
      const Clutter = imports.gi.Clutter, GLib = imports.gi.GLib;
      const icon = $panel_icon;
      if (!icon) return 'no icon';
      global._kemtoPointer ??= Clutter.get_default_backend().get_default_seat()
        .create_virtual_device(Clutter.InputDeviceType.POINTER_DEVICE);
      const [x, y] = icon.get_transformed_position(), [w, h] = icon.get_transformed_size();
      const p = global._kemtoPointer;
      p.notify_absolute_motion(GLib.get_monotonic_time(), x + w / 2, y + h / 2);
      for (let i = 0; i < $1; i++) {
        p.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY, Clutter.ButtonState.PRESSED);
        p.notify_button(GLib.get_monotonic_time(), Clutter.BUTTON_PRIMARY, Clutter.ButtonState.RELEASED);
      }
      return 'clicked'; })()"
  }
  shell_menu_open() { [ "$(shell_eval "$panel_icon.menu.isOpen")" = true ]; }
  shell_menu_labels() {
    shell_eval "$panel_icon.menu._getMenuItems().filter(i => i.label && i.visible).map(i => i.label.text).join('|') + '|'"
  }

  # A click hides the window only when it is shown and has the focus, which the shell may not give
  # a window it did not start itself: the user picks it first (as in the overview).
  pick_window
  check "the window took the focus when the user picked it" within 10 window_focused
  check "the panel's icon takes a double click" test "$(panel_click 2)" = clicked
  check "a double click on the icon hid the window" wait_window absent 20
  check "the icon stayed when the window was hidden" kemto_item
  panel_click 2 >/dev/null || true
  check "a double click on the icon brought the window back" wait_window shown 20
  echo "back from the notification area, the window $(window_focused && echo has || echo has not) the focus"
  # Activate, as a host calls it for a click, hides it again.
  pick_window
  within 10 window_focused || true
  item_activate || failed "Activate was refused"
  check "Activate hid the window" wait_window absent 20
  # One click opens the menu the shell draws from kemto's dbusmenu.
  panel_click 1 >/dev/null || true
  check "one click on the icon opened its menu in the panel" within 20 shell_menu_open
  check "the panel's menu is Покажи, Изход ($(shell_menu_labels))" test "$(shell_menu_labels)" = "Покажи|Изход|"
  shell_eval "$panel_icon.menu.close()" >/dev/null || true
  menu_click "Покажи" || failed "the menu refused a click on Покажи"
  check "Покажи brought the window back" wait_window shown 20
fi

# --- A second start brings a minimised window to the front

minimise
wait_window minimized 20 || fail "the shell did not minimise the window ($(window_state))"
if second_start launch_from_shell; then
  check "a second start from the shell's app launcher brought the minimised window back (the launcher gave it ${second_hints:-neither XDG_ACTIVATION_TOKEN nor DESKTOP_STARTUP_ID})" \
    wait_window shown 30
  end_second_start
fi
window_is minimized || { minimise; wait_window minimized 20 || fail "the shell did not minimise the window"; }
if second_start launch_with_token_from_shell; then
  check "a second start with the shell's activation token in XDG_ACTIVATION_TOKEN brought the minimised window back" \
    wait_window shown 30
  end_second_start
fi

if [ -n "$with_tray" ]; then
  # From the notification area: with no window of kemto's, the shell's launcher starts it again.
  pick_window
  within 10 window_focused || true
  item_activate || failed "Activate was refused"
  if wait_window absent 20; then
    if second_start launch_from_shell; then
      check "a second start brought the window out of the notification area" wait_window shown 30
      end_second_start
    fi
  else
    failed "Activate did not hide the window, so a second start from the notification area was not tried"
  fi
fi

# --- The end

if [ -n "$with_tray" ]; then
  ending=Изход
  menu_click "Изход" || failed "the menu refused a click on Изход"
else
  ending="the close box"
  # No menu without a notification area: the close box ends kemto.
  shell_eval "($main_window_js).delete(global.get_current_time())" >/dev/null ||
    failed "the shell could not close the window"
fi
check_ended_and_saved "$ending"

# --- The start at logon

autostart_on
start_kemto QT_QPA_PLATFORM=wayland
if [ -n "$with_tray" ]; then
  check "a start at logon registered the icon" within 60 kemto_item
  sleep 3  # a window that would show has had the time to
  check "a start at logon kept the window hidden" window_is absent
  if [ -n "$item_service" ]; then
    item_activate || failed "Activate was refused"
    check "a click on the icon showed the window after a start at logon" \
      wait_window shown 20
  fi
else
  check "a start at logon without a notification area showed the window" \
    wait_window shown 60
fi
stop_kemto
autostart_off

finish
