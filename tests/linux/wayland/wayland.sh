#!/usr/bin/env bash
# The real program on a Wayland desktop: sway headless, with waybar's tray module as the
# StatusNotifierItem host (or no notification area at all), driven over D-Bus as the host drives
# it and watched through sway's tree. One case a run:
#   wayland.sh CASE PROGRAM
# Needs root, to make the unprivileged user sway runs as; exits 77 (skipped) without. Every
# process started here is stopped at the end by its process id.
set -euo pipefail

case_name=$1
program=$2

if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP [$case_name]: needs root, to make a user of its own for sway" >&2
  exit 77
fi

work=$(mktemp -d /tmp/kemto-wayland.XXXXXX)
# shellcheck source=../lib/wayland.sh
source "$(dirname "$0")/../lib/wayland.sh"
start_desktop
install -o "$user" -g "$user" -m 755 "$program" "$work/app/kemto"

# The item's menu as com.canonical.dbusmenu gives it: "ID LABEL" a line.
menu_items() {
  local menu
  menu=$(as_user busctl --user get-property "$(item_service)" "$(item_path)" \
    org.kde.StatusNotifierItem Menu | awk '{ print $2 }' | tr -d '"')
  [ "$menu" != /NO_DBUSMENU ] || fail "the item exports no menu"
  echo "$menu" >"$work/menu-path"
  as_user busctl --user --json=short call -- "$(item_service)" "$menu" com.canonical.dbusmenu \
    GetLayout iias 0 -1 0 | python3 -c '
import json, sys
root = json.load(sys.stdin)["data"][1]
for child in root[2]:
    ident, properties = child["data"][0], child["data"][1]
    if "label" in properties:
        print(ident, properties["label"]["data"])'
}
ini_line() { sed -n "$(($1 + 1))p" "$ini" | tr -d '\r'; }

case "$case_name" in
  tray-menu)
    # The icon is registered with its menu; "Изход" clicked through it saves and ends.
    printf '<<tinkrehouse-kemto_options DON`T EDIT>>\r\n02:00:00\r\nнощна линия\r\n\r\n\r\n\r\n\r\n06:00:00\r\n\r\n\r\n\r\n' >"$ini"
    chown "$user:$user" "$ini"
    before=$(stat -c %i "$ini")  # a save puts a new file in place
    start_waybar
    start_kemto
    within 30 item_registered || fail "no item registered with the watcher"
    wait_shown
    menu_items >"$work/menu" || fail "no menu layout"
    [ "$(cut -d' ' -f2- "$work/menu" | tr '\n' '|')" = "Покажи|Изход|" ] ||
      fail "menu items: $(cat "$work/menu")"
    exit_id=$(awk '$2 == "Изход" { print $1 }' "$work/menu")
    as_user busctl --user call -- "$(item_service)" "$(cat "$work/menu-path")" \
      com.canonical.dbusmenu Event isvu "$exit_id" clicked s "" 0 || fail "the menu refused the click"
    within 20 exited || fail "Изход did not end the program"
    wait "$kemto_pid" || fail "exit status $? after Изход"
    [ "$(stat -c %i "$ini")" != "$before" ] || fail "Изход did not save the settings"
    [ "$(ini_line 2)" = "нощна линия" ] || fail "dial-up name saved as '$(ini_line 2)'"
    [ "$(wc -l <"$ini")" = 11 ] || fail "$(wc -l <"$ini") lines saved"
    ;;

  activate)
    # A click on the icon hides the window into the notification area and brings it back.
    start_waybar
    start_kemto
    within 30 item_registered || fail "no item registered with the watcher"
    wait_shown
    item_call Activate ii 0 0 || fail "Activate refused"
    within 20 not_shown || fail "Activate did not hide the window (sway: $(window_state))"
    item_registered || fail "the icon went with the window"
    item_call Activate ii 0 0 || fail "Activate refused"
    wait_shown
    item_registered || fail "the icon went when the window came back"
    item_call Activate ii 0 0 || fail "Activate refused"
    within 20 not_shown || fail "a second Activate did not hide the window"
    ;;

  hidden-start)
    # Started at logon with a notification area: only the icon, and its click shows the window.
    mkdir -p "$(dirname "$autostart_entry")"
    echo "written by hand" >"$autostart_entry"
    chown -R "$user:$user" "$work/home/.config"
    start_waybar
    start_kemto
    within 30 item_registered || fail "no item registered at a hidden start"
    sleep 2
    [ "$(window_state)" = absent ] || fail "the window showed at a hidden start: $(window_state)"
    item_call Activate ii 0 0 || fail "Activate refused"
    wait_shown
    ;;

  hidden-start-without-tray)
    # Started at logon without any notification area: the window shows, or none could reach it.
    mkdir -p "$(dirname "$autostart_entry")"
    echo "written by hand" >"$autostart_entry"
    chown -R "$user:$user" "$work/home/.config"
    start_kemto
    wait_shown
    ;;

  *)
    fail "no such case"
    ;;
esac
echo "PASS [$case_name]"
