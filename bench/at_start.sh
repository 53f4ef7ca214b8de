#!/usr/bin/env bash
# at_start.sh: one start of the recorder by at and atd (Debian's at) at a whole second, for
# bench/run's start benchmark. Run in a mount namespace of its own (unshare -m), so that the
# queue, atd's pid file and the daemon are this run's alone, whatever the machine runs:
#
#   unshare -m --propagation private bash at_start.sh SECOND STAMP OUT START_LIMIT LIBFAKETIME LOG
#
# atd runs a job when its minute has come, and sleeps in whole seconds from its last look at the
# clock. So that a start needs no wait for a whole minute, atd's clock (libfaketime, in atd alone)
# is moved by a whole number of seconds that puts a minute on SECOND; the job itself runs on the
# real clock (atd gives it an empty environment). atd is made to look at its queue just after the
# second before SECOND (SIGHUP from start_limit --signal), its best case: it sleeps one second
# and runs the job. The job is what a user writes: the recorder's command line, run by sh. Ends
# two and a half seconds after SECOND, status 0 when the job ran.
set -u
second=$1 stamp=$2 out=$3 start_limit=$4 libfaketime=$5 log=$6

atd_pid=
kick_pid=
stop() {
  local pid
  for pid in $kick_pid $atd_pid; do
    kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  kick_pid='' atd_pid=''
}
trap stop EXIT
trap 'exit 1' INT TERM HUP

say() { printf 'at_start: %s\n' "$*" >>"$log"; }

mount -t tmpfs -o mode=0755 tmpfs /var/spool/cron || { say "cannot mount the queue"; exit 1; }
mkdir -p /var/spool/cron/atjobs /var/spool/cron/atspool
chown daemon:daemon /var/spool/cron/atjobs /var/spool/cron/atspool
chmod 1770 /var/spool/cron/atjobs /var/spool/cron/atspool
printf '0\n' >/var/spool/cron/atjobs/.SEQ
chown daemon:daemon /var/spool/cron/atjobs/.SEQ
chmod 600 /var/spool/cron/atjobs/.SEQ
mount -t tmpfs -o mode=0755 tmpfs /run || { say "cannot mount /run"; exit 1; }

# The first whole minute at least a minute ahead (at takes no job for the past), and the shift
# that puts it on the second.
minute=$((((second + 60) / 60 + 1) * 60))
offset=$((minute - second))
cd "$(dirname "$out")" || exit 1
printf '%s %s\n' "$stamp" "$out" | at -t "$(date -d "@$minute" +%Y%m%d%H%M)" >>"$log" 2>&1 ||
  { say "at refused the job"; exit 1; }
env LD_PRELOAD="$libfaketime" FAKETIME="+$offset" DONT_FAKE_MONOTONIC=1 atd -f >>"$log" 2>&1 &
atd_pid=$!
"$start_limit" --signal "$atd_pid" "$((second - 1))" &
kick_pid=$!
wait "$kick_pid"
kicked=$?
if ((kicked != 0)); then
  say "atd was not woken before the second (start_limit's status $kicked): no start measured"
  exit 1
fi
kick_pid=
# Nothing here wakes near a whole second: the result is looked at two and a half seconds after
# the start second, and then atd is stopped (the run's other starters have whole seconds of their
# own meanwhile).
sleep 3.5
[[ -s $out ]] && exit 0
kill -0 "$atd_pid" 2>/dev/null || say "atd ended: see the lines above"
say "the job did not run within 2.5 s of the second"
exit 1
