# A private system bus and a real NetworkManager on it, in a network namespace of the case's own,
# for black-box scripts. Sourced after desktop.sh (it uses work, pids, within and fail).
#
# start_networkmanager exports DBUS_SYSTEM_BUS_ADDRESS: every program started afterwards talks to
# this NetworkManager. It makes the namespace deleted at the end (cleanup_before_removal).

nm_files=$(cd "$(dirname "${BASH_SOURCE[0]}")/../networkmanager" && pwd)
nm_namespace=

delete_nm_namespace() {
  [ -n "$nm_namespace" ] && ip netns delete "$nm_namespace" 2>/dev/null || true
}

# A dbus-daemon with the system bus's configuration, listening in the case's folder: no fork, no
# user switch, no pid file, no syslog, no activation of services.
start_system_bus() {
  local config=$work/system.conf
  sed -e "s|<listen>[^<]*</listen>|<listen>unix:path=$work/system_bus_socket</listen>|" \
    -e 's|<user>[^<]*</user>||; s|<pidfile>[^<]*</pidfile>||; s|<servicehelper>[^<]*</servicehelper>||' \
    -e 's|<fork/>||; s|<syslog/>||; s|<standard_system_servicedirs/>||' \
    -e 's|<includedir>system\.d</includedir>|<includedir>/usr/share/dbus-1/system.d</includedir>|' \
    /usr/share/dbus-1/system.conf >"$config"
  dbus-daemon --nofork --config-file="$config" --print-address=3 3>"$work/bus-address" \
    >"$work/dbus-daemon.log" 2>&1 &
  pids+=($!)
  within 30 grep -qs . "$work/bus-address" || fail "the system bus did not start: $(tail -3 "$work/dbus-daemon.log")"
  DBUS_SYSTEM_BUS_ADDRESS=$(head -1 "$work/bus-address")
  export DBUS_SYSTEM_BUS_ADDRESS
}

networkmanager_on_bus() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.NetworkManager 2>/dev/null |
    grep -c 'boolean true' >/dev/null
}

# NetworkManager with the tests' profiles, alone in a new network namespace (no devices but its
# loopback: it is never on line), on the private system bus.
start_networkmanager() {
  if ! command -v NetworkManager >/dev/null || ! ip netns add "kemto$$-night" 2>/dev/null; then
    echo "SKIP [$case_name]: needs NetworkManager and network namespaces (root)" >&2
    exit 77
  fi
  nm_namespace=kemto$$-night
  cleanup_before_removal=delete_nm_namespace
  start_system_bus
  local folder=$work/nm
  mkdir -p "$folder/profiles"
  sed "s|@PROFILES@|$folder/profiles|" "$nm_files/NetworkManager.conf" >"$folder/NetworkManager.conf"
  cp "$nm_files"/profiles/*.nmconnection "$folder/profiles/"
  chmod 600 "$folder"/profiles/*
  ip netns exec "$nm_namespace" unshare -m sh "$nm_files/networkmanager.sh" "$folder" \
    >"$work/NetworkManager.log" 2>&1 &
  pids+=($!)
  within 60 networkmanager_on_bus || fail "NetworkManager did not come on the bus: $(tail -5 "$work/NetworkManager.log")"
}
