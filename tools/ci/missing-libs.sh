#!/bin/bash
# Checks that a missing system library stops the build's configuration with
# the apt-get line that installs it. For each case below, the files of the
# named Debian packages are hidden (an overlay over /usr with a whiteout for
# each file the package installed, in a private mount namespace, so nothing
# outside this script sees it) and the project is configured afresh; the
# configuration must fail and print the expected line.
#
#   tools/ci/missing-libs.sh                  every case
#   tools/ci/missing-libs.sh --hide PKG... -- CMD...
#                                                run CMD with PKG's files hidden
#
# Needs root (unshare and overlayfs), and the packages themselves installed
# (with Debian's python3 and its headers).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)

die() { echo "missing-libs: $*" >&2; exit 1; }

# ---- --hide: run a command with some packages' files hidden --------------------
if [ "${1:-}" = --hide ]; then
  shift
  pkgs=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do pkgs+=("$1"); shift; done
  [ "${1:-}" = -- ] && [ $# -ge 2 ] && [ ${#pkgs[@]} -gt 0 ] || die "usage: --hide PKG... -- CMD..."
  shift
  [ "$(id -u)" -eq 0 ] || die "needs root (unshare, overlayfs)"
  layer=$(mktemp -d "${TMPDIR:-/tmp}/ravezavod-hide.XXXXXX")
  trap 'rm -rf "$layer"' EXIT
  mkdir -p "$layer/upper" "$layer/work"
  for pkg in "${pkgs[@]}"; do
    files=$(dpkg -L "$pkg" 2>/dev/null) || die "$pkg is not installed, so there is nothing to hide"
    while IFS= read -r f; do
      # /lib, /bin and /sbin are links into /usr on a merged-/usr system.
      case "$f" in /lib/*|/bin/*|/sbin/*|/lib64/*) f=/usr$f ;; esac
      case "$f" in /usr/*) ;; *) continue ;; esac
      if [ -L "$f" ] || [ -f "$f" ]; then
        mkdir -p "$layer/upper$(dirname "${f#/usr}")"
        mknod "$layer/upper${f#/usr}" c 0 0
      fi
    done <<<"$files"
  done
  rc=0
  unshare --mount --propagation private sh -c '
    mount -t overlay ravezavod-hide -o "lowerdir=/usr,upperdir=$1/upper,workdir=$1/work" /usr &&
      shift && exec "$@"' sh "$layer" "$@" || rc=$?
  exit $rc
fi

[ $# -eq 0 ] || die "unknown arguments: $*"

# ---- the cases ---------------------------------------------------------------
# hidden packages | configure options | the line the error must hold
cases=(
  "libsodium-dev|-DRAVEZAVOD_TESTS=OFF|libsodium not found: apt-get install libsodium-dev"
  "libbearssl-dev|-DRAVEZAVOD_TESTS=OFF|BearSSL not found: apt-get install libbearssl-dev"
  "libgtest-dev|-DRAVEZAVOD_TESTS=ON|GoogleTest (RAVEZAVOD_TESTS) not found: apt-get install libgtest-dev"
  "valgrind|-DRAVEZAVOD_TESTS=ON|valgrind (RAVEZAVOD_CT_CHECK) not found: apt-get install valgrind"
  "libsodium-dev libbearssl-dev libgtest-dev|-DRAVEZAVOD_TESTS=ON|libsodium, BearSSL, GoogleTest (RAVEZAVOD_TESTS) not found: apt-get install libsodium-dev libbearssl-dev libgtest-dev"
)

# Debian's interpreter without its headers, as when `pip install` builds the
# module for it.
py=/usr/bin/python3
[ -x "$py" ] || die "no $py (apt-get install python3-dev)"
ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
headers=$(dpkg -S "/usr/include/python$ver/Python.h" 2>/dev/null | cut -d: -f1) ||
  die "no headers for $py to hide (apt-get install python$ver-dev)"
cases+=("$headers|-DRAVEZAVOD_TESTS=OFF -DRAVEZAVOD_PYTHON=ON -DPython_EXECUTABLE=$py|Python $ver headers not found: apt-get install python$ver-dev")

tmp=$(mktemp -d "${TMPDIR:-/tmp}/ravezavod-missing.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failed=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r hide opts want <<<"$c"
  n=$((n + 1))
  rc=0
  # shellcheck disable=SC2086  # $hide and $opts are lists of words
  "$0" --hide $hide -- cmake --preset dev -S "$root" -B "$tmp/build-$n" $opts >"$tmp/log-$n" 2>&1 || rc=$?
  # The project's own error, not a find module's reason line; the message
  # spans lines, so compare with whitespace folded.
  got=$(sed -n '/^CMake Error at CMakeLists.txt/,$p' "$tmp/log-$n" | tr -s ' \n' '  ')
  if [ $rc -ne 0 ] && grep -qF "$want" <<<"$got"; then
    echo "ok    without $hide: $want"
  else
    echo "FAIL  without $hide (configure exit $rc), expected: $want" >&2
    sed 's/^/      /' "$tmp/log-$n" | tail -n 15 >&2
    failed=$((failed + 1))
  fi
done
[ $failed -eq 0 ] || die "$failed of $n cases failed"
