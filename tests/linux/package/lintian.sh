#!/usr/bin/env bash
# The Debian package as Debian expects it: made from the build folder given, it passes lintian
# without an error or a warning.
#   lintian.sh BUILD_FOLDER
set -euo pipefail
build=$1
command -v lintian >/dev/null || { echo "SKIP: needs lintian" >&2; exit 77; }
out=$(mktemp -d /tmp/kemto-package.XXXXXX)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; echo "FAIL: cpack could not make the package" >&2; exit 1; }
package=$(ls "$out"/*.deb)
# lintian says that it runs as root; that is no finding of the package's.
if ! lintian --fail-on error,warning --display-info "$package" 2>"$out/lintian.err" >"$out/lintian.out"; then
  cat "$out/lintian.out" "$out/lintian.err" >&2
  echo "FAIL: lintian found errors or warnings in $(basename "$package")" >&2
  exit 1
fi
sed 's/^/  lintian: /' "$out/lintian.out"
echo "PASS: $(basename "$package") passes lintian"
