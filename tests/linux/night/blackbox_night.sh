#!/usr/bin/env bash
# A night nobody watches, on the real program: under Xvfb with openbox and trayer, against a real
# NetworkManager on a private system bus that knows no connection of the name kemto is to dial.
#   blackbox_night.sh PROGRAM
# The dial fails and its box stays open, unanswered; the program must still start inside the
# start time's window, and the end action must come at the end time. Exits 77 (skipped) without
# root or NetworkManager. Every process started here is stopped at the end by its process id.
set -euo pipefail

case_name=unattended-night
program=$1

work=$(mktemp -d /tmp/kemto-night.XXXXXX)
# shellcheck source=../lib/desktop.sh
source "$(dirname "$0")/../lib/desktop.sh"
# shellcheck source=../lib/networkmanager.sh
source "$(dirname "$0")/../lib/networkmanager.sh"
start_networkmanager
start_x_desktop
prepare_home
cp "$program" "$work/app/kemto"

# Seconds since midnight of a time of day HH:MM:SS[.fraction].
seconds_of() { awk -F: '{ printf "%.3f\n", $1 * 3600 + $2 * 60 + $3 }' <<<"$1"; }
# The time of day N seconds from now, HH:MM:SS.
time_in() { date -d "@$(($(date +%s) + $1))" +%H:%M:%S; }
# True when time of day $1 lies within $3 seconds of $2.
near() { awk -v a="$(seconds_of "$1")" -v b="$(seconds_of "$2")" -v d="$3" 'BEGIN { x = a - b; if (x < 0) x = -x; exit !(x <= d) }'; }

# The program to start writes the moment it started, with milliseconds.
marker=$work/app/marker
printf '#!/bin/sh\ndate +%%H:%%M:%%S.%%N | cut -c1-12 >"%s"\n' "$work/started" >"$marker"
chmod +x "$marker"

# A start time far enough ahead for a slow start-up; the end ten seconds after it. (The times are
# compared within the day: a night that would cross midnight waits for the next day.)
if [ "$(seconds_of "$(date +%H:%M:%S)" | cut -d. -f1)" -gt $((86400 - 60)) ]; then sleep 61; fi
start=$(time_in 15)
end=$(time_in 25)
printf '<<tinkrehouse-kemto_options DON`T EDIT>>\r\n%s\r\nno-such-line\r\n%s\r\n\r\n\r\n\r\n%s\r\nx\r\nx\r\n\r\n' \
  "$start" "$marker" "$end" >"$ini"

inotifywait -m -q -e moved_to --timefmt '%H:%M:%S' --format '%T %f' "$work/app" >"$work/saves" 2>/dev/null &
pids+=($!)
sleep 0.3
start_kemto
wait_shown

dial_box() { xdotool search --onlyvisible --name '^Error$' 2>/dev/null | awk 'NR == 1' || true; }
has_dial_box() { [ -n "$(dial_box)" ]; }

within 40 test -s "$work/started" || fail "the program was not started by $start: $(cat "$work/app/kemto.log" 2>/dev/null)"
started=$(cat "$work/started")
near "$started" "$start" 1.05 || fail "the program started at $started, outside the window of $start"
has_dial_box || fail "no dial box after the failed dial"

# Nobody answers the box; the end comes all the same, and saves the settings at the end time.
within 30 grep -q ' kemto\.ini$' "$work/saves" || fail "no save at the end time $end"
saved=$(awk '/ kemto\.ini$/ { print $1; exit }' "$work/saves")
near "$saved" "$end" 1.05 || fail "the end action saved at $saved, not at $end"
has_dial_box || fail "the dial box went away by itself"

log=$work/app/kemto.log
for line in "Пусков час: няма връзка, набиране на „no-such-line“" \
  "Неуспешен опит за набиране на „no-such-line“" \
  "Стартирана е програмата „$marker“" \
  "Краен час: няма връзка, набрана от kemto, за прекъсване"; do
  grep -qF "$line" "$log" || fail "the log does not say: $line
$(cat "$log")"
done

close_box
within 15 exited || fail "the close box did not end the program"
echo "PASS [$case_name]"
