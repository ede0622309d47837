#!/bin/bash
# Proves that a built cp311 wheel works on a machine that holds nothing but
# Debian's interpreter: a Debian 12 (bookworm) minbase root with python3 and
# python3-venv alone, no compiler and no -dev package. In it the wheel goes
# into a fresh venv with `pip install --no-index`, and then: a round trip on
# both backends, the `ravezavod` console command (keygen, encrypt and decrypt
# through standard input), ldd of the installed extension module (everything
# resolves, no libsodium, BearSSL or IPsec-MB), and every suite of
# pyproject.toml's testpaths against the installed package with CI=true,
# over JOBS pytest-xdist workers. Bookworm's own 3.11 is older than the
# host's, and the companion's dependencies differ below 3.11.3 (redis-py
# needs async-timeout): the whole suite runs here as well as in make test.
#
#   tools/ci/fresh-root.sh WHEEL      create or verify the root, then test WHEEL in it
#   tools/ci/fresh-root.sh --remove   unmount, then delete the root
#
# The root is tools/chroots/sid-chroot.sh's bookworm one
# (/var/tmp/ravezavod-bookworm-minbase unless RAVEZAVOD_CHROOT_PREFIX says
# otherwise), which that script makes, checks, reuses and mounts.
# Nothing is built in the root: the test-time packages are downloaded as
# wheels on this machine, whose python3 must be the root's version (3.11),
# and the fault and clock libraries of tests/support are compiled here with gcc. The project
# is bound read-only at /src; /proc and /dev are mounted while the script runs
# and unmounted when it ends. Runs every check even after one fails, then
# prints a summary; exits non-zero when any failed. Needs root. From nothing
# the root takes a minute or so (mmdebstrap).
set -euo pipefail

die() { echo "fresh-root: $*" >&2; exit 1; }

usage() {
  cat >&2 <<'EOF'
usage: tools/ci/fresh-root.sh WHEEL      make or check the root, then test WHEEL in it
       tools/ci/fresh-root.sh --remove   unmount, then delete the root
EOF
  exit 2
}

[ $# -eq 1 ] || usage
ACTION="test"
WHEEL=
case "$1" in
  --remove) ACTION=remove ;;
  -*) usage ;;
  *) WHEEL=$1 ;;
esac
[ "$(id -u)" -eq 0 ] || die "must run as root"

PROJECT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
DIR=${RAVEZAVOD_CHROOT_PREFIX:-/var/tmp/ravezavod-}bookworm-minbase
case "$DIR" in
  /*) ;;
  *) DIR=$(pwd)/$DIR ;;
esac
# The suite's packages (requirements/test.txt), held to the project's pins.
TEST_REQUIREMENTS=(-r "$PROJECT/requirements/test.txt" -c "$PROJECT/requirements/constraints.txt")
WORK=/opt/ravezavod-test      # inside the root: the wheels, the fault library, pytest's cwd
VENV=/opt/venv

# Runs as the exit trap: the mounts go, whatever the outcome.
cleanup() {
  local rc=$?
  "$PROJECT/tools/chroots/sid-chroot.sh" bookworm --umount || rc=1
  exit $rc
}

in_chroot() {
  chroot "$DIR" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" PIP_DISABLE_PIP_VERSION_CHECK=1 "$@"
}

# The root must stay without a compiler and without -dev packages: what it
# shows is that the wheel needs neither. One that gained them is not reused.
check_bare() {
  local found
  found=$(in_chroot sh -c 'for c in cc gcc c++ g++ clang ld; do command -v "$c" || true; done')
  found+=$(in_chroot dpkg-query -W -f='${db:Status-Status} ${Package}\n' |
           awk '$1 == "installed" && $2 ~ /-dev(:|$)/ { print " " $2 }')
  # shellcheck disable=SC2086,SC2116  # echo joins the words of $found with single spaces
  [ -z "$found" ] ||
    die "the root at $DIR holds a compiler or -dev packages ($(echo $found)); $0 --remove, then run again"
}

if [ "$ACTION" = remove ]; then
  rm -f "$DIR.pip-download.log" "$DIR.pytest.log"
  exec "$PROJECT/tools/chroots/sid-chroot.sh" bookworm --remove
fi

[ -f "$WHEEL" ] || die "no wheel at $WHEEL"
WHEEL=$(cd "$(dirname "$WHEEL")" && pwd -P)/$(basename "$WHEEL")
case "$(basename "$WHEEL")" in
  ravezavod-*-cp311-*.whl) ;;
  *) die "$WHEEL is not a cp311 wheel of ravezavod (ravezavod-VERSION-cp311-...whl)" ;;
esac
command -v gcc >/dev/null || die "no gcc here to build the fault library (apt-get install gcc)"

T0=$SECONDS
trap cleanup EXIT
"$PROJECT/tools/chroots/sid-chroot.sh" bookworm >/dev/null
# The suite runs from /src: nothing may write into the project.
awk -v t="$DIR/src" '$5 == t { split($6, o, ","); ro = (o[1] == "ro") } END { exit !ro }' \
  /proc/self/mountinfo || die "$DIR/src is not mounted read-only"
check_bare
T_ROOT=$((SECONDS - T0))

# The wheels of the test-time packages are this machine's choice: they fit
# the root only if its interpreter is the same version (checked again
# against the root's own tags once the venv exists).
host_ver=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])') ||
  die "no python3 on this machine to download the test-time packages with"
root_ver=$(in_chroot python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
[ "$host_ver" = "$root_ver" ] ||
  die "this machine's python3 is $host_ver, the root's $root_ver: wheels downloaded here would not fit"

# Everything the run puts into the root is laid afresh, the wheelhouse too,
# so that it holds just what this run's pip chose (pip's own cache makes a
# second download quick).
rm -rf "$DIR$WORK" "$DIR$VENV"
mkdir -p "$DIR$WORK/wheelhouse" "$DIR$WORK/run"
t=$SECONDS
# redis-py needs async-timeout under CPython before 3.11.3, as bookworm's
# 3.11.2 is; pip here judges markers by this machine's interpreter, so it is
# named.
python3 -m pip download --only-binary :all: -d "$DIR$WORK/wheelhouse" "${TEST_REQUIREMENTS[@]}" async-timeout \
  >"$DIR.pip-download.log" 2>&1 || {
  tail -n 30 "$DIR.pip-download.log" >&2
  die "pip download of requirements/test.txt failed (log: $DIR.pip-download.log)"
}
T_WHEELHOUSE=$((SECONDS - t))
cp "$WHEEL" "$DIR$WORK/"
gcc -shared -fPIC -O2 -Wall -Werror -o "$DIR$WORK/fault_shim.so" "$PROJECT/tests/support/fault_shim.c" -ldl ||
  die "the fault library (tests/support/fault_shim.c) does not build"
gcc -shared -fPIC -O2 -Wall -Werror -o "$DIR$WORK/clock_shim.so" "$PROJECT/tests/support/clock_shim.c" -ldl ||
  die "the clock library (tests/support/clock_shim.c) does not build"
IN_WHEEL=$WORK/$(basename "$WHEEL")

# Loaded into pytest with -p: the run stops unless the modules the tests
# imported are the installed ones, not the sources under /src.
cat >"$DIR$WORK/run/ravezavod_installed.py" <<'EOF'
import os
import sys
import sysconfig

import pytest


def pytest_collection_finish(session):
    site = os.path.realpath(sysconfig.get_paths()["platlib"])
    for name in ("ravezavod", "ravezavod_kit"):
        where = getattr(sys.modules.get(name), "__file__", None)
        if where is None or not os.path.realpath(where).startswith(site + os.sep):
            pytest.exit(f"the tests imported {name} from {where}, not from {site}", returncode=3)
EOF

. "$PROJECT/tools/ci/steps.sh"

summary() {
  steps_summary "fresh root summary ($DIR)"
  printf '%-34s %6ds\n' "root ready" "$T_ROOT" "wheelhouse" "$T_WHEELHOUSE" total "$((SECONDS - T0))"
  [ -z "${PYTEST_LINE:-}" ] || echo "pytest: $PYTEST_LINE"
}

# ---- in the root ------------------------------------------------------------------

install_wheel() {
  in_chroot python3 -m venv "$VENV" || return 1
  # Every wheel must carry a tag the venv's interpreter accepts; pip would
  # only say that it found no matching distribution.
  local w wheels=("$IN_WHEEL")
  for w in "$DIR$WORK"/wheelhouse/*.whl; do wheels+=("${w#"$DIR"}"); done
  in_chroot "$VENV/bin/python" - "${wheels[@]}" <<'EOF' || return 1
import os
import sys

from pip._vendor.packaging.tags import sys_tags
from pip._vendor.packaging.utils import parse_wheel_filename

supported = set(sys_tags())
misfits = [os.path.basename(p) for p in sys.argv[1:] if not parse_wheel_filename(os.path.basename(p))[3] & supported]
if misfits:
    sys.exit("these wheels do not fit the root's interpreter: " + ", ".join(misfits))
print(f"{len(sys.argv) - 1} wheels fit the root's interpreter")
EOF
  in_chroot "$VENV/bin/pip" install -q --no-index "$IN_WHEEL" || return 1
  in_chroot "$VENV/bin/pip" install -q --no-index --only-binary :all: --find-links "$WORK/wheelhouse" \
    -r /src/requirements/test.txt -c /src/requirements/constraints.txt
}

# Round trips and the ravezavod command (tools/ci/smoke-installed.py).
smoke() {
  in_chroot env PYTHONDONTWRITEBYTECODE=1 "$VENV/bin/python" /src/tools/ci/smoke-installed.py
}

linked_libraries() {
  local so out
  so=$(in_chroot "$VENV/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("ravezavod").origin)') ||
    return 1
  case "$so" in
    "$VENV"/*.so) ;;
    *) echo "the installed module is $so, not a shared object in $VENV" >&2; return 1 ;;
  esac
  out=$(in_chroot ldd "$so") || { echo "ldd $so failed: $out" >&2; return 1; }
  echo "ldd $so"
  echo "$out"
  local rc=0
  if grep -q 'not found' <<<"$out"; then
    echo "unresolved libraries:" >&2
    grep 'not found' <<<"$out" >&2
    rc=1
  fi
  if grep -qiE 'libsodium|libbearssl|libipsec_mb' <<<"$out"; then
    echo "engine libraries linked from outside (the wheel must carry them inside the module):" >&2
    grep -iE 'libsodium|libbearssl|libipsec_mb' <<<"$out" >&2
    rc=1
  fi
  return $rc
}

# From /src, where pyproject.toml names the suites and pytest's options; -P
# keeps the project off the path (pyproject.toml puts only tests/ on it), and
# neither python/ (the kit's sources) is on it: the tests import the
# installed packages, which ravezavod_installed (from $WORK/run) checks.
test_suite() {
  local rc=0
  in_chroot sh -c 'cd "$1" && shift && exec "$@"' sh /src \
    env CI=true PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$WORK/run" RAVEZAVOD_TEST_FAULT_SHIM="$WORK/fault_shim.so" \
    RAVEZAVOD_TEST_CLOCK_SHIM="$WORK/clock_shim.so" \
    "$VENV/bin/python" -P -m pytest -p ravezavod_installed -q -n "${JOBS:-2}" \
    2>&1 | tee "$DIR.pytest.log" || rc=$?
  PYTEST_LINE=$(grep -E '^=* *[0-9]+ (passed|failed|skipped|errors?)|no tests ran' "$DIR.pytest.log" | tail -n 1 | tr -d '=' |
                sed 's/^ *//; s/ *$//')
  return $rc
}

if step "wheel installed" install_wheel; then
  step "round trips and command" smoke || true
  step "linked libraries" linked_libraries || true
  step "pytest" test_suite || true
fi
summary
steps_ok
