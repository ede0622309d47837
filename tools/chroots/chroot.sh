#!/bin/bash
# Builds and tests the extension module inside a Debian sid chroot, once per
# interpreter, and optionally the core GoogleTest suite for that architecture.
#
#   tools/chroots/chroot.sh ARCH [--core] [--wheels] [--clean] [--no-werror] INTERPRETER...
#
# ARCH is amd64, i386 or arm64 (see tools/chroots/sid-chroot.sh, which this calls to
# create or mount the chroot); each INTERPRETER is one of the root's, its
# SID_PYTHONS_ARCH in tools/matrix.mk (make chroot-ARCH names them all). For
# each: a cmake build of the module with -Werror, its pytest suite, an import
# check of the module hooks, and mypy's stubtest against the stub (python/ravezavod-stubs)
# and the companion package python/ravezavod_kit, with mypy --strict on the
# companion and examples/web.py. --core also builds and runs the core tests
# with the vectors of tests/vectors; no test may skip: every engine the build
# carries must run, the hardware ones included, and the passed tests are
# counted per engine. On arm64 everything is built at native speed in the
# arm64-cross chroot (sid's aarch64 cross compiler) and only run in the arm64
# chroot, under qemu-user: there only what depends on the architecture runs,
# the core tests and, under the newest interpreter, the compiled module's
# own pytest tests (MODULE_TESTS of tools/matrix.mk) with the longest loops
# run for fewer rounds (RAVEZAVOD_TEST_ITERATION_SCALE); the older
# interpreters, whose version-specific paths the x86-64 runs test in full,
# run a smoke: the known-answer vectors (SMOKE_TESTS) and round trips on
# both backends. The pure-Python suites (the companion's, the docs', the
# source lint), stubtest and mypy read the same bytes on every architecture
# and run once per interpreter version, natively (the tests marked servers,
# what real Redis and PostgreSQL do to the ledgers, only under the newest
# here and the host's python3 in make test): on i386 and under a debug
# interpreter (whose non-debug twin runs them) MODULE_TESTS alone run too.
# Every pytest run is shared by JOBS pytest-xdist workers. Build folders live under
# build-chroot/ARCH-NAME in the project; --clean starts them afresh;
# --no-werror lets warnings pass (for a look at a newer compiler's warnings).
# --wheels tests, for each interpreter that has one, the wheel in dist/ (make
# dist) instead of a module built here: installed into a fresh venv with the
# engine libraries hidden (tools/ci/wheel-test.sh; --module-only on i386 and
# arm64, --smoke for the older arm64 interpreters), then
# the hook check; the debug interpreter, which has no wheel, still builds its
# own.
# Runs every step even after one fails, then prints a summary; exits
# non-zero when any step failed. Needs root.
set -euo pipefail

# Under emulation, compiling a Python module takes seconds: it was most of
# each arm64 interpreter's run before its first test (pip, pytest and
# hypothesis alone took some 80 s each). The amd64 root's interpreters of the
# same versions (sid-chroot.sh gives it the arm64 ones too) compile the same
# files natively into the folder the emulated run keeps its compiled files
# in (ARM64_PYCACHE): the standard library, the arm64 root's Debian packages
# and the oracles; and the table hypothesis builds on first use. They are
# hash-checked files, which an interpreter takes only for a source of the
# very same bytes and compiles afresh otherwise, so a file that differs
# between the roots costs time, never a wrong module.
ARM64_PYCACHE=build-chroot/arm64-pycache
precompile_arm64() {
  local here amd64 arm64 py v t0=$SECONDS entries=() e dirs
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
  amd64=$("$here/sid-chroot.sh" amd64) && arm64=$("$here/sid-chroot.sh" arm64) || return 0
  for e in "$arm64"/usr/lib/python3/dist-packages/*; do
    case "$e" in *.dist-info|*.egg-info|*.so|*.pth) continue ;; esac
    [ -e "$amd64/usr/lib/python3/dist-packages/${e##*/}" ] && entries+=("/usr/lib/python3/dist-packages/${e##*/}")
  done
  for py in "$@"; do
    case "$py" in python3*) ;; *) continue ;; esac
    v=${py#python}
    dirs=("/usr/lib/$py" "${entries[@]}")
    [ ! -d "$here/../../build-chroot/arm64-oracles/cp${v//./}" ] || dirs+=("/src/build-chroot/arm64-oracles/cp${v//./}")
    # Sources newer than an interpreter's grammar fail to compile and are
    # left to the emulated run, as is everything when this fails.
    "$here/sid-chroot.sh" amd64 -- env PYTHONPYCACHEPREFIX="/src/$ARM64_PYCACHE" \
      "$py" -m compileall -qq -j 0 --invalidation-mode checked-hash "${dirs[@]}" || true
    # Hypothesis's table of Unicode categories, which its first text strategy
    # builds from every code point (minutes under emulation) and keeps in
    # .hypothesis/ of the folder pytest runs from, /src, once per version of
    # the Unicode database.
    "$here/sid-chroot.sh" amd64 -- "$py" -c 'from hypothesis.internal.charmap import charmap; charmap()' || true
  done
  echo "compiled natively for the arm64 run in $((SECONDS - t0)) s:" \
    "$(find "$here/../../$ARM64_PYCACHE" -name '*.pyc' 2>/dev/null | wc -l) files in $ARM64_PYCACHE"
}

if [ "${1:-}" != --inside ]; then
  if [ $# -lt 2 ]; then
    cat >&2 <<'EOF'
usage: tools/chroots/chroot.sh ARCH [--core] [--wheels] [--clean] [--no-werror] INTERPRETER...

ARCH is amd64, i386 or arm64; each INTERPRETER one of the root's, its
SID_PYTHONS_ARCH in tools/matrix.mk. --core builds and runs the core
tests; --wheels tests the wheels of dist/ as installed instead of a module
built here; --clean starts the build folders afresh; --no-werror lets
warnings pass.
EOF
    exit 2
  fi
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
  # shellcheck source=tools/matrix.sh
  . "$here/../matrix.sh"
  arch=$1; shift
  case "$arch" in
    amd64|i386|arm64) ;;
    *) echo "chroot: no root for $arch (amd64, i386 or arm64)" >&2; exit 2 ;;
  esac
  known=$(matrix "SID_PYTHONS_$arch")
  for a in "$@"; do
    case "$a" in
      -*) ;;
      *) grep -qxF -- "$a" <<<"${known// /$'\n'}" ||
           { echo "chroot: the $arch root has $known only (tools/matrix.mk), not $a" >&2; exit 2; } ;;
    esac
  done
  if [ "$arch" = arm64 ]; then
    # The interpreters sid builds no compiled Python packages for
    # (SID_PYPI_ORACLES_arm64): their oracles come from PyPI as aarch64
    # wheels, installed here at native speed into a folder the run puts on
    # the path.
    pypi_oracles=$(matrix SID_PYPI_ORACLES_arm64)
    for a in "$@"; do
      grep -qxF -- "$a" <<<"${pypi_oracles// /$'\n'}" || continue
      v=${a#python}
      oracles=$here/../../build-chroot/arm64-oracles/cp${v//./}
      rm -rf "$oracles"
      python3 -m pip install -q --disable-pip-version-check --no-compile --only-binary=:all: --target "$oracles" \
        --implementation cp --python-version "$v" --platform manylinux_2_39_aarch64 \
        --platform manylinux_2_34_aarch64 --platform manylinux_2_28_aarch64 --platform manylinux2014_aarch64 \
        cffi pynacl cryptography || { echo "chroot: cannot fetch the oracles for $a" >&2; exit 1; }
    done
    # Build in one chroot, run in the other; both see the project as /src.
    # Only a complete build goes on to run, so nothing older is tested.
    if "$here/sid-chroot.sh" arm64-cross -- bash /src/tools/chroots/chroot.sh --inside arm64 --phase=build "$@"; then
      precompile_arm64 "$@"
      exec "$here/sid-chroot.sh" arm64 -- bash /src/tools/chroots/chroot.sh --inside arm64 --phase=run "$@"
    fi
    echo "chroot: the arm64 build failed, so nothing ran under emulation" >&2
    exit 1
  fi
  exec "$here/sid-chroot.sh" "$arch" -- bash /src/tools/chroots/chroot.sh --inside "$arch" "$@"
fi

# ---- inside the chroot, in /src ----------------------------------------------
shift
ARCH=$1; shift
JOBS=${JOBS:-2}
core=0 clean=0 werror=ON wheels=0
# build, run or both: a cross build runs nothing, an emulated run builds nothing.
phase=all
interps=()
for a in "$@"; do
  case "$a" in
    --phase=build|--phase=run) phase=${a#--phase=} ;;
    --core) core=1 ;;
    --wheels) wheels=1 ;;
    --clean) clean=1 ;;
    --no-werror) werror=OFF ;;
    python3*) interps+=("$a") ;;
    *) echo "chroot: unknown interpreter or option: $a" >&2; exit 2 ;;
  esac
done
[ $core -eq 1 ] || [ ${#interps[@]} -gt 0 ] || { echo "chroot: nothing to do" >&2; exit 2; }
# shellcheck source=tools/matrix.sh  # /src is the project inside the chroot
. /src/tools/matrix.sh
MODULE_TESTS=$(matrix MODULE_TESTS)
PYPI_ORACLES=$(matrix SID_PYPI_ORACLES_arm64)
# The newest interpreter of the run with a wheel (no debug build), which
# runs the longest tests.
NEWEST=
[ ${#interps[@]} -eq 0 ] || NEWEST=$(printf '%s\n' "${interps[@]}" | sed '/d$/d' | sort -V | tail -n 1)

ROOT=/src/build-chroot
export PYTHONDONTWRITEBYTECODE=1
if [ "$ARCH" = arm64 ]; then
  # Under emulation the longest loops of the pytest suite (the memory-flatness
  # checks) take minutes; a quarter of their rounds still shows any per-call
  # growth they look for. Only the compiled module's own tests run
  # (MODULE_TESTS), over JOBS workers (pytest-xdist).
  export RAVEZAVOD_TEST_ITERATION_SCALE=0.25
  # Compiling Python sources (and pytest's rewriting of asserts) takes
  # seconds per process there, and the root's packages come with no compiled
  # files (see tools/chroots/sid-chroot.sh): they are kept in one folder of
  # the build (most compiled natively beforehand, see precompile_arm64),
  # made once per interpreter rather than in every process.
  export PYTHONPYCACHEPREFIX=/src/$ARM64_PYCACHE
  unset PYTHONDONTWRITEBYTECODE
fi
# The folder of the oracles from PyPI, for the interpreters that take them
# (see above).
oracle_site() {
  local v=${1#python}
  [ "$ARCH" = arm64 ] && grep -qxF -- "$1" <<<"${PYPI_ORACLES// /$'\n'}" && echo "$ROOT/arm64-oracles/cp${v//./}"
}
# qemu-user writes a core file of its own for a process that aborts (the
# death tests do) unless core files are off.
ulimit -c 0
# shellcheck source=tools/ci/steps.sh  # /src is the project inside the chroot
. /src/tools/ci/steps.sh
# shellcheck disable=SC2034  # read by steps.sh
STEP_PREFIX="[$ARCH] "

# configure DIR ARTEFACT CMAKE_ARGS...: configures and builds in DIR. The
# artefact goes first, so that a failed build leaves none behind for a later
# run phase to test.
configure() {
  local dir=$1 artefact=$2; shift 2
  [ $clean -eq 0 ] || rm -rf "$dir"
  if [ -d "$dir" ]; then
    find "$dir" -path "$dir/stage" -prune -o -name "$artefact" -type f -exec rm -f {} +
  fi
  local preset=dev
  [ "$ARCH" != arm64 ] || preset=aarch64
  cmake --preset $preset -S /src -B "$dir" -DRAVEZAVOD_WERROR=$werror "$@" && cmake --build "$dir" -j"$JOBS"
}

# Runs every test ctest knows and checks that none skipped; then prints how
# many passed per engine (the part of a parameterised GoogleTest name after
# its last slash) and the engines the core chose on this machine.
core_ctest() {
  local b=$1 log=$1/ctest.log rc=0
  env RAVEZAVOD_REQUIRE_ALL_ENGINES=1 \
    ctest --test-dir "$b" --output-on-failure --no-tests=error -j"$JOBS" >"$log" 2>&1 || rc=$?
  grep -E 'tests passed|Total Test time|^ *[0-9]+ - .*\((Failed|Skipped|Not Run|Timeout|SEGFAULT|Subprocess aborted)\)' "$log" ||
    tail -n 30 "$log"
  [ $rc -eq 0 ] || { sed -n '/The following tests FAILED/,$p' "$log" >&2; return 1; }
  if grep -q '\*\*\*Skipped\|(Skipped)' "$log"; then
    echo "tests skipped; every engine the build carries must run here:" >&2
    grep '\*\*\*Skipped\|(Skipped)' "$log" >&2
    return 1
  fi
  echo "passed tests per engine:"
  awk '/Test +#[0-9]+: .* Passed/ { n = $4; p = "(not parameterised)"
                                     if (n ~ /\//) { p = n; sub(/.*\//, "", p) }
                                     c[p]++ }
       END { for (p in c) printf "  %4d  %s\n", c[p], p }' "$log" | sort -k2
  grep -m1 '^chosen engines:' "$b"/Testing/Temporary/LastTest.log || true
}

core_tests() {
  local b=$ROOT/$ARCH-core
  if [ "$phase" != run ]; then
    # The chroots carry no valgrind: the constant-time check runs on the
    # host. A cross build lists the GoogleTest cases when ctest runs, rather
    # than running the arm64 binary when it is built.
    local discovery=
    [ "$ARCH" != arm64 ] || discovery=-DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
    step "core build" configure "$b" ravezavod_core_tests -DRAVEZAVOD_TESTS=ON -DRAVEZAVOD_PYTHON=OFF \
      -DRAVEZAVOD_CT_CHECK=OFF $discovery || return 0
    [ "$phase" = all ] || return 0
  fi
  # amd64 runs IPsec-MB's engines (sid's 2.0), i386 BearSSL's AES-NI and
  # constant-time 32-bit ones, arm64 libsodium's ARMv8 AES-GCM and BearSSL's
  # ct64; an engine that does not start fails its tests.
  step "core ctest" core_ctest "$b" || true
}

# Imports the module through its hooks in a fresh interpreter.
hook_check() {
  local py=$1 stage=$2 so=$3
  local syms
  syms=$(nm -D --defined-only "$so")
  # The export hook exists from CPython 3.15 on; the legacy hook always.
  local s hooks=PyInit_ravezavod
  if "$py" -c 'import sys; sys.exit(sys.version_info < (3, 15))'; then
    hooks="PyModExport_ravezavod $hooks"
  fi
  for s in $hooks; do
    grep -qw "$s" <<<"$syms" || { echo "$so does not export $s" >&2; return 1; }
  done
  PYTHONPATH=$stage "$py" -X dev -W error - "$so" <<'EOF'
import sys

so = sys.argv[1]
import ravezavod

assert ravezavod.__file__ == so, (ravezavod.__file__, so)
assert ravezavod.__name__ == "ravezavod"
assert ravezavod.__all__ == ["Tarnwell", "Backend"], ravezavod.__all__
for backend in (ravezavod.Backend.AES256_GCM, ravezavod.Backend.XCHACHA20_POLY1305):
    t = ravezavod.Tarnwell(backend, key=(1 << 128) - 1)
    assert t.decrypt_for(t.encrypt(b"hello", purpose="login"), "login") == b"hello"

# A second import runs the hook and the exec function again.
del sys.modules["ravezavod"]
import ravezavod as again

assert again is not ravezavod
t = again.Tarnwell(again.Backend.AES256_GCM, key=7)
assert t.decrypt(t.encrypt(b"x")) == b"x"
print(f"{sys.implementation.cache_tag}: imported {so.rsplit('/', 1)[-1]} twice")
EOF
}

stubtest() {
  local py=$1 stage=$2 b=$3
  (cd "$b" && MYPYPATH=$stage PYTHONPATH=$stage "$py" -m mypy.stubtest --allowlist /src/tools/stubtest-allowlist.txt ravezavod ravezavod_kit) || return 1
  MYPYPATH=$stage "$py" -m mypy --strict --cache-dir "$b/mypy-cache" "$stage/ravezavod_kit" /src/examples/web.py
}

# Every suite of pyproject.toml's testpaths; the module's alone under
# emulation, on i386 and under a debug interpreter (see the top).
pytest_run() {
  local py=$1 stage=$2 shim=() path oracles suites=()
  [ "$ARCH" != arm64 ] || shim=(RAVEZAVOD_TEST_FAULT_SHIM="$stage/../fault_shim.so")
  if [ "$ARCH" != amd64 ] || [ "${py%d}" != "$py" ]; then
    read -ra suites <<<"$MODULE_TESTS"
  fi
  # The oracles from PyPI come ahead of Debian's test packages.
  path=$stage
  oracles=$(oracle_site "$py") && path+=:$oracles
  env "${shim[@]}" PYTHONPATH="$path" "$py" -m pytest -q -n "$JOBS" "${suites[@]}"
}

module_tests() {
  local py=$1 b=$ROOT/$ARCH-$1
  if [ "$phase" != run ]; then
    # A cross build asks the target's python3.X-config instead (see
    # CMakeLists.txt), the first one CMake finds: a folder holding only this
    # interpreter's, given as Python_ROOT_DIR, is searched first.
    local which=-DPython_EXECUTABLE=/usr/bin/"$py"
    if [ "$ARCH" = arm64 ]; then
      mkdir -p "$b/config/bin"
      printf '#!/bin/sh\nexec /usr/bin/aarch64-linux-gnu-%s-config "$@"\n' "$py" >"$b/config/bin/aarch64-linux-gnu-$py-config"
      chmod +x "$b/config/bin/aarch64-linux-gnu-$py-config"
      which=-DPython_ROOT_DIR=$b/config
    fi
    step "$py module build" configure "$b" 'ravezavod*.so' -DRAVEZAVOD_PYTHON=ON -DRAVEZAVOD_TESTS=OFF \
      "$which" || return 0
    # The arm64 chroot has no compiler: the library the fault tests preload
    # is built here.
    if [ "$ARCH" = arm64 ]; then
      step "$py fault library build" aarch64-linux-gnu-gcc -shared -fPIC -O2 -Wall -Werror \
        -o "$b/fault_shim.so" /src/tests/support/fault_shim.c -ldl || return 0
    fi
    [ "$phase" = all ] || return 0
  fi
  local so suffix
  so=$(find "$b" -path "$b/stage" -prune -o -name 'ravezavod*.so' -type f -print)
  if [ "$(printf '%s\n' "$so" | grep -c .)" -ne 1 ]; then
    fail_step "$py module located" "expected one ravezavod*.so in $b, found: $(tr '\n' ' ' <<<"$so")"
    return 0
  fi
  # A module named for another interpreter, or plain ravezavod.so, could
  # still import; it must carry this interpreter's own suffix.
  suffix=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
  if [ "$(basename "$so")" != "ravezavod$suffix" ]; then
    fail_step "$py module located" "$so is not named ravezavod$suffix"
    return 0
  fi
  local stage=$b/stage
  rm -rf "$stage" && mkdir -p "$stage"
  cp "$so" "$stage/"
  cp /src/python/ravezavod-stubs/__init__.pyi "$stage/ravezavod.pyi" 2>/dev/null || true
  cp -r /src/python/ravezavod_kit "$stage/" 2>/dev/null || true
  so=$stage/$(basename "$so")
  step "$py pytest" pytest_run "$py" "$stage" || true
  step "$py hooks" hook_check "$py" "$stage" "$so" || true
  # stubtest and mypy read the same bytes on every architecture: natively only.
  [ "$ARCH" != arm64 ] || return 0
  # A debug interpreter's module is built from the same source as its twin's,
  # whose run checks the same stub against it.
  case "$py" in *d) [ -z "$(command -v "${py%d}")" ] || return 0 ;; esac
  if [ -f "$stage/ravezavod.pyi" ]; then
    step "$py stubtest" stubtest "$py" "$stage" "$b" || true
  else
    fail_step "$py stubtest" "python/ravezavod-stubs/__init__.pyi is missing"
  fi
}

# The wheel of this interpreter and architecture in dist/, if make dist made one.
wheel_of() {
  local tag platform
  tag=$("$1" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  case "$ARCH" in amd64) platform=x86_64 ;; i386) platform=i686 ;; arm64) platform=aarch64 ;; esac
  ls /src/dist/ravezavod-*-"$tag-$tag"-manylinux*_"$platform".whl 2>/dev/null | tail -n 1
}

wheel_tests() {
  local py=$1 wheel=$2 venv=$ROOT/$ARCH-$1-wheel/venv extra=() only=() oracles
  # The pure-Python suites and stubtest run in the amd64 root (see the top).
  [ "$ARCH" = amd64 ] || only=(--module-only)
  # The servers' tests run under the newest interpreter (and the host's
  # python3): what the servers do is the same under every one.
  [ "$ARCH" != amd64 ] || [ "$py" = "$NEWEST" ] || only=(--no-servers)
  if [ "$ARCH" = arm64 ]; then
    extra=(RAVEZAVOD_TEST_FAULT_SHIM="$ROOT/$ARCH-$py/fault_shim.so")
    # The newest interpreter runs MODULE_TESTS; the others, whose
    # version-specific paths x86-64 tests in full, the smoke.
    [ "$py" = "$NEWEST" ] || only=(--smoke)
  fi
  oracles=$(oracle_site "$py") && extra+=(RAVEZAVOD_ORACLE_SITE="$oracles")
  step "$py wheel $(basename "$wheel")" env "${extra[@]}" /src/tools/ci/wheel-test.sh "${only[@]}" "$py" "$wheel" "$venv" ||
    return 0
  local so site
  so=$(cd / && "$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("ravezavod").origin)')
  site=$(dirname "$so")
  step "$py wheel hooks" hook_check "$venv/bin/python" "$site" "$so" || true
}

# Under emulation most of a wheel's run keeps one core busy (interpreters
# starting, compiling, pip installing): JOBS wheels are tested at once, each
# into a log of its own that is shown whole once its run has ended. The
# longest run (the newest interpreter's, the first) keeps JOBS pytest-xdist workers, to
# take the cores the others leave once they are done; the others run pytest
# in one process.
parallel_wheels() {
  local py wheel log workers=$JOBS
  for py in "$@"; do
    wheel=$(wheel_of "$py")
    if [ -z "$wheel" ]; then
      fail_step "$py wheel" "no $py wheel for $ARCH in /src/dist (run make dist first)"
      continue
    fi
    while [ "$(jobs -pr | wc -l)" -ge "$JOBS" ]; do wait -n || true; done
    log=$ROOT/$ARCH-$py-wheel.log
    echo "started: $py wheel $(basename "$wheel") (log: $log)"
    JOBS=$workers steps_in_background "$log" "$py wheel $(basename "$wheel")" wheel_tests "$py" "$wheel"
    workers=0
  done
  steps_gather
}

cd /src
mkdir -p "$ROOT"
[ $core -eq 0 ] || core_tests
if [ "$ARCH" = arm64 ] && [ $wheels -eq 1 ] && [ "$phase" = run ] && [ "$JOBS" -ge 2 ]; then
  # shellcheck disable=SC2046  # interpreter names hold no blanks
  parallel_wheels $(printf '%s\n' "${interps[@]}" | sort -r)
  interps=()
fi
for py in "${interps[@]}"; do
  # A debug build (a name ending in d) has no wheel: it builds its own module.
  if [ $wheels -eq 1 ] && [ "${py%d}" = "$py" ]; then
    if [ "$phase" = build ]; then
      # Only the fault library the emulated run preloads is built here.
      [ "$ARCH" != arm64 ] || { mkdir -p "$ROOT/$ARCH-$py"; step "$py fault library build" aarch64-linux-gnu-gcc -shared -fPIC -O2 \
        -Wall -Werror -o "$ROOT/$ARCH-$py/fault_shim.so" /src/tests/support/fault_shim.c -ldl || true; }
      continue
    fi
    wheel=$(wheel_of "$py")
    if [ -z "$wheel" ]; then
      fail_step "$py wheel" "no $py wheel for $ARCH in /src/dist (run make dist first)"
    else
      wheel_tests "$py" "$wheel"
    fi
    continue
  fi
  module_tests "$py"
done

steps_summary "chroot $ARCH summary"
steps_ok
