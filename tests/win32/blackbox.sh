#!/usr/bin/env bash
# The real kemto.exe as a user meets it: under wine64 on Xvfb, with openbox as the window manager
# and trayer as the notification area, driven by a small Win32 program that finds the window of
# class "TKemtor". One case a run, in a Wine prefix and a display of the run's own:
#   blackbox.sh CASE KEMTO.EXE DRIVER.EXE [SCREENSHOT]
# Every process started here is stopped at the end by its process id (the Wine processes through
# this prefix's own wineserver), and the run's folder is removed.
set -euo pipefail

case_name=$1
program=$2
driver_exe=$3
screenshot=${4:-}

wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
caption='kemto 1.1a от tinkerhouse'

work=$(mktemp -d /tmp/kemto-win32-blackbox.XXXXXX)
# shellcheck source=../lib/desktop.sh
source "$(dirname "$0")/../lib/desktop.sh"
within_pause=0.2
xvfb_options=(-dpi 96)
# Wine's processes end through this prefix's own wineserver, before the desktop goes.
server_pid=
stop_wine() {
  [ -n "$server_pid" ] || return 0
  "$wineserver" -k 2>/dev/null || true
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
}
cleanup_before_kill=stop_wine

for tool in Xvfb openbox trayer xdotool xwininfo xdpyinfo import iconv localedef "$wine" "$wineserver"; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# --- the locale, compiled into the run's folder: Bulgarian, so that the ANSI code page is 1251, or
# Japanese for the double-byte code page 932
language=bg_BG
code_page=1251
if [ "$case_name" = settings-cp932 ]; then
  language=ja_JP
  code_page=932
fi
mkdir -p "$work/locale"
localedef -i "$language" -f UTF-8 "$work/locale/$language.utf8" >"$work/localedef.log" 2>&1 ||
  skip "cannot compile the $language.UTF-8 locale: $(tail -1 "$work/localedef.log")"
# Only Wine's processes run in it (the shell keeps its own locale).
in_locale=(env "LOCPATH=$work/locale" "LC_ALL=$language.UTF-8")

# --- the desktop: Xvfb, openbox and trayer (trayer before Wine, whose tray calls never return
# without a notification area)
start_x_desktop

# --- Wine: a prefix and a server of this run's own
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
"${in_locale[@]}" "$wineserver" -f -p >"$work/wineserver.log" 2>&1 &
server_pid=$!
"${in_locale[@]}" "$wine" wineboot -i >"$work/wineboot.log" 2>&1 ||
  fail "wineboot failed: $(tail -3 "$work/wineboot.log")"

# --- the program beside its settings, and the driver
mkdir -p "$work/app"
cp "$program" "$work/app/kemto.exe"
cp "$(dirname "$program")/README.txt" "$work/app/" # as it ships
cp "$driver_exe" "$work/driver.exe"
ini=$work/app/kemto.ini

driver() { "${in_locale[@]}" "$wine" "$work/driver.exe" "$@"; }

[ "$(driver acp)" = "$code_page" ] || fail "the ANSI code page is $(driver acp), not $code_page"

kemto_pid=
start_kemto() {
  "${in_locale[@]}" "$wine" "$work/app/kemto.exe" >>"$work/kemto.log" 2>&1 &
  kemto_pid=$!
  pids+=("$kemto_pid")
}
exited() { ! kill -0 "$kemto_pid" 2>/dev/null; }
wait_window() { driver wait-window 20 || fail "no window of class TKemtor"; }
expect_state() { driver wait-state "$1" 10 || fail "the window is not $1"; }
# Wine's icons in trayer's panel: X windows of explorer.exe, which hosts the notification area.
tray_icons() {
  xwininfo -root -tree | awk '
      /"panel": \("panel" "trayer"\)/ { depth = match($0, /[^ ]/); next }
      depth && match($0, /[^ ]/) <= depth { depth = 0 }
      depth && /\("explorer\.exe" "explorer\.exe"\)/ { print $1 }'
}
has_icon() { [ -n "$(tray_icons)" ]; }
no_icon() { [ -z "$(tray_icons)" ]; }
# Line N (from 0) of the settings file, as bytes without its CR LF.
ini_line() { sed -n "$(($1 + 1))p" "$ini" | tr -d '\r\n'; }
cp1251() { printf '%s' "$1" | iconv -f UTF-8 -t CP1251; }
cp932() { printf '%s' "$1" | iconv -f UTF-8 -t CP932; }
# A control's text as hexadecimal bytes of its UTF-8 (lone surrogates as three bytes each).
text_bytes() { driver get-text "$1" | head -c -1 | od -An -tx1 | tr -d ' \n'; }
utf8_bytes() { printf "$1" | od -An -tx1 | tr -d ' \n'; }
# The Run value's line of "reg query", or nothing.
run_value() {
  "${in_locale[@]}" "$wine" reg query "$run_key" /v tinkerhouse-kemto 2>/dev/null |
    tr -d '\r' | grep 'REG_' || true
}
has_run_value() { [ -n "$(run_value)" ]; }
clock_ticked() { [ "$(driver get-text lclock)" != 88:88:88 ]; }
# The clock has ticked, and shows another time two seconds later; $1 says what is open meanwhile.
expect_clock_runs() {
  local first second
  within 10 clock_ticked || fail "the clock never ticked with $1 open"
  first=$(driver get-text lclock) || fail "the window did not answer with $1 open"
  sleep 2
  second=$(driver get-text lclock) || fail "the window did not answer with $1 open"
  [ "$first" != "$second" ] || fail "the clock stood at $first for two seconds with $1 open"
}
box_above() { [ "$(driver box-above "$1")" = above ]; }
window_in_front() { [ "$(driver foreground)" = TKemtor ]; }
has_box() { driver box "$1" 0 >/dev/null 2>&1; }
# The lines of the session log that say so.
log_lines() { grep -c -F -- "$1" "$work/app/kemto.log" || true; }
# Whether the window is on the screen, as the X server sees it (no Wine process is started).
window_mapped() {
  local x_window
  x_window=$(xdotool search --name "^$caption\$" | awk 'NR == 1')
  [ -n "$x_window" ] && xwininfo -id "$x_window" | grep -q 'Map State: IsViewable'
}
no_box() { ! has_box "$1"; }
# A settings file whose start time cannot be read: at start-up its error box is shown, and
# nobody waits for it.
bad_start_time=25:61:00
start_time_box="'$bad_start_time' is not a valid date and time."
write_bad_start_time() {
  printf '%s\r\n' '<<tinkrehouse-kemto_options DON`T EDIT>>' "$bad_start_time" '' '' '' '' '' \
    00:00:01 '' '' '' >"$ini"
}
# Eleven lines, each ending CR LF, and nothing after the last.
check_eleven_lines() {
  [ -f "$ini" ] || fail "no kemto.ini beside the program"
  local crlf lf
  crlf=$(grep -c $'\r$' "$ini" || true)
  lf=$(tr -cd '\n' <"$ini" | wc -c)
  { [ "$crlf" = 11 ] && [ "$lf" = 11 ]; } || fail "kemto.ini has $lf lines, $crlf of them CR LF"
  [ "$(tail -c 2 "$ini" | od -An -tx1 | tr -d ' ')" = 0d0a ] || fail "kemto.ini does not end CR LF"
  [ "$(ini_line 0)" = '<<tinkrehouse-kemto_options DON`T EDIT>>' ] || fail "header: $(ini_line 0)"
}

case "$case_name" in
  window)
    start_kemto
    wait_window
    expect_state visible
    [ "$(driver caption)" = "$caption" ] || fail "caption: $(driver caption)"
    [ "$(driver client-size)" = 272x175 ] || fail "client area: $(driver client-size)"
    style=$(driver style)
    [ "$style" = "topmost minimize" ] || fail "style: '$style' (topmost, minimise box, fixed border)"
    within 10 clock_ticked || fail "the clock did not tick"
    x_window=$(xdotool search --name "^$caption\$" | awk 'NR == 1')
    [ -n "$x_window" ] || fail "no X window for the caption"
    if [ -n "$screenshot" ]; then
      sleep 1.2 # the clock shows a whole second
      xdotool mousemove 0 767
      import -window "$x_window" -frame "$screenshot" 2>/dev/null ||
        import -window "$x_window" "$screenshot"
    fi
    driver close
    within 20 exited || fail "the close box did not end the program"
    check_eleven_lines
    ;;

  second-instance)
    # The first kemto is hidden in the tray. A second start brings it out and to the front before
    # it says no, and its box comes above the window, which is always on top.
    refusal='kemto 1.2 by tinkerhouse'
    start_kemto
    wait_window
    first=$kemto_pid
    driver minimize
    expect_state hidden
    within 20 has_icon || fail "no tray icon after minimising"
    start_kemto
    second=$kemto_pid
    box=$(driver box "$refusal" 20) || fail "no refusal box"
    [ "$box" = 'Програмата вече е стартирана!' ] || fail "the refusal box says '$box'"
    [ "$(driver state)" = visible ] || fail "the first window is $(driver state) under the box"
    within 10 no_icon || fail "the tray icon stayed after the window came out"
    within 5 box_above "$refusal" ||
      fail "the refusal box is under the window: $(driver zorder | tr '\n' '|')"
    [ "$(driver count)" = 1 ] || fail "$(driver count) windows of class TKemtor"
    driver box-ok "$refusal"
    within 20 exited || fail "the refused copy did not end"
    wait "$second" || fail "the refused copy failed"
    kill -0 "$first" 2>/dev/null || fail "the first copy ended"
    [ "$(driver count)" = 1 ] || fail "the first window is gone"
    within 10 window_in_front ||
      fail "the first window is not in front: $(driver zorder | tr '\n' '|')"
    [ ! -f "$ini.tmp" ] || fail "a settings file half written"
    # Shown already, it comes to the front again, and the box above it.
    start_kemto
    driver box "$refusal" 20 >/dev/null || fail "no refusal box at the third start"
    within 5 box_above "$refusal" || fail "the second refusal box is under the window"
    driver box-ok "$refusal"
    within 20 exited || fail "the third copy did not end"
    kill -0 "$first" 2>/dev/null || fail "the first copy ended at the third start"
    ;;

  session-end)
    # The system ends the session: the settings are saved and the program ends at once, with a
    # box open that nobody has answered too. The bytes the load could not use are kept.
    write_bad_start_time
    bad_file=$(od -An -tx1 "$ini")
    start_kemto
    wait_window
    driver box kemto 20 >/dev/null || fail "no error box at start-up"
    driver set-text edialupname 'нощна линия'
    [ "$(driver end-session)" = agrees ] || fail "the program refused the end of the session"
    within 20 exited || fail "the program outlived the end of the session with its box open"
    wait "$kemto_pid" || fail "exit status $? at the end of the session"
    check_eleven_lines
    [ "$(ini_line 2)" = "$(cp1251 'нощна линия')" ] || fail "the dial-up name was not saved"
    [ "$(od -An -tx1 "$ini.bak")" = "$bad_file" ] || fail "the file the load could not use is lost"
    [ "$(log_lines 'kemto приключи')" = 1 ] ||
      fail "the log tells of $(log_lines 'kemto приключи') ends"

    # Under a modal dialog, and with a save that fails: the failure goes to the session log, and
    # nothing waits for a person.
    start_kemto
    wait_window
    driver ctrl-o || fail "Ctrl+O could not be typed into the window"
    driver dialog 20 >/dev/null || fail "Ctrl+O opened no dialog"
    mkdir "$ini.tmp" # where the save's temporary file would go
    [ "$(driver end-session)" = agrees ] || fail "the program refused the end under a dialog"
    within 20 exited || fail "the program outlived the end of the session under a dialog"
    [ "$(log_lines 'Настройките не са записани: ')" -ge 1 ] ||
      fail "the failed save is not in the log"
    [ "$(log_lines 'kemto приключи')" = 2 ] ||
      fail "the log tells of $(log_lines 'kemto приключи') ends"
    rmdir "$ini.tmp"
    ;;

  tray-gone)
    # Hidden in the tray, the window comes back when the taskbar's notification area is gone for
    # three seconds. Under Wine the taskbar's window is explorer's: trayer's end leaves it, and
    # Wine then holds the icon in a tray window of its own, where it can still be reached.
    start_kemto
    wait_window
    driver minimize
    expect_state hidden
    within 20 has_icon || fail "no tray icon after minimising"
    kill "$trayer_pid"
    wait "$trayer_pid" 2>/dev/null || true
    within 10 sh -c '! xwininfo -root -tree | grep -q "\"panel\": (\"panel\" \"trayer\")"' ||
      fail "trayer did not end"
    sleep 5 # more than three ticks
    [ "$(driver state)" = hidden ] || fail "the window came out while Wine's own tray held its icon"
    driver end-taskbar || fail "the taskbar could not be ended"
    within 15 window_mapped || fail "the window stayed hidden without a taskbar"
    ;;

  link)
    # A click on the maker's name opens what it stands for: the maker's page, or the README.txt
    # beside the program. The driver stands in for the browser and the text editor.
    opened=$work/opened.txt
    recorder=$("$wine" winepath -w "$work/driver.exe")
    handler="\"$recorder\" record \"$("$wine" winepath -w "$opened")\" \"%1\""
    for key in 'HKCR\https\shell\open\command' 'HKCR\http\shell\open\command' \
      'HKCR\txtfile\shell\open\command'; do
      "${in_locale[@]}" "$wine" reg add "$key" /ve /d "$handler" /f >/dev/null 2>&1 ||
        fail "cannot set $key"
    done
    "${in_locale[@]}" "$wine" reg add 'HKCR\.txt' /ve /d txtfile /f >/dev/null 2>&1 ||
      fail "cannot set HKCR\.txt"
    start_kemto
    wait_window
    expect_state visible
    x_window=$(xdotool search --name "^$caption\$" | awk 'NR == 1')
    [ -n "$x_window" ] || fail "no X window for the caption"
    # The maker's link holds the client area's rectangle (150, 155) to (262, 168).
    xdotool mousemove --window "$x_window" 160 161 click 1
    within 20 test -s "$opened" || fail "a click on the maker's name opened nothing"
    target=$(head -n 1 "$opened" | tr -d '\r')
    case "$target" in
      https://tinkerhouse.example/kemto | *'\app\README.txt') ;;
      *) fail "a click on the maker's name opened '$target'" ;;
    esac
    [ "$(driver count)" = 1 ] || fail "$(driver count) windows of class TKemtor"
    driver menu-exit
    within 20 exited || fail "Изход did not end the program"
    ;;

  settings-link)
    # kemto.ini as a symbolic link, as the Unix side makes them: a save replaces the file the link
    # leads to, beside itself, and the link stays.
    mkdir -p "$work/dotfiles"
    printf '%s\r\n' '<<tinkrehouse-kemto_options DON`T EDIT>>' 00:00:01 'old line' '' '' '' '' \
      00:00:01 '' '' '' >"$work/dotfiles/kemto.ini"
    ln -s ../dotfiles/kemto.ini "$ini"
    start_kemto
    wait_window
    [ "$(driver get-text edialupname)" = 'old line' ] ||
      fail "the settings were not read through the link"
    driver set-text edialupname 'нощна линия'
    driver close
    within 20 exited || fail "the close box did not end the program"
    [ -L "$ini" ] || fail "kemto.ini is no link any more"
    [ "$(readlink "$ini")" = ../dotfiles/kemto.ini ] || fail "the link leads to $(readlink "$ini")"
    ini=$work/dotfiles/kemto.ini
    check_eleven_lines
    [ "$(ini_line 2)" = "$(cp1251 'нощна линия')" ] ||
      fail "the file at the link's end was not saved"
    leftovers=$(find "$work/app" "$work/dotfiles" -name '*.tmp')
    [ -z "$leftovers" ] || fail "temporary files left: $leftovers"
    ;;

  settings-codepage)
    # Cyrillic text without the letter "д": under Wine 8 an edit box holding it crashes inside
    # Wine's usp10 (GPOS_apply_MarkToMark), whatever the font or locale.
    start_kemto
    wait_window
    driver set-text edialupname 'нощна линия'
    driver set-text eexeoptions '/тихо -x'
    [ "$(driver get-text edialupname)" = 'нощна линия' ] || fail "the dial-up name did not take"
    driver close
    within 20 exited || fail "the close box did not end the program"
    check_eleven_lines
    [ "$(ini_line 2)" = "$(cp1251 'нощна линия')" ] ||
      fail "dial-up name saved as bytes $(ini_line 2 | od -An -tx1)"
    [ "$(ini_line 4)" = "$(cp1251 '/тихо -x')" ] ||
      fail "options saved as bytes $(ini_line 4 | od -An -tx1)"
    # Read back through the same code page.
    start_kemto
    wait_window
    [ "$(driver get-text edialupname)" = 'нощна линия' ] ||
      fail "after a restart the dial-up name is '$(driver get-text edialupname)'"
    driver menu-exit
    within 20 exited || fail "Изход did not end the program"
    ;;

  settings-cp932)
    # The double-byte code page 932 (Shift-JIS): a kemto.ini written by a Japanese Windows reads
    # into the window as its characters, and is written back byte for byte. The program's path
    # holds trail bytes that are backslashes (ソ is 0x83 0x5C, 表 is 0x95 0x5C); the options end
    # with a lone lead byte, which travels as an escape (U+DC81).
    {
      printf '%s\r\n' '<<tinkrehouse-kemto_options DON`T EDIT>>' 00:00:01
      printf '%s\r\n' "$(cp932 '夜間回線')" "$(cp932 'C:\ツール\ソフト\表.exe')"
      printf '%s\x81\r\n' "$(cp932 '/ログ ')"
      printf '%s\r\n' x example.jp 00:00:01 '' x ''
    } >"$ini"
    cp "$ini" "$work/written-by-windows.ini"
    start_kemto
    wait_window
    [ "$(driver get-text edialupname)" = '夜間回線' ] ||
      fail "the dial-up name shows as '$(driver get-text edialupname)'"
    [ "$(driver get-text eexepath)" = 'C:\ツール\ソフト\表.exe' ] ||
      fail "the program shows as '$(driver get-text eexepath)'"
    [ "$(text_bytes eexeoptions)" = "$(utf8_bytes '/ログ \xed\xb2\x81')" ] ||
      fail "the options show as the UTF-8 bytes $(text_bytes eexeoptions)"
    driver close
    within 20 exited || fail "the close box did not end the program"
    cmp "$work/written-by-windows.ini" "$ini" ||
      fail "kemto.ini did not come back byte for byte: $(od -An -tx1 "$ini" | tr -d '\n')"
    [ ! -e "$ini.bak" ] || fail "a file read whole was kept as kemto.ini.bak"

    # Typed Japanese is written in the code page.
    start_kemto
    wait_window
    driver set-text edialupname 'ナイト回線'
    driver close
    within 20 exited || fail "the close box did not end the program"
    check_eleven_lines
    [ "$(ini_line 2)" = "$(cp932 'ナイト回線')" ] ||
      fail "the typed dial-up name was saved as bytes $(ini_line 2 | od -An -tx1)"
    [ "$(ini_line 3)" = "$(cp932 'C:\ツール\ソフト\表.exe')" ] || fail "the program's path changed"
    ;;

  long-texts)
    # Values longer than an edit box takes by default (32,767 characters on Windows, 30,000 under
    # Wine) load whole, take typing at their end, and are saved with it.
    long=40000
    letters=(a b c d)
    long_value() { head -c "$long" /dev/zero | tr '\0' "$1"; }
    {
      printf '%s\r\n' '<<tinkrehouse-kemto_options DON`T EDIT>>' 00:00:01
      printf '%s\r\n' "$(long_value a)" "$(long_value b)" "$(long_value c)" ''
      printf '%s\r\n' "$(long_value d)" 00:00:01 '' '' ''
    } >"$ini"
    start_kemto
    wait_window
    edits=(edialupname eexepath eexeoptions epinghost)
    lines=(2 3 4 6)
    holds() { [ "$(driver text-length "$1")" = "$2" ]; }
    for i in 0 1 2 3; do
      # The settings are loaded into the window just after it appears.
      within 10 holds "${edits[$i]}" "$long" ||
        fail "${edits[$i]} holds $(driver text-length "${edits[$i]}") characters of $long"
      driver type "${edits[$i]}" '+!' || fail "could not type into ${edits[$i]}"
      [ "$(driver text-length "${edits[$i]}")" = $((long + 2)) ] ||
        fail "typing at the end of ${edits[$i]} was cut: $(driver text-length "${edits[$i]}")" \
          "characters after typing two at the end of $long"
    done
    driver close
    within 20 exited || fail "the close box did not end the program"
    check_eleven_lines
    for i in 0 1 2 3; do
      [ "$(ini_line "${lines[$i]}")" = "$(long_value "${letters[$i]}")+!" ] ||
        fail "${edits[$i]} was saved as $(ini_line "${lines[$i]}" | wc -c) bytes ending" \
          "'$(ini_line "${lines[$i]}" | tail -c 8)'"
    done
    ;;

  dial-never-returns)
    # A dial whose InternetDial never returns, as a modem that never answers. The window and its
    # clock go on meanwhile; the system's end of the session ends the program at once; "Изход"
    # waits for the start action, which gives the dial up after its bound (Connection::kDialBound,
    # 120 s), and then the program ends: no worker holds it. The stand-in wininet.dll
    # (hanging_dialler.cpp) beside the program says the machine is off line and holds every dial.
    [ -f "${KEMTO_TEST_DIALLER:-}" ] || fail "no stand-in dialler (KEMTO_TEST_DIALLER)"
    cp "$KEMTO_TEST_DIALLER" "$work/app/wininet.dll"
    dials=$work/dials.txt
    KEMTO_TEST_DIAL_RECORD=$("$wine" winepath -w "$dials")
    export KEMTO_TEST_DIAL_RECORD
    dial_bound=120
    ends=0
    for way in end-session menu-exit; do
      rm -f "$dials"
      start_at=$(($(date +%s) + 12)) # time enough for the window to come on a loaded machine
      printf '%s\r\n' '<<tinkrehouse-kemto_options DON`T EDIT>>' \
        "$(date -d "@$start_at" +%H:%M:%S)" "$(cp1251 'нощна линия')" '' '' '' '' 00:00:01 '' '' '' \
        >"$ini"
      # Wine's own wininet.dll for everything else, the stand-in for kemto.exe alone.
      "${in_locale[@]}" "WINEDLLOVERRIDES=$WINEDLLOVERRIDES;wininet=n,b" "$wine" \
        "$work/app/kemto.exe" >>"$work/kemto.log" 2>&1 &
      kemto_pid=$!
      pids+=("$kemto_pid")
      wait_window
      within 60 test -s "$dials" || fail "no dial within 60 s of the start time ($way)"
      dialled_at=$SECONDS
      [ "$(head -n 1 "$dials")" = 'dial нощна линия' ] || fail "the dial: $(head -n 1 "$dials")"
      expect_clock_runs "a dial that never returns"
      [ "$(driver state)" = visible ] || fail "the window is $(driver state) during the dial"
      if [ "$way" = end-session ]; then
        [ "$(driver end-session)" = agrees ] || fail "the program refused the end of the session"
        within 20 exited || fail "the program outlived the end of the session during the dial"
      else
        driver menu-exit
        within $((dial_bound + 60)) exited ||
          fail "the program did not end within $((dial_bound + 60)) s of Изход during the dial"
        echo "Изход during the dial: ended $((SECONDS - dialled_at)) s after the dial began"
      fi
      wait "$kemto_pid" || fail "exit status $? at the end ($way) during the dial"
      ends=$((ends + 1))
      [ "$(log_lines 'kemto приключи')" = "$ends" ] ||
        fail "the log tells of $(log_lines 'kemto приключи') ends after $ends"
      ! grep -q -F 'hang-up' "$dials" || fail "a line was hung up that was never dialled"
    done
    [ "$(log_lines 'Компютърът се държи буден чрез ')" -ge 2 ] ||
      fail "the log does not tell what kept the computer awake; it holds:" \
        "$(tr -d '\r' <"$work/app/kemto.log" | tr '\n' '|')"
    ;;

  autostart)
    [ -z "$(run_value)" ] || fail "a Run value before the program ran"
    printf '%s\r\n' '<<tinkrehouse-kemto_options DON`T EDIT>>' 00:00:01 '' '' '' '' '' 00:00:01 \
      '' '' x >"$ini"
    start_kemto
    wait_window
    expect_state visible # the entry did not exist at this start
    within 10 has_run_value || fail "no Run value after loading the autostart flag"
    value=$(run_value)
    grep -q 'tinkerhouse-kemto *REG_SZ *Z:.*\\app\\kemto\.exe$' <<<"$value" ||
      fail "the Run value: $value"
    driver close
    within 20 exited || fail "the close box did not end the program"
    [ "$(ini_line 10)" = x ] || fail "the autostart flag was not kept"

    # With the value present the program starts in the tray.
    start_kemto
    wait_window
    within 20 has_icon || fail "no tray icon at a hidden start"
    sleep 1
    [ "$(driver state)" = hidden ] || fail "the window is $(driver state) at a hidden start"
    driver send-tray WM_LBUTTONUP
    expect_state visible
    within 10 no_icon || fail "the icon stayed after restoring"
    driver menu-exit
    within 20 exited || fail "Изход did not end the program"
    ;;

  tray)
    # The record the window shows its icon with: the first version, the window's one icon, its
    # callback message (WM_USER + 1), NIF_MESSAGE | NIF_ICON | NIF_TIP and the tip.
    record=$(driver tray-record 'kemto1.1a by tinkerhouse') || fail "no tray record"
    expected=$'size first version\nid 0\nflags 7\nmessage 1025\ntip kemto1.1a by tinkerhouse'
    [ "$record" = "$expected" ] || fail "the tray record is: $(tr '\n' '|' <<<"$record")"
    start_kemto
    wait_window
    expect_state visible
    no_icon || fail "a tray icon before minimising"
    driver minimize
    expect_state hidden
    within 20 has_icon || fail "no tray icon after minimising"
    # A move over the icon (WM_MOUSEMOVE) and the right button's release (WM_RBUTTONUP) are no
    # clicks: the window stays in the tray and no menu opens.
    driver send-tray 0x0200
    driver send-tray 0x0205
    sleep 1
    [ "$(driver state)" = hidden ] || fail "the window is $(driver state) after a move or a release"
    windows=$(driver zorder)
    ! grep -q '^#32768 ' <<<"$windows" ||
      fail "a menu opened without a right press: $(tr '\n' '|' <<<"$windows")"
    driver send-tray WM_LBUTTONUP
    expect_state visible
    within 10 no_icon || fail "the icon stayed after restoring"
    # Minimised again, the icon comes back, and "Покажи" restores as a click does.
    driver minimize
    expect_state hidden
    within 20 has_icon || fail "no tray icon after minimising again"
    driver menu-show
    expect_state visible
    within 10 no_icon || fail "the icon stayed after Покажи"
    driver menu-exit
    within 20 exited || fail "Изход did not end the program"
    ;;

  exit)
    start_kemto
    wait_window
    driver minimize
    expect_state hidden
    within 20 has_icon || fail "no tray icon"
    driver menu-exit
    within 20 exited || fail "Изход did not end the program"
    wait "$kemto_pid" || fail "exit status $?"
    check_eleven_lines
    no_icon || fail "the tray icon outlived the program"
    ;;

  close-under-menu)
    # A request to close (WM_CLOSE, as taskkill without /f sends it) that comes while the icon's
    # menu is open ends the program as a close does otherwise: the settings are saved as often
    # as then, and the program ends. Each save replaces kemto.ini: inotify counts them.
    saves=$work/saves.txt
    watcher_pid=
    watch_saves() {
      : >"$work/inotify.log"
      inotifywait -m -e moved_to --format %f "$work/app" >"$saves" 2>"$work/inotify.log" &
      watcher_pid=$!
      pids+=("$watcher_pid")
      within 20 grep -q 'Watches established' "$work/inotify.log" ||
        fail "inotifywait did not start: $(cat "$work/inotify.log")"
    }
    # How often kemto.ini was replaced since watch_saves.
    saves_seen() {
      kill "$watcher_pid" 2>/dev/null || true
      wait "$watcher_pid" 2>/dev/null || true
      grep -c -x -F kemto.ini "$saves" || true
    }
    command -v inotifywait >/dev/null || skip "inotifywait is not installed"

    # A close without the menu, for how often a close saves.
    start_kemto
    wait_window
    driver set-text edialupname 'нощна линия'
    watch_saves
    driver close
    within 20 exited || fail "the close box did not end the program"
    wait "$kemto_pid" || fail "exit status $? after a close"
    plain_saves=$(saves_seen)
    [ "$plain_saves" -ge 1 ] || fail "a close saved nothing"

    # The same with the menu open, as a right click on the icon opens it.
    start_kemto
    wait_window
    driver set-text edialupname 'втора линия'
    driver minimize
    expect_state hidden
    within 20 has_icon || fail "no tray icon after minimising"
    driver send-tray WM_RBUTTONDOWN
    driver wait-menu 20 || fail "a right click on the icon opened no menu"
    watch_saves
    driver close
    within 20 exited || fail "a close with the icon's menu open did not end the program"
    wait "$kemto_pid" || fail "exit status $? after a close with the menu open"
    menu_saves=$(saves_seen)
    [ "$menu_saves" = "$plain_saves" ] ||
      fail "a close with the menu open saved $menu_saves times, one without it $plain_saves"
    check_eleven_lines
    [ "$(ini_line 2)" = "$(cp1251 'втора линия')" ] || fail "the dial-up name was not saved"
    [ "$(log_lines 'kemto приключи')" = 2 ] ||
      fail "the log tells of $(log_lines 'kemto приключи') ends after two"
    no_icon || fail "the tray icon outlived the program"
    ;;

  file-dialog)
    # A modal dialog holds the window's logic, never its clock.
    start_kemto
    wait_window
    expect_state visible
    within 10 clock_ticked || fail "the clock did not tick"
    driver ctrl-o || fail "Ctrl+O could not be typed into the window"
    driver dialog 20 >/dev/null || fail "Ctrl+O opened no dialog"
    expect_clock_runs "the open-file dialog"
    driver dialog-cancel
    driver no-dialog 20 || fail "the open-file dialog did not close"
    [ "$(driver get-text eexepath)" = '' ] || fail "a cancelled dialog chose a program"
    expect_clock_runs "nothing"
    driver menu-exit
    within 20 exited || fail "Изход did not end the program"
    ;;

  box-at-start)
    # The box of an error met at start-up is not waited for: the window and its clock live on
    # while it is open, the box stays above the window, and its close lets the program go on.
    write_bad_start_time
    start_kemto
    wait_window
    box=$(driver box kemto 20) || fail "no error box at start-up"
    [ "$box" = "$start_time_box" ] || fail "the error box says '$box'"
    expect_state visible
    expect_clock_runs "the error box"
    within 5 box_above kemto ||
      fail "the error box stays under the window: $(driver zorder | tr '\n' '|')"
    # A click on the window, through the X server as a person's comes: in its bottom right corner,
    # where it has no control and the box, in the middle of the screen, does not cover it.
    x_window=$(xdotool search --name "^$caption\$" | awk 'NR == 1')
    [ -n "$x_window" ] || fail "no X window for the caption"
    xdotool mousemove --window "$x_window" 268 171 click 1
    within 10 window_in_front || fail "a click did not activate the window"
    within 5 box_above kemto ||
      fail "after a click on the window its box stays under it: $(driver zorder | tr '\n' '|')"
    [ "$(driver count)" = 1 ] || fail "$(driver count) windows of class TKemtor"
    driver box-ok kemto
    within 10 no_box kemto || fail "the error box did not close"
    kill -0 "$kemto_pid" 2>/dev/null || fail "the program ended with its box"
    expect_clock_runs "nothing"
    driver close
    within 20 exited || fail "the close box did not end the program"

    # "Изход" with the box still open ends the program at once, and the box goes with it.
    write_bad_start_time
    start_kemto
    wait_window
    driver box kemto 20 >/dev/null || fail "no error box at the second start-up"
    driver menu-exit
    within 20 exited || fail "Изход did not end the program while its box was open"
    wait "$kemto_pid" || fail "exit status $? with the box open"
    no_box kemto || fail "the error box outlived the program"
    ;;

  stall)
    # The whole process stalls across the start time (a loaded or swapping machine): it is stopped
    # from about 3 s before the start time to about 3 s after it. When it goes on, the start is
    # made up at once: the program to start starts, and the session log says that it was made up.
    # The driver stands in for the program to start.
    started=$work/started.txt
    recorder=$("$wine" winepath -w "$work/driver.exe")
    recorded=$("$wine" winepath -w "$started")
    start_at=$(($(date +%s) + 20)) # time enough for the window to come on a loaded machine
    start_time=$(date -d "@$start_at" +%H:%M:%S)
    printf '%s\r\n' '<<tinkrehouse-kemto_options DON`T EDIT>>' "$start_time" '' "$recorder" \
      "record \"$recorded\" started" '' '' 00:00:01 '' '' '' >"$ini"
    start_kemto
    wait_window
    grep -q -a -F 'kemto.exe' "/proc/$kemto_pid/cmdline" ||
      fail "process $kemto_pid is not kemto.exe: $(tr '\0' ' ' <"/proc/$kemto_pid/cmdline")"
    # Seconds from now to the start time and $1 seconds more (negative once that has passed).
    until_start() {
      awk -v at="$start_at" -v more="$1" -v now="$(date +%s.%N)" \
        'BEGIN { printf "%.3f", at + more - now }'
    }
    more_than() { awk -v x="$1" -v y="$2" 'BEGIN { exit !(x > y) }'; }
    wait_for=$(until_start -3)
    more_than "$wait_for" 0.5 ||
      fail "the window came too late: the start time $start_time is only $(until_start 0) s away"
    sleep "$wait_for"
    # A stopped process does not end on a signal until it goes on: whatever happens, it goes on.
    go_on_and_stop_wine() {
      kill -CONT "$kemto_pid" 2>/dev/null || true
      stop_wine
    }
    cleanup_before_kill=go_on_and_stop_wine
    kill -STOP "$kemto_pid"
    stopped_before=$(until_start 0)
    more_than "$stopped_before" 0.5 ||
      fail "the stall began only $stopped_before s before the start time: the machine is too busy"
    [ ! -e "$started" ] || fail "the program started $stopped_before s before the start time"
    resume_in=$(until_start 3)
    if more_than "$resume_in" 0; then sleep "$resume_in"; fi
    [ ! -e "$started" ] || fail "the program started while kemto.exe was stopped"
    kill -CONT "$kemto_pid"
    within 20 test -s "$started" ||
      fail "the program to start did not start within 20 s after the stall ended"
    [ "$(head -n 1 "$started" | tr -d '\r')" = started ] ||
      fail "the program started with the arguments: $(tr '\n' ' ' <"$started")"
    made_up="Пусков час $start_time е наваксан с "
    logged() { [ "$(log_lines "$1")" -ge 1 ]; }
    within 10 logged "$made_up" ||
      fail "kemto.log does not tell that the start was made up; it holds:" \
        "$(tr -d '\r' <"$work/app/kemto.log" | tr '\n' '|')"
    [ "$(log_lines "$made_up")" = 1 ] ||
      fail "kemto.log tells of $(log_lines "$made_up") made-up starts"
    [ "$(wc -l <"$started")" = 1 ] || fail "the program started $(wc -l <"$started") times"
    driver menu-exit
    within 20 exited || fail "Изход did not end the program"
    ;;

  *)
    fail "no such case"
    ;;
esac
echo "PASS [$case_name]"
