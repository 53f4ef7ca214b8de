#!/usr/bin/env bash
# Runs platform tests with a hosts file of their own: in a mount namespace of the run's own, a copy
# of /etc/hosts is bind-mounted over it, and the tests may add names to that copy, which
# KEMTO_TEST_HOSTS names (as a Windows path). Nothing outside the namespace sees the change.
#   hosts.sh TEST.EXE GTEST-FILTER
set -euo pipefail
test_exe=$1
filter=$2
wine=/usr/lib/wine/wine64

command -v unshare >/dev/null || { echo "SKIP: unshare is not installed" >&2; exit 77; }
work=$(mktemp -d /tmp/kemto-win32-hosts.XXXXXX)
trap 'rm -rf "$work"' EXIT
cp /etc/hosts "$work/hosts"
KEMTO_TEST_HOSTS="Z:$(tr / '\\' <<<"$work/hosts")"
export KEMTO_TEST_HOSTS
unshare --mount --propagation private sh -c 'mount --bind "$1" /etc/hosts && exec "$2" "$3" "$4"' \
  hosts "$work/hosts" "$wine" "$test_exe" "--gtest_filter=$filter"
