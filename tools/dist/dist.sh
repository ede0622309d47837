#!/bin/bash
# Builds what ships into dist/: the sdist, then from that sdist one wheel per
# interpreter of tools/matrix.mk (HOST_PYTHONS, SID_PYTHONS_ARCH). Each wheel links libsodium, BearSSL and (x86-64)
# IPsec-MB from their static archives (RAVEZAVOD_STATIC_DEPS), so it needs
# nothing from the system beyond glibc and libstdc++, and auditwheel gives it
# its manylinux tag.
#
#   tools/dist/dist.sh [--werror] [--test-roots] [TARGET...]
#
# TARGETs, in this order (default: all of them):
#   sdist   dist/ravezavod-VERSION.tar.gz (every other target builds from it)
#   host    HOST_PYTHONS: python3's version with it, the others with pyenv's
#           (those present)
#   amd64   SID_PYTHONS_amd64 but the debug builds, in the sid amd64 chroot
#   i386    SID_PYTHONS_i386 in the sid i386 chroot (the 32-bit x86 build)
#   arm64   SID_PYTHONS_arm64, aarch64, cross-compiled in the arm64-cross
#           chroot; each module is packed with the rest of the x86-64 wheel
#           of its interpreter (tools/dist/cross-wheel.py), from host or
#           amd64, which must have been built first
#
# The roots the chroot targets build in (tools/chroots/sid-chroot.sh) are
# made or checked in the background from the start, each into a log of its
# own (build/dist/logs/root-ARCH.log), while the sdist and the host's wheels
# build: making one is mostly downloading and unpacking, which leaves the
# compiler its cores. --test-roots adds the roots the stages after dist test
# in (arm64 for make chroot-arm64, bookworm for make fresh-root); make dist
# passes it. A target that builds in a root waits for it first, and dist
# fails when a root could not be made.
#
# Raw wheels and auditwheel's reports go to build/dist/; dist/ holds only the
# sdist and the repaired wheels. SOURCE_DATE_EPOCH defaults to the time of the
# last commit, so that a rebuild of the same commit gives the same archives.
# Needs root for the chroots (tools/chroots/sid-chroot.sh).
set -euo pipefail

die() { echo "dist: $*" >&2; exit 1; }

# ---- inside a chroot, in /src --------------------------------------------------
if [ "${1:-}" = --inside ]; then
  shift
  where=$1 werror=$2 sdist=$3 out=$4
  shift 4
  export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-2} SOURCE_DATE_EPOCH
  if [ "$where" = arm64-cross ]; then
    # scikit-build-core cannot cross-compile here (it asks the running
    # interpreter for the module's suffix and the wheel's tag), so CMake
    # builds each module from the unpacked sdist and installs it stripped,
    # as scikit-build-core would. CMake takes the first
    # aarch64-linux-gnu-python3.X-config it finds, the newest; a folder
    # holding only the wanted one, given as Python_ROOT_DIR, is searched
    # first.
    work=/tmp/ravezavod-cross
    rm -rf "$work" && mkdir -p "$work" "$out"
    tar -xzf "$sdist" -C "$work"
    src=$(echo "$work"/ravezavod-*/)
    for py in "$@"; do
      echo "--- $py (aarch64)"
      mkdir -p "$work/$py/config/bin"
      printf '#!/bin/sh\nexec /usr/bin/aarch64-linux-gnu-%s-config "$@"\n' "$py" \
        >"$work/$py/config/bin/aarch64-linux-gnu-$py-config"
      chmod +x "$work/$py/config/bin/aarch64-linux-gnu-$py-config"
      cmake --preset aarch64 -S "$src" -B "$work/$py/build" -DCMAKE_BUILD_TYPE=Release -DRAVEZAVOD_PYTHON=ON \
        -DRAVEZAVOD_TESTS=OFF -DRAVEZAVOD_STATIC_DEPS=ON -DRAVEZAVOD_WERROR="$werror" \
        -DPython_ROOT_DIR="$work/$py/config"
      cmake --build "$work/$py/build"
      cmake --install "$work/$py/build" --component Unspecified --strip --prefix "$work/$py/stage"
      cp "$work/$py/stage/ravezavod.cpython-3${py#python3.}-aarch64-linux-gnu.so" "$out/"
    done
    exit 0
  fi
  for py in "$@"; do
    venv=/tmp/ravezavod-dist-$py
    rm -rf "$venv"
    # Debian's scikit-build-core, seen through the system site packages.
    "$py" -m venv --system-site-packages "$venv"
    "$venv/bin/pip" wheel -q --no-deps --no-build-isolation --no-index -w "$out" "$sdist" \
      -C cmake.define.RAVEZAVOD_STATIC_DEPS=ON -C cmake.define.RAVEZAVOD_WERROR="$werror"
  done
  exit 0
fi

# ---- on the host ---------------------------------------------------------------
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
cd "$root"
. tools/matrix.sh
werror=OFF test_roots=0
targets=()
for a in "$@"; do
  case "$a" in
    --werror) werror=ON ;;
    --test-roots) test_roots=1 ;;
    sdist|host|amd64|i386|arm64) targets+=("$a") ;;
    *) die "unknown target or option: $a" ;;
  esac
done
[ ${#targets[@]} -gt 0 ] || targets=(sdist host amd64 i386 arm64)
wants() { printf '%s\n' "${targets[@]}" | grep -qx "$1"; }

if [ -z "${SOURCE_DATE_EPOCH:-}" ] && git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-315532800}
export CMAKE_BUILD_PARALLEL_LEVEL=${JOBS:-2}

# ---- the roots, in the background ----------------------------------------------
roots=()
! wants amd64 || roots+=(amd64)
! wants i386 || roots+=(i386)
! wants arm64 || roots+=(arm64-cross)
[ $test_roots -eq 0 ] || roots+=(arm64 bookworm)
declare -A root_pid=()
if [ ${#roots[@]} -gt 0 ]; then
  mkdir -p build/dist/logs
  # What sid-chroot.sh would install for each, once here rather than by
  # several apt-get runs at once.
  deps=(mmdebstrap arch-test)
  ! printf '%s\n' "${roots[@]}" | grep -qx arm64 || deps+=(qemu-user-static binfmt-support)
  tools/install-deps.sh "${deps[@]}"
  for r in "${roots[@]}"; do
    echo "=== root $r: made or checked in the background (log: build/dist/logs/root-$r.log)"
    (
      t0=$SECONDS
      tools/chroots/sid-chroot.sh "$r" && echo "root $r ready after $((SECONDS - t0)) s"
    ) >"build/dist/logs/root-$r.log" 2>&1 &
    root_pid[$r]=$!
  done
fi
# wait_root ARCH: waits for the root's background run; fails with its log
# when it failed.
wait_root() {
  local pid=${root_pid[$1]:-}
  [ -n "$pid" ] || return 0
  unset "root_pid[$1]"
  if ! wait "$pid"; then
    tail -n 30 "build/dist/logs/root-$1.log" >&2
    die "the $1 root could not be made (log: build/dist/logs/root-$1.log)"
  fi
  tail -n 1 "build/dist/logs/root-$1.log"
}
# A run that stops early still waits for the roots and the host wheels it
# started (a root left half made is made afresh next time).
wait_roots_quietly() {
  local pid
  for pid in "${root_pid[@]}"; do wait "$pid" || true; done
  [ -z "${host_pid:-}" ] || wait "$host_pid" || true
}
trap wait_roots_quietly EXIT

version=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml)
[ -n "$version" ] || die "no version in pyproject.toml"
sdist=dist/ravezavod-$version.tar.gz
raw=build/dist/raw
logs=build/dist/logs
mkdir -p dist "$raw" "$logs"

# The packaging tools (requirements/dist.txt), in a venv of their own.
tools_venv=build/dist/venv
tools_stamp=$(cat requirements/dist.txt requirements/constraints.txt | cksum)
if [ "$(cat "$tools_venv/.packages" 2>/dev/null)" != "$tools_stamp" ]; then
  python3 -m venv "$tools_venv"
  "$tools_venv/bin/pip" install -q --disable-pip-version-check -r requirements/dist.txt -c requirements/constraints.txt
  echo "$tools_stamp" >"$tools_venv/.packages"
fi
tool() { PATH=$PWD/$tools_venv/bin:$PATH "$tools_venv/bin/$1" "${@:2}"; }

# repair WHEEL: auditwheel's report and the manylinux-tagged wheel in dist/.
repair() {
  local whl=$1 name
  name=$(basename "$whl" .whl)
  tool auditwheel show "$whl" | tee "$logs/$name.show.txt"
  tool auditwheel repair --only-plat -w dist "$whl" 2>&1 | tee "$logs/$name.repair.txt"
}

# fresh TAG PLATFORM: only wheels of this version, of the interpreter and
# platform being built, are replaced (cp313 has an x86-64 and an aarch64 one).
fresh() {
  rm -f "$raw/ravezavod-$version-$1-$1-linux_$2.whl" "dist/ravezavod-$version-$1-$1-"*"_$2.whl"
}

if wants sdist; then
  echo "=== sdist"
  rm -f "$sdist"
  tool python -m build --sdist --no-isolation --outdir dist .
fi
[ -f "$sdist" ] || die "$sdist is missing (build the sdist target first)"

host_wheel() {
  local py=$1 tag
  tag=$("$py" -c 'import sys; print("cp%d%d" % sys.version_info[:2])')
  echo "=== $tag ($py)"
  fresh "$tag" "$(uname -m)"
  "$py" -m pip wheel -q --disable-pip-version-check --no-deps -w "$raw" "$sdist" \
    -C cmake.define.RAVEZAVOD_STATIC_DEPS=ON -C cmake.define.RAVEZAVOD_WERROR="$werror"
  repair "$raw/ravezavod-$version-$tag-$tag-linux_$(uname -m).whl"
}

# The host's wheels build beside the amd64 and i386 roots' (a build keeps
# the cores busy only part of its time: pip's isolated environment, cmake's
# configure, auditwheel), into a log of their own shown once they are done.
host_pid=
if wants host; then
  host_pythons=$(matrix HOST_PYTHONS)
  (
    for v in $host_pythons; do
      py=$(host_python "$v")
      if [ -n "$py" ]; then host_wheel "$py"; else echo "=== no CPython $v here: no cp${v/./} wheel"; fi
    done
  ) >"$logs/host-wheels.log" 2>&1 &
  host_pid=$!
fi
# wait_host: waits for the host's wheels, shows their log, and stops the run
# when they failed.
wait_host() {
  [ -n "$host_pid" ] || return 0
  local rc=0
  wait "$host_pid" || rc=$?
  host_pid=
  cat "$logs/host-wheels.log"
  [ $rc -eq 0 ] || die "the host's wheels failed (exit $rc)"
}

chroot_wheels() {
  local arch=$1 platform=$2 py tag
  shift 2
  echo "=== sid $arch: $*"
  wait_root "$arch"
  for py in "$@"; do tag=cp3${py#python3.}; fresh "$tag" "$platform"; done
  tools/chroots/sid-chroot.sh "$arch" -- env JOBS="${JOBS:-2}" SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" \
    bash /src/tools/dist/dist.sh --inside "$arch" "$werror" "/src/$sdist" "/src/$raw" "$@"
  for py in "$@"; do
    tag=cp3${py#python3.}
    repair "$raw/ravezavod-$version-$tag-$tag-linux_$platform.whl"
  done
}
# wheel_pythons NAME...: the interpreters that get a wheel, all but the
# debug builds (a name ending in d).
wheel_pythons() {
  local py
  for py in "$@"; do [ "${py%d}" != "$py" ] || echo "$py"; done
}
if wants amd64; then
  pys=$(matrix SID_PYTHONS_amd64)
  # shellcheck disable=SC2046,SC2086  # interpreter names hold no blanks
  chroot_wheels amd64 x86_64 $(wheel_pythons $pys)
fi
if wants i386; then
  pys=$(matrix SID_PYTHONS_i386)
  # shellcheck disable=SC2046,SC2086  # interpreter names hold no blanks
  chroot_wheels i386 i686 $(wheel_pythons $pys)
fi

wait_host
if wants arm64; then
  pys=$(matrix SID_PYTHONS_arm64)
  # shellcheck disable=SC2086  # interpreter names hold no blanks
  read -ra arm64_pys <<<"$(wheel_pythons $pys | tr '\n' ' ')"
  [ ${#arm64_pys[@]} -gt 0 ] || die "no arm64 interpreter in tools/matrix.mk"
  echo "=== sid arm64 (cross-compiled): ${arm64_pys[*]}"
  # Each aarch64 wheel takes everything but the module from the x86-64 wheel
  # of its interpreter, which must be there first.
  for py in "${arm64_pys[@]}"; do
    tag=cp3${py#python3.}
    reference=$raw/ravezavod-$version-$tag-$tag-linux_x86_64.whl
    [ -f "$reference" ] || die "$reference is missing (build the host and amd64 targets first)"
    fresh "$tag" aarch64
  done
  rm -rf "$raw/aarch64" && mkdir -p "$raw/aarch64"
  wait_root arm64-cross
  tools/chroots/sid-chroot.sh arm64-cross -- env JOBS="${JOBS:-2}" SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" \
    bash /src/tools/dist/dist.sh --inside arm64-cross "$werror" "/src/$sdist" "/src/$raw/aarch64" "${arm64_pys[@]}"
  for py in "${arm64_pys[@]}"; do
    tag=cp3${py#python3.}
    tool python tools/dist/cross-wheel.py "$raw/ravezavod-$version-$tag-$tag-linux_x86_64.whl" \
      "$raw/aarch64/ravezavod.cpython-3${py#python3.}-aarch64-linux-gnu.so" linux_aarch64 "$raw"
    repair "$raw/ravezavod-$version-$tag-$tag-linux_aarch64.whl"
  done
fi

echo "=== checks"
tool twine check --strict dist/*
# One distribution, three top-level entries: the module, its stub-only
# package and the companion; nothing else. W004 (a module name that is not
# an identifier) is waived: Django names its migrations 0001_initial and
# loads them by file name, never by import statement.
for whl in dist/*.whl; do
  module=$(tool python -c 'import sys, zipfile
print(*[n for n in zipfile.ZipFile(sys.argv[1]).namelist() if n.endswith(".so")])' "$whl")
  tool check-wheel-contents --ignore W004 --toplevel "$module,ravezavod-stubs,ravezavod_kit" "$whl"
done
tool python tools/dist/dist-report.py dist | tee "$logs/report.md"

for r in "${!root_pid[@]}"; do
  wait_root "$r"
done
