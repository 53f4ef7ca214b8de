# phases.awk: the phases of one start, read from a kernel trace (ftrace's text) of a starter and
# its descendants; the trace may hold other starters' events too.
#
#   awk -v pid=STARTER -v second=T -f phases.awk TRACE
#
# STARTER is the starter's process id (its main thread's), T the start second on the trace's
# clock. Prints one line, each figure in ms after the second ("-" when the trace does not show
# it):
#
#   WOKEN ON_CPU WAKEUPS FIRST_FORK FORKS EXEC
#
# EXEC: the first exec from the second on of the recorder (a file name ending in /stamp) in a
# process that descends from the starter; FIRST_FORK: the first fork of the chain of processes
# from the starter to it (FORKS of them: one for posix_spawn, two for a double fork); WOKEN: the
# first wake-up (sched_waking) of the starter's main thread from the second on; ON_CPU: its next
# switch onto a CPU; WAKEUPS: how often the main thread was woken again before the first fork (a
# round trip it waited for).
function stamp_of(i) {
  for (i = 1; i <= NF; i++) if ($i ~ /^[0-9]+\.[0-9]+:$/) return substr($i, 1, length($i) - 1) + 0
  return -1
}
function field(name) {
  if (match($0, " " name "=[^ ]*")) return substr($0, RSTART + length(name) + 2, RLENGTH - length(name) - 2)
  return ""
}
function ms(t) { return t == "" ? "-" : sprintf("%.3f", (t - second) * 1000) }
BEGIN { early = second - 0.0001; wakes = 0; switches = 0; execs = 0 }
/ sched_waking: / {
  t = stamp_of()
  if (field("pid") == pid) wake[++wakes] = t
  next
}
/ sched_switch: / {
  t = stamp_of()
  if (field("next_pid") == pid) on_cpu[++switches] = t
  next
}
/ sched_process_fork: / {
  child = field("child_pid")
  forked_at[child] = stamp_of()
  parent[child] = field("pid")
  next
}
/ sched_process_exec: / {
  if (field("filename") ~ /\/stamp$/) { exec_time[++execs] = stamp_of(); exec_pid[execs] = field("pid") }
  next
}
END {
  exec_at = ""; first_fork = ""; forks = 0
  for (e = 1; e <= execs && exec_at == ""; e++) {
    if (exec_time[e] < early) continue
    p = exec_pid[e]; at = ""; n = 0
    while ((p in forked_at) && p != pid) { at = forked_at[p]; n++; p = parent[p] }
    if (p == pid) { exec_at = exec_time[e]; first_fork = at; forks = n }
  }
  limit = first_fork != "" ? first_fork : exec_at
  woken = ""
  for (i = 1; i <= wakes; i++)
    if (wake[i] >= early && (limit == "" || wake[i] <= limit)) { woken = wake[i]; break }
  running = ""; again = "-"
  if (woken != "") {
    for (i = 1; i <= switches; i++) if (on_cpu[i] >= woken) { running = on_cpu[i]; break }
    if (limit != "") {
      again = 0
      for (i = 1; i <= wakes; i++) if (wake[i] > woken && wake[i] < limit) again++
    }
  }
  print ms(woken), ms(running), again, ms(first_fork), (exec_at == "" ? "-" : forks), ms(exec_at)
}
