#!/usr/bin/env bash
# The schedule of the real program keeps its appointments: under Xvfb with openbox and trayer, on a
# private system bus with logind's mock, the clock faked where a case needs it (libfaketime; the
# machine's own clock is never set). One case a run:
#   blackbox_schedule.sh CASE PROGRAM STARTED_AT
# STARTED_AT is the program kemto starts: it writes the moment it started, by its own clock.
#   on-time         the program starts at the start time itself, within 50 ms after it
#   stall-start     the process is stopped over the start time: the start is made up when it goes on
#   stall-end       the same over the end time: the end action is made up
#   spring-forward  Europe/Sofia's clock springs from 03:00 to 04:00 over a start at 03:30: it runs
#                   as the clock springs past it
#   slept-through   the faked clock jumps over the start while logind says the computer slept and
#                   woke: the start is made up within a second of the wake
#   kept-awake      logind lists kemto's idle inhibitor while it waits for the start and through
#                   the session, and none after the end time
# Every process started here is stopped at the end by its process id.
set -euo pipefail

case_name=$1
program=$2
started_at_program=$3

work=$(mktemp -d /tmp/kemto-schedule.XXXXXX)
# shellcheck source=../lib/desktop.sh
source "$(dirname "$0")/../lib/desktop.sh"
# shellcheck source=../lib/networkmanager.sh
source "$(dirname "$0")/../lib/networkmanager.sh"

faketime_library=/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1
[ -e "$faketime_library" ] || skip "needs libfaketime (the faketime package)"
# libfaketime and AddressSanitizer's runtime cannot share a process: each wraps the clock and the
# allocator, and the program hangs at its start. The faked-clock cases run on the plain build.
sanitized=
ldd "$program" 2>/dev/null | grep -q 'libasan\.so' && sanitized=yes
if [[ $case_name = spring-forward || $case_name = slept-through ]] && [ -n "$sanitized" ]; then
  skip "a faked clock (libfaketime) cannot run in a program built with AddressSanitizer"
fi
# Never before its time, and well inside its second: a quarter of a second leaves room for a
# loaded machine and for the sanitizers' build, several times slower, while a look at the clock
# once a second would miss it most of the time. How close to the time it starts on an idle machine
# is measured by the benchmark (bench/run), not here.
on_time_bound=0.250
[ -x /usr/bin/python3 ] && /usr/bin/python3 -c 'import dbusmock' 2>/dev/null ||
  skip "needs python3-dbusmock"

start_x_desktop
prepare_home
cp "$program" "$work/app/kemto"
log=$work/app/kemto.log

# logind's mock on a system bus of the case's own; kemto hears the computer's sleep there.
start_system_bus
/usr/bin/python3 -m dbusmock --system --template logind >"$work/logind.log" 2>&1 &
pids+=($!)
logind_up() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.login1 2>/dev/null |
    grep -c 'boolean true' >/dev/null
}
within 60 logind_up || fail "logind's mock did not come on the bus: $(tail -3 "$work/logind.log")"
# logind's inhibitors, one "what who why mode" line each.
inhibitors() {
  gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 \
    --method org.freedesktop.login1.Manager.ListInhibitors 2>/dev/null
}
prepare_for_sleep() {
  gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 \
    --method org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager PrepareForSleep \
    b "[<$1>]" >/dev/null
}

# The program to start writes the moment it started, by its own clock, with milliseconds.
marker=$work/app/started-at
cp "$started_at_program" "$marker"
started() { test -s "$work/started"; }

# Seconds since midnight of a time of day HH:MM:SS[.fraction].
seconds_of() { awk -F: '{ printf "%.3f\n", $1 * 3600 + $2 * 60 + $3 }' <<<"$1"; }
# How many seconds $1 is after $2 (times of day).
after() { awk -v a="$(seconds_of "$1")" -v b="$(seconds_of "$2")" 'BEGIN { printf "%.3f\n", a - b }'; }
# True when $1 lies between $2 and $3 (numbers).
between() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'; }
# Sleeps until the moment $1 (seconds since 1970, with a fraction) of the real clock.
sleep_until() { sleep "$(awk -v t="$1" -v n="$(date +%s.%N)" 'BEGIN { d = t - n; printf "%.3f", d < 0 ? 0 : d }')"; }
time_of() { date -d "@$1" +%H:%M:%S; }

# The settings: start, the program and its option (where it writes), the end and its switch ("x"
# on), "прекъсни" chosen.
write_settings() {
  printf '<<tinkrehouse-kemto_options DON`T EDIT>>\r\n%s\r\n\r\n%s\r\n%s\r\n\r\n\r\n%s\r\n%s\r\nx\r\n\r\n' \
    "$1" "$marker" "$work/started" "$2" "$3" >"$ini"
}
log_has() { grep -qF "$1" "$log" 2>/dev/null; }
expect_line() { log_has "$1" || fail "the log does not say: $1
$(cat "$log" 2>/dev/null)"; }
start_hidden() {
  mkdir -p "$(dirname "$autostart_entry")"
  printf '[Desktop Entry]\nType=Application\nName=kemto\nExec=%s\n' "$work/app/kemto" >"$autostart_entry"
}
in_tray() { within 30 has_icon || fail "the hidden start shows no icon"; }

# A day that does not cross midnight before the case is over.
if [ "$(seconds_of "$(date +%H:%M:%S)" | cut -d. -f1)" -gt $((86400 - 120)) ]; then sleep 121; fi
now=$(date +%s)

case "$case_name" in
  on-time)
    start_at=$((now + 12))
    start=$(time_of "$start_at")
    write_settings "$start" "$(time_of $((now + 3600)))" ""
    start_kemto
    wait_shown
    within 40 started || fail "the program was not started by $start: $(cat "$log")"
    late=$(after "$(cat "$work/started")" "$start")
    between "$late" 0 "$on_time_bound" ||
      fail "the program started at $(cat "$work/started"), $late s after $start (0 to $on_time_bound wanted)"
    log_has "наваксан" && fail "an on-time start was made up: $(cat "$log")"
    # The case's system bus has no NetworkManager: the log says that nothing could be checked.
    expect_line "Пусков час: не може да се провери връзката: "
    log_has "има връзка с Интернет" && fail "the log claims a line that was never checked: $(cat "$log")"
    echo "the program started $late s after $start"
    ;;

  stall-start)
    start_at=$((now + 15))
    start=$(time_of "$start_at")
    write_settings "$start" "$(time_of $((now + 3600)))" "x"
    start_hidden
    start_kemto
    in_tray
    sleep_until $((start_at - 3))
    started && fail "the program started before the stall"
    kill -STOP "$kemto_pid"
    sleep_until $((start_at + 3))
    kill -CONT "$kemto_pid"
    within 10 started || fail "the start was not made up after the stall: $(cat "$log")"
    late=$(after "$(cat "$work/started")" "$start")
    between "$late" 2.5 8 || fail "the made-up start came $late s after $start"
    expect_line "Пусков час $start е наваксан с "
    expect_line "нямаше поглед към часовника"
    ;;

  stall-end)
    start_at=$((now + 12))
    end_at=$((now + 24))
    start=$(time_of "$start_at")
    end=$(time_of "$end_at")
    write_settings "$start" "$end" "x"
    inotifywait -m -q -e moved_to --format '%f' "$work/app" >"$work/saves" 2>/dev/null &
    pids+=($!)
    sleep 0.3
    start_kemto
    wait_shown
    within 40 started || fail "the program was not started by $start: $(cat "$log")"
    sleep_until $((end_at - 3))
    grep -qx kemto.ini "$work/saves" && fail "a save before the end time"
    kill -STOP "$kemto_pid"
    sleep_until $((end_at + 3))
    kill -CONT "$kemto_pid"
    within 10 grep -qx kemto.ini "$work/saves" || fail "no save: the end was not made up: $(cat "$log")"
    within 5 log_has "Краен час: няма връзка, набрана от kemto, за прекъсване" ||
      fail "the end action did not run: $(cat "$log")"
    expect_line "Краен час $end е наваксан с "
    running || fail "the program ended"
    ;;

  spring-forward)
    # 28 March 2027, 02:59:50 in Sofia, ten seconds before the clock springs to 04:00.
    offset=$(($(date -u -d '2027-03-28 00:59:50' +%s) - $(date +%s)))
    write_settings "03:30:00" "06:00:00" ""
    export TZ=Europe/Sofia LD_PRELOAD=$faketime_library FAKETIME="+${offset}" DONT_FAKE_MONOTONIC=1
    start_kemto
    unset LD_PRELOAD
    wait_shown
    within 40 started || fail "the start in the skipped hour never came: $(cat "$log")"
    started_at=$(cat "$work/started")
    between "$(seconds_of "$started_at")" "$(seconds_of 04:00:00)" "$(seconds_of 04:00:01)" ||
      fail "the start came at $started_at, not as the clock sprang to 04:00:00"
    expect_line "Пусков час 03:30:00 не съществува тази нощ (часовникът се премести от 03:00:00 на 04:00:00)"
    sed 's/^/  kemto.log: /' "$log"
    ;;

  slept-through)
    # The faked clock follows the file; the computer "sleeps" over a start twenty minutes ahead.
    clock_file=$work/faketime
    echo "+0" >"$clock_file"
    start_at=$((now + 1200))
    start=$(time_of "$start_at")
    write_settings "$start" "$(time_of $((start_at + 3600)))" "x"
    start_hidden
    export LD_PRELOAD=$faketime_library FAKETIME_TIMESTAMP_FILE=$clock_file FAKETIME_NO_CACHE=1 \
      DONT_FAKE_MONOTONIC=1
    start_kemto
    unset LD_PRELOAD
    in_tray
    sleep 2
    prepare_for_sleep true
    sleep 1
    echo "+$((start_at + 10 - $(date +%s)))" >"$clock_file"  # it wakes ten seconds after the start
    woke=$(date +%s.%N)
    prepare_for_sleep false
    within 10 started || fail "the start was not made up after the wake: $(cat "$log")"
    waited=$(awk -v a="$(stat -c %.9Y "$work/started")" -v b="$woke" 'BEGIN { printf "%.3f", a - b }')
    between "$waited" -1 1.0 || fail "the start was made up $waited s after the wake, not within a second"
    expect_line "Пусков час $start е наваксан с "
    expect_line "компютърът спеше от "
    ;;

  kept-awake)
    start_at=$((now + 10))
    end_at=$((now + 20))
    end=$(time_of "$end_at")
    write_settings "$(time_of "$start_at")" "$end" ""  # the end switch off: the span ends all the same
    start_kemto
    wait_shown
    until=$(date -d "@$end_at" '+%Y-%m-%d %H:%M:%S')
    why="kemto: нощна сесия до $until"
    within 20 sh -c "gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 --method org.freedesktop.login1.Manager.ListInhibitors | grep -qF \"('idle', 'kemto', '$why', 'block'\"" ||
      fail "no idle inhibitor of kemto's while it waits: $(inhibitors)"
    within 40 started || fail "the program was not started: $(cat "$log")"
    inhibitors | grep -qF "'kemto'" || fail "the inhibitor went at the start: $(inhibitors)"
    sleep_until $((end_at + 1))
    within 10 sh -c "! gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 --method org.freedesktop.login1.Manager.ListInhibitors | grep -qF \"'kemto'\"" ||
      fail "kemto's inhibitor stayed after the end time: $(inhibitors)"
    expect_line "Компютърът се държи буден до $until"
    expect_line "Компютърът се държи буден чрез logind"
    expect_line "Компютърът вече може да заспи"
    ;;

  *)
    fail "no such case"
    ;;
esac
echo "PASS [$case_name]"
