#!/bin/sh
# Runs NetworkManager for the connection tests; called in the test's network namespace and in a
# mount namespace of its own (ip netns exec NS unshare -m sh networkmanager.sh FOLDER).
# Without udev NetworkManager manages devices only when /sys is read-only. Its run and state
# folders are folders in FOLDER, seen by it alone, and kept when it stops: as on a real machine,
# a NetworkManager started again finds there which profile each device's line belongs to and
# takes the line back under that profile. Everything else stays in FOLDER too.
set -e
folder=$1
mount -o remount,ro /sys
mkdir -p "$folder/run" "$folder/lib" "$folder/conf.d"
mount --bind "$folder/run" /run
if [ -d /var/lib/NetworkManager ]; then mount --bind "$folder/lib" /var/lib/NetworkManager; fi
exec NetworkManager --debug \
  --config="$folder/NetworkManager.conf" \
  --config-dir="$folder/conf.d" \
  --intern-config="$folder/NetworkManager-intern.conf" \
  --state-file="$folder/NetworkManager.state" \
  --pid-file="$folder/NetworkManager.pid"
