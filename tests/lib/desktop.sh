# What every black-box script shares, the Linux program's and kemto.exe's under Wine alike: the
# processes it started, stopped at the end by their process ids; fail and skip; waiting with a
# bound; and the X desktop, Xvfb with openbox as the window manager and trayer as the
# notification area.
#
# Sourced by a script that has set case_name and work (a fresh folder, removed at the end). What a
# script may set after sourcing this:
#   cleanup_before_kill     a command run first at the end, before the processes are stopped
#   cleanup_before_removal  a command run once they are stopped, before the folder is removed
#   fail_details            a command that prints what helps to read a failure, after its line
#   within_pause            seconds between two tries of within (0.1)
#   xvfb_options            more options for Xvfb (an array)

pids=()
cleanup_before_kill=:
cleanup_before_removal=:
cleanup() {
  local pid
  $cleanup_before_kill
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  $cleanup_before_removal
  unmount_below_work
  rm -rf "$work"
}
# A desktop service started on a case's bus (the document portal, say) may leave a FUSE mount in
# the case's runtime folder when it is stopped; the folder cannot be removed until it is gone.
unmount_below_work() {
  local target
  findmnt -rn -o TARGET 2>/dev/null | awk -v below="$work/" 'index($0, below) == 1' | sort -r |
    while read -r target; do umount -l "$target" 2>/dev/null || fusermount -uz "$target" 2>/dev/null || true; done
}
trap cleanup EXIT

fail_details=:
fail() {
  echo "FAIL [$case_name]: $*" >&2
  $fail_details
  exit 1
}

# ctest counts exit status 77 as skipped.
skip() {
  echo "SKIP [$case_name]: $*" >&2
  exit 77
}

# Waits up to $1 seconds for the command after it to succeed.
within_pause=0.1
within() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep "$within_pause"
  done
}

# --- The X desktop

trayer_pid=
start_trayer() {
  trayer --edge top --align right --widthtype request --height 24 >>"$work/trayer.log" 2>&1 &
  trayer_pid=$!
  pids+=("$trayer_pid")
}
# (grep -c reads the whole tree: an early exit would break xwininfo's pipe and fail the pipeline.)
panel_shown() { xwininfo -root -tree 2>/dev/null | grep -c '"panel": ("panel" "trayer")' >/dev/null; }

openbox_pid=
start_openbox() {
  openbox >>"$work/openbox.log" 2>&1 &
  openbox_pid=$!
  pids+=("$openbox_pid")
}
# (grep -c reads the whole output: an early exit would break xprop's pipe and fail the pipeline.)
window_manager_running() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -c 'window id' >/dev/null; }

# The X server on a display number that Xvfb itself picks as free, openbox and trayer; DISPLAY is
# exported. The server never resets (an X server resets when its last client goes, and refuses
# connections meanwhile: a window manager starting just after the first query would find no
# display). Wine's tray calls never return without a notification area: trayer is there before
# anything else starts.
xvfb_options=()
start_x_desktop() {
  Xvfb -displayfd 3 -screen 0 1024x768x24 "${xvfb_options[@]}" -nolisten tcp -noreset \
    3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  within 60 grep -q '[0-9]' "$work/display" || fail "Xvfb did not start"
  export DISPLAY=:$(tr -dc '0-9' <"$work/display")
  within 60 xdpyinfo >/dev/null 2>&1 || fail "Xvfb does not answer"
  # On a loaded machine openbox and trayer can come up slowly, or give up: then they are started
  # again.
  start_openbox
  within 60 openbox_up || fail "openbox did not start: $(tail -5 "$work/openbox.log")"
  start_trayer
  within 60 trayer_up || fail "trayer did not start: $(tail -5 "$work/trayer.log")"
}
openbox_up() {
  window_manager_running && return 0
  kill -0 "$openbox_pid" 2>/dev/null || start_openbox
  return 1
}
trayer_up() {
  panel_shown && return 0
  kill -0 "$trayer_pid" 2>/dev/null || start_trayer
  return 1
}
