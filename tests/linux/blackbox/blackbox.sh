#!/usr/bin/env bash
# The real program as a user meets it: under Xvfb, with openbox as the window manager and trayer as
# the notification area, driven with xdotool. One case a run:
#   blackbox.sh CASE PROGRAM [SCREENSHOT]
# Every process started here is stopped at the end by its process id.
set -euo pipefail

case_name=$1
program=$2
screenshot=${3:-}

work=$(mktemp -d /tmp/kemto-blackbox.XXXXXX)
# shellcheck source=../lib/desktop.sh
source "$(dirname "$0")/../lib/desktop.sh"
start_x_desktop
prepare_home
cp "$program" "$work/app/kemto"

# Counts the saves of the settings file: each save puts a new file in place.
watch_saves() {
  inotifywait -m -q -e moved_to -e close_write --format '%e %f' "$work/app" >"$work/saves" 2>/dev/null &
  pids+=($!)
  sleep 0.3
}
saves() { grep -c -E '^MOVED_TO kemto\.ini$' "$work/saves" || true; }
# Clicks into an edit box of the window (at x, y of the window) and types there.
type_into() {
  local w
  w=$(main_window)
  xdotool mousemove --window "$w" "$1" "$2" click --clearmodifiers 1
  sleep 0.5
  xdotool type --delay 60 "$3"
  sleep 0.3
}
type_dialup_name() { type_into 140 34 "$1"; }
type_ping_host() { type_into 200 114 "$1"; }
ini_line() { sed -n "$(($1 + 1))p" "$ini" | tr -d '\r'; }

case "$case_name" in
  window)
    start_kemto
    wait_shown
    w=$(main_window)
    xprop -id "$w" WM_CLASS | grep -q '"kemto", "TKemtor"' || fail "window class: $(xprop -id "$w" WM_CLASS)"
    geometry=$(xwininfo -id "$w")
    grep -q 'Width: 272$' <<<"$geometry" || fail "client width: $geometry"
    grep -q 'Height: 175$' <<<"$geometry" || fail "client height: $geometry"
    hints=$(xprop -id "$w" WM_NORMAL_HINTS)
    grep -q 'minimum size: 272 by 175' <<<"$hints" || fail "not fixed: $hints"
    grep -q 'maximum size: 272 by 175' <<<"$hints" || fail "not fixed: $hints"
    xprop -id "$w" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE || fail "not always on top"
    if xprop -id "$w" _NET_WM_ALLOWED_ACTIONS | grep -q _NET_WM_ACTION_MAXIMIZE; then
      fail "the window can be maximised"
    fi
    sleep 1.2  # the clock has ticked
    if [ -n "$screenshot" ]; then
      xdotool mousemove 0 767
      import -window "$w" -frame "$screenshot" 2>/dev/null || import -window "$w" "$screenshot"
    fi
    ;;

  tray)
    start_kemto
    wait_shown
    no_icon || fail "an icon before minimising"
    xdotool windowminimize "$(main_window)"
    within 10 has_icon || fail "no icon after minimising"
    within 5 sh -c '[ -z "$(xdotool search --onlyvisible --name "^kemto 1\.1a от tinkerhouse$" 2>/dev/null)" ]' ||
      fail "the window stayed visible"
    xdotool mousemove --window "$(tray_icon)" 8 8 click 1
    wait_shown
    within 5 no_icon || fail "the icon stayed after restoring"
    ;;

  exit-and-close)
    watch_saves
    start_kemto
    wait_shown
    xdotool windowminimize "$(main_window)"
    within 10 has_icon || fail "no icon"
    icon=$(tray_icon)
    before=$(xdotool search --onlyvisible --classname '^kemto$' 2>/dev/null | sort | tr '\n' ' ')
    # The pop-up menu is one more visible window of the program. A click that comes while the
    # freshly docked icon is still settling can go unseen; the user clicks again.
    menu_shown() {
      [ "$(xdotool search --onlyvisible --classname '^kemto$' 2>/dev/null | sort | tr '\n' ' ')" != "$before" ]
    }
    for attempt in 1 2 3; do
      xdotool mousemove --window "$icon" 8 8 click 3
      if within 5 menu_shown; then break; fi
      [ "$attempt" -lt 3 ] || fail "no pop-up menu"
    done
    sleep 0.3
    xdotool key Down Down Return  # "Покажи", "Изход"
    within 10 exited || fail "Изход did not end the program"
    [ "$(saves)" = 1 ] || fail "Изход saved $(saves) times"
    [ "$(ini_line 0)" = '<<tinkrehouse-kemto_options DON`T EDIT>>' ] || fail "header: $(ini_line 0)"

    : >"$work/saves"
    start_kemto
    wait_shown
    close_box
    within 10 exited || fail "the close box did not end the program"
    [ "$(saves)" = 2 ] || fail "closing saved $(saves) times"
    ;;

  second-instance)
    # The first copy waits in the tray; a second start brings it out, shown, and its refusal box
    # comes above it.
    start_kemto
    wait_shown
    first=$kemto_pid
    xdotool windowminimize "$(main_window)"
    within 10 has_icon || fail "no icon"
    within 5 sh -c '[ -z "$(xdotool search --onlyvisible --name "^kemto 1\.1a от tinkerhouse$" 2>/dev/null)" ]' ||
      fail "the window stayed visible in the tray"
    start_kemto
    second=$kemto_pid
    within 10 sh -c '[ -n "$(xdotool search --onlyvisible --name "^kemto 1\.2 by tinkerhouse$" 2>/dev/null)" ]' ||
      fail "no refusal box"
    box=$(xdotool search --onlyvisible --name '^kemto 1\.2 by tinkerhouse$' | awk 'NR == 1')
    wait_shown
    window=$(main_window)
    within 5 no_icon || fail "the first copy stayed in the tray"
    [ "$(xdotool search --name '^kemto 1\.1a от tinkerhouse$' | wc -l)" = 1 ] || fail "a second main window"
    # _NET_CLIENT_LIST_STACKING lists the windows from the bottom up.
    above_window() {
      local ids i lower='' upper=''
      read -ra ids <<<"$(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/^[^#]*#//' | tr ',' ' ')"
      for i in "${!ids[@]}"; do
        [ "$((ids[i]))" = "$1" ] && lower=$i
        [ "$((ids[i]))" = "$2" ] && upper=$i
      done
      [ -n "$lower" ] && [ -n "$upper" ] && [ "$upper" -gt "$lower" ]
    }
    within 5 above_window "$window" "$box" ||
      fail "the refusal box is not above the main window: $(xprop -root _NET_CLIENT_LIST_STACKING), window $window, box $box"
    # Above every window, also those a window manager stacks differently.
    xprop -id "$box" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE ||
      fail "the refusal box does not stay on top: $(xprop -id "$box" _NET_WM_STATE)"
    xdotool windowactivate --sync "$box" key Return
    within 10 exited || fail "the refused copy did not end"
    wait "$second" || fail "the refused copy failed"
    kill -0 "$first" || fail "the first copy ended"
    [ -n "$(main_window)" ] || fail "the first copy's window went away"
    ;;

  hidden-start)
    mkdir -p "$(dirname "$autostart_entry")"
    echo "written by hand" >"$autostart_entry"
    start_kemto
    within 10 has_icon || fail "no icon at a hidden start"
    sleep 1
    [ -z "$(main_window)" ] || fail "the window showed at a hidden start"
    xdotool mousemove --window "$(tray_icon)" 8 8 click 1
    wait_shown
    ;;

  settings-survive)
    # Cyrillic text from the file keeps its bytes; typed text is saved; both survive a restart.
    printf '<<tinkrehouse-kemto_options DON`T EDIT>>\r\n02:00:00\r\nнощна линия\r\n\r\n\r\nx\r\n\r\n06:00:00\r\n\r\n\r\n\r\n' >"$ini"
    start_kemto
    wait_shown
    type_ping_host "example.org"
    close_box
    within 10 exited || fail "did not end"
    [ "$(ini_line 2)" = "нощна линия" ] || fail "dial-up name saved as '$(ini_line 2)'"
    [ "$(ini_line 5)" = "x" ] || fail "ping switch saved as '$(ini_line 5)'"
    [ "$(ini_line 6)" = "example.org" ] || fail "ping host saved as '$(ini_line 6)'"
    start_kemto
    wait_shown
    close_box
    within 10 exited || fail "did not end the second time"
    [ "$(ini_line 2)" = "нощна линия" ] || fail "dial-up name after a restart: '$(ini_line 2)'"
    [ "$(ini_line 6)" = "example.org" ] || fail "ping host after a restart: '$(ini_line 6)'"
    [ "$(wc -l <"$ini")" = 11 ] || fail "$(wc -l <"$ini") lines"
    ;;

  sigterm)
    start_kemto
    wait_shown
    type_dialup_name "dsl"
    kill -TERM "$kemto_pid"
    within 10 exited || fail "SIGTERM did not end the program"
    wait "$kemto_pid" || fail "exit status $? after SIGTERM"
    [ "$(ini_line 2)" = "dsl" ] || fail "SIGTERM lost the settings: '$(ini_line 2)'"
    ;;

  time-picker)
    # A click into the minutes of the start time selects them; two typed digits replace them.
    printf '<<tinkrehouse-kemto_options DON`T EDIT>>\r\n02:00:00\r\n\r\n\r\n\r\n\r\n\r\n06:00:00\r\n\r\n\r\n\r\n' >"$ini"
    start_kemto
    wait_shown
    type_into 33 34 "37"  # dtstarton spans x 8 to 89; "HH:" takes about 20 pixels
    close_box
    within 10 exited || fail "did not end"
    [ "$(ini_line 1)" = "02:37:00" ] || fail "start time saved as '$(ini_line 1)'"
    ;;

  *)
    fail "no such case"
    ;;
esac
echo "PASS [$case_name]"
