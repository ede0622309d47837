#!/bin/bash
# Tests a wheel as it ships: installed by pip into a fresh venv of its
# interpreter, with the system's libsodium, BearSSL and IPsec-MB (runtime and
# development packages alike) hidden, and never the build tree.
#
#   tools/ci/wheel-test.sh [--module-only | --smoke] PYTHON WHEEL VENV
#
# 1. A fresh venv at VENV. Debian's own interpreters (/usr/bin/pythonX.Y, in
#    the sid chroots) see Debian's test packages and pip through the system
#    site packages; any other interpreter gets them from PyPI. With
#    RAVEZAVOD_ORACLE_SITE=DIR, the venv takes the test oracles
#    (cryptography, PyNaCl and its cffi backend) from DIR, where pip
#    installed them (--target) for this interpreter, ahead of the system's:
#    for an interpreter Debian builds no compiled packages for.
# 2. `pip install --no-index --no-deps WHEEL`: pip refuses a wheel whose tag
#    does not fit this interpreter and platform.
# 3. The module needs no engine library (its DT_NEEDED entries), and every
#    library it does need resolves.
# 4. With the engine libraries' packages hidden (tools/ci/missing-libs.sh
#    --hide): a fresh interpreter imports the module, round-trips on both
#    backends and drives the `ravezavod` command (tools/ci/smoke-installed.py);
#    the whole pytest suite runs
#    against the installed package; stubtest checks the installed stubs.
#    --module-only (for an interpreter whose pure-Python suites and stubtest
#    run elsewhere: under emulation, on i386, the host's python3, which make
#    test runs them with) runs only the compiled module's own tests
#    (MODULE_TESTS of tools/matrix.mk, with the packages of
#    requirements/test-module.txt) and no stubtest: the pure-Python tests
#    and the stubs see the same bytes as on a wheel tested in full.
#    --smoke narrows that to SMOKE_TESTS (the known-answer vectors), beside
#    the round trips above: for an emulated interpreter whose
#    version-specific paths the x86-64 runs test in full.
#    --no-servers leaves out the tests marked servers (what real Redis and
#    PostgreSQL servers do to the ledgers): for the interpreters between
#    the oldest and the newest, which run them.
#    Debian's PyNaCl, one of the suite's oracles, links the system's
#    libsodium: a copy of that one library is put where only the pytest run
#    looks (LD_LIBRARY_PATH), after step 3 and the import check have shown
#    that the module itself asks for none.
#
# Extra environment for pytest (RAVEZAVOD_TEST_FAULT_SHIM, CI, ...) passes
# through. Needs root (the hiding uses a private mount namespace).
set -euo pipefail

die() { echo "wheel-test: $*" >&2; exit 1; }
# The suites pytest runs: none named, those of pyproject.toml's testpaths.
module_only=0 smoke=0 suites=() select=()
while :; do
  case "${1:-}" in
    --module-only) module_only=1; shift ;;
    --smoke) module_only=1 smoke=1; shift ;;
    --no-servers) select=(-m "not servers"); shift ;;
    *) break ;;
  esac
done
[ $# -eq 3 ] || die "usage: tools/ci/wheel-test.sh [--module-only | --smoke] [--no-servers] PYTHON WHEEL VENV"
py=$1 wheel=$(realpath "$2") venv=$(realpath -m "$3")
[ -f "$wheel" ] || die "no wheel at $2"
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
export PIP_DISABLE_PIP_VERSION_CHECK=1
# No compiled files beside the sources, unless the caller keeps them in a
# folder of their own (PYTHONPYCACHEPREFIX: under emulation, compiling costs
# seconds per process).
[ -n "${PYTHONPYCACHEPREFIX:-}" ] || export PYTHONDONTWRITEBYTECODE=1

heading() { echo "--- $*"; }

heading "venv $venv ($py)"
rm -rf "$venv"
case "$(realpath "$(command -v "$py")")" in
  /usr/bin/*)
    # Debian's pip, from the system site packages, installs the wheel:
    # ensurepip would install a copy of it into every venv.
    "$py" -m venv --system-site-packages --without-pip "$venv"
    "$venv/bin/python" -m pip --version >/dev/null ||
      die "no pip for $py in its system site packages (apt-get install python3-pip)" ;;
  *)
    "$py" -m venv "$venv"
    if [ $module_only -eq 1 ]; then
      "$venv/bin/pip" install -q -r "$root/requirements/test-module.txt" -c "$root/requirements/constraints.txt"
    else
      "$venv/bin/pip" install -q -r "$root/requirements/test.txt" -c "$root/requirements/constraints.txt"
    fi ;;
esac
vpy=$venv/bin/python
if [ -n "${RAVEZAVOD_ORACLE_SITE:-}" ]; then
  heading "the oracles from $RAVEZAVOD_ORACLE_SITE"
  # A path file of the venv's own site packages, which the interpreter reads
  # before it adds the system's.
  realpath "$RAVEZAVOD_ORACLE_SITE" >"$("$vpy" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/oracles.pth"
  "$vpy" -c 'import cryptography, nacl, nacl.bindings
print("cryptography", cryptography.__version__, "from", cryptography.__file__)
print("PyNaCl", nacl.__version__, "from", nacl.__file__)'
fi

heading "pip install --no-index $(basename "$wheel")"
"$vpy" -m pip install -q --no-index --no-deps "$wheel"

# Everything from here runs in an empty folder, where no source tree can
# shadow the installed packages; pytest alone runs from the source tree's
# root, which it keeps off the path (see below).
work=$(mktemp -d "${TMPDIR:-/tmp}/ravezavod-wheel.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
so=$("$vpy" -c 'import importlib.util; print(importlib.util.find_spec("ravezavod").origin)')
case "$so" in
  "$venv"/*) ;;
  *) die "ravezavod imports from $so, not from the venv" ;;
esac

heading "libraries of $(basename "$so")"
needs=$(readelf -d "$so" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
echo "needs: $(tr '\n' ' ' <<<"$needs")"
if grep -Ei 'sodium|bearssl|ipsec' <<<"$needs"; then
  die "the module needs an engine library from the system"
fi
ldd_out=$(ldd "$so")
echo "$ldd_out"
! grep -q 'not found' <<<"$ldd_out" || die "a library the module needs is missing"

# The installed engine libraries' packages, runtime and -dev.
# (dpkg-query fails for a pattern that matches nothing, such as IPsec-MB's off
# amd64, and still lists the others.)
hide=$( (dpkg-query -W -f='${db:Status-Status} ${Package}\n' 'libsodium*' 'libbearssl*' 'libipsec-mb*' 2>/dev/null || true) |
  awk '$1 == "installed" { sub(/:.*/, "", $2); print $2 }' | sort -u)
[ -n "$hide" ] || die "none of the engine libraries is installed here, so hiding them would show nothing"
echo "hidden while testing: $(tr '\n' ' ' <<<"$hide")"

# The oracle's own copy of libsodium, when its binding links the system's.
oracle=$work/oracle-lib
mkdir -p "$oracle"
binding=$("$vpy" -c 'import nacl._sodium as s; print(s.__file__)' 2>/dev/null || true)
if [ -n "$binding" ]; then
  lib=$(ldd "$binding" | awk '/libsodium/ { print $3 }')
  [ -z "$lib" ] || cp -L "$lib" "$oracle/"
fi

hidden() {
  # shellcheck disable=SC2086
  "$root/tools/ci/missing-libs.sh" --hide $hide -- "$@"
}

heading "import, round trips and the ravezavod command (engine libraries hidden)"
hidden "$vpy" -X dev -W error "$root/tools/ci/smoke-installed.py"

if [ $module_only -eq 1 ]; then
  # shellcheck source=tools/matrix.sh
  . "$root/tools/matrix.sh"
  if [ $smoke -eq 1 ]; then
    read -ra suites <<<"$(matrix SMOKE_TESTS)"
  else
    read -ra suites <<<"$(matrix MODULE_TESTS)"
  fi
fi
# JOBS pytest-xdist workers; JOBS=0, one process (for runs side by side).
# pytest runs from the source tree's root, where pyproject.toml names the
# suites and pytest's options; -P keeps that folder off sys.path, and
# pyproject.toml puts only tests/ on it, so the tests import the installed
# packages. The ten slowest tests are listed, for CI's time budget.
workers="${JOBS:-2} workers"
[ "${JOBS:-2}" != 0 ] || workers="one process"
heading "pytest ${suites[*]:-(every suite)}, $workers (engine libraries hidden)"
(cd "$root" && hidden env LD_LIBRARY_PATH="$oracle" "$vpy" -P -m pytest -q --durations=10 -n "${JOBS:-2}" "${select[@]}" "${suites[@]}")

if [ $module_only -eq 0 ]; then
  heading "stubtest of the installed stubs"
  hidden "$vpy" -m mypy.stubtest --allowlist "$root/tools/stubtest-allowlist.txt" ravezavod ravezavod_kit
fi
