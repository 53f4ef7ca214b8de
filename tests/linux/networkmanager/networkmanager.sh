#!/bin/sh
# Runs NetworkManager for the connection tests; called in the test's network namespace and in a
# mount namespace of its own (ip netns exec NS unshare -m sh networkmanager.sh FOLDER).
# Without udev NetworkManager manages devices only when /sys is read-only. Its run and state
# folders get fresh tmpfs mounts, seen by it alone; everything else stays in FOLDER.
set -e
folder=$1
mount -o remount,ro /sys
mount -t tmpfs tmpfs /run
if [ -d /var/lib/NetworkManager ]; then mount -t tmpfs tmpfs /var/lib/NetworkManager; fi
mkdir -p "$folder/conf.d"
exec NetworkManager --debug \
  --config="$folder/NetworkManager.conf" \
  --config-dir="$folder/conf.d" \
  --intern-config="$folder/NetworkManager-intern.conf" \
  --state-file="$folder/NetworkManager.state" \
  --pid-file="$folder/NetworkManager.pid"
