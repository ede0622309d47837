#!/bin/bash
# Debian sid chroots with CPython 3.15 (release and debug builds) and 3.14,
# used to build and test the extension module on amd64 and i386; an arm64 one
# (CPython 3.15 only) that runs under qemu-user through binfmt_misc; and
# arm64-cross, an amd64 one holding the aarch64 cross compiler and the arm64
# development packages, which builds what the arm64 one runs. Beside them,
# bookworm: a Debian 12 root holding only python3 and python3-venv, where
# tools/fresh-root-test.sh installs a wheel as a user with nothing else would.
#
#   tools/sid-chroot.sh ARCH [DIR]              create or verify the chroot, then mount
#   tools/sid-chroot.sh ARCH [DIR] -- CMD...    the same, then run CMD inside it (cwd /src)
#   tools/sid-chroot.sh ARCH [DIR] --umount     unmount everything below DIR
#   tools/sid-chroot.sh ARCH [DIR] --remove     unmount, then delete DIR
#   tools/sid-chroot.sh ARCH [DIR] --force-umount  unmount even while in use
#
# ARCH is amd64, i386, arm64, arm64-cross or bookworm; DIR defaults to
# /var/tmp/ravezavod-sid-ARCH, or /var/tmp/ravezavod-bookworm-minbase (the
# prefix /var/tmp/ravezavod- can be changed through RAVEZAVOD_CHROOT_PREFIX).
# Inside, /src is this project (read-write; read-only in bookworm). Needs root. Building a chroot
# from nothing takes a few minutes and leaves about 1.2 GB (arm64, where every
# install step runs under emulation, takes longest; see .ci/run); an existing
# complete one is checked and reused. Never delete a chroot by hand while it
# is mounted: its /dev is the host's /dev.
set -euo pipefail

die() { echo "sid-chroot: $*" >&2; exit 1; }
log() { echo "sid-chroot[$ARCH]: $*" >&2; }

usage() {
  sed -n '10,18p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[ $# -ge 1 ] || usage
ARCH=$1; shift
SUITE=sid NAME=sid-$ARCH SRC_MODE=rw
case "$ARCH" in
  amd64|i386|arm64) DEB_ARCH=$ARCH ;;
  arm64-cross) DEB_ARCH=amd64 ;;
  bookworm) DEB_ARCH=amd64 SUITE=bookworm NAME=bookworm-minbase SRC_MODE=ro ;;
  *) usage ;;
esac
DIR=${RAVEZAVOD_CHROOT_PREFIX:-/var/tmp/ravezavod-}$NAME
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  DIR=$1; shift
fi
ACTION=setup
FORCE=0
CMD=()
if [ $# -gt 0 ]; then
  case "$1" in
    --umount) ACTION=umount; shift ;;
    --remove) ACTION=remove; shift ;;
    --force-umount) ACTION=umount; FORCE=1; shift ;;
    --) ACTION=run; shift; CMD=("$@"); set -- ;;
    *) usage ;;
  esac
fi
[ $# -eq 0 ] || usage
[ "$ACTION" != run ] || [ ${#CMD[@]} -gt 0 ] || usage
[ "$(id -u)" -eq 0 ] || die "must run as root"
case "$DIR" in
  /*) ;;
  *) DIR=$(pwd)/$DIR ;;
esac
DIR=${DIR%/}
[ "$DIR" != "" ] && [ "$DIR" != "/" ] || die "refusing to use / as a chroot"

PROJECT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd -P)

case "$ARCH" in
  amd64|i386)
    PACKAGES=(
      python3.15-dev python3.15-dbg python3.14-dev python3.15-venv python3.14-venv
      g++ cmake make pkg-config
      libsodium-dev libbearssl-dev libgtest-dev
      python3-pytest python3-hypothesis python3-scikit-build-core python3-cryptography python3-nacl python3-mypy
      python3-flask python3-django python3-django-stubs python3-starlette python3-httpx
      python3-redis redis-server python3-pytest-xdist
    )
    # Intel's IPsec-MB is built for amd64 only; the core requires it there.
    [ "$ARCH" != amd64 ] || PACKAGES+=(libipsec-mb-dev)
    INTERPRETERS=(python3.15 python3.15d python3.14)
    APT_FIRST=() APT_ENV=() ;;
  arm64)
    # Everything in it runs under emulation, installs included, and nothing is
    # built in it (arm64-cross builds): only what the tests of the compiled
    # module need at run time (the pure-Python tests, stubtest and mypy run
    # natively only; see tools/chroot-test.sh). The interpreters with their
    # venv packages (a wheel is tested in a fresh venv), libsodium's runtime
    # package (the core tests link it, and Debian's PyNaCl; BearSSL is linked
    # statically, and the wheel carries both), binutils for nm and readelf,
    # cmake for ctest, and the test packages: pytest, pytest-xdist (both cores
    # share the emulated run), hypothesis, and the oracles cryptography and
    # PyNaCl. Debian builds its compiled Python packages for 3.14 and 3.15
    # only: under 3.13, PyNaCl's cffi backend does not import, and that venv
    # takes the oracles from PyPI (tools/chroot-test.sh). Byte-compiling the
    # Python packages takes much of the install time, so it is done for
    # python3.15 alone (by default Debian compiles for every supported
    # version). python3.15 goes in first: python3-minimal's set-up fails when
    # no interpreter it may compile for is installed yet.
    PACKAGES=(
      python3.15 python3.15-venv python3.14 python3.14-venv python3.13 python3.13-venv
      libsodium26 binutils cmake
      python3-pytest python3-pytest-xdist python3-hypothesis python3-cryptography python3-nacl
    )
    INTERPRETERS=(python3.15 python3.14 python3.13)
    APT_FIRST=(python3.15) APT_ENV=(DEBPYTHON3_SUPPORTED=3.15) ;;
  arm64-cross)
    # The compiler is sid's, the same version as the arm64 chroot's own. No
    # interpreter: each libpython3.X-dev:arm64 brings the headers and
    # aarch64-linux-gnu-python3.X-config, which CMake asks instead.
    PACKAGES=(
      g++-aarch64-linux-gnu cmake make pkg-config
      libsodium-dev:arm64 libbearssl-dev:arm64 libgtest-dev:arm64
      libpython3.13-dev:arm64 libpython3.14-dev:arm64 libpython3.15-dev:arm64
    )
    INTERPRETERS=()
    APT_FIRST=() APT_ENV=() ;;
  bookworm)
    # Nothing but the interpreter: no compiler, no -dev package, no test
    # package (fresh-root-test.sh brings those as wheels into a venv). The
    # one exception is redis-server, a server the single-use ledger's tests
    # start (the module never uses it).
    PACKAGES=(python3 python3-venv redis-server)
    INTERPRETERS=()
    APT_FIRST=() APT_ENV=() ;;
esac
READY_MARK=.ravezavod-ready   # holds the package list once all are installed
BASE_MARK=.ravezavod-base     # debootstrap finished

# Mount points below DIR, deepest first.
mounts_below() {
  awk -v d="$DIR" '{ t = $5; gsub(/\\040/, " ", t); if (t == d || index(t, d "/") == 1) print t }' \
    /proc/self/mountinfo | sort -r
}

is_mounted() { awk -v t="$1" '$5 == t { f = 1 } END { exit !f }' /proc/self/mountinfo; }

# Processes whose root directory is the chroot.
users() {
  local p r
  for p in /proc/[0-9]*; do
    r=$(readlink "$p/root" 2>/dev/null) || continue
    [ "$r" != "$DIR" ] || echo "${p#/proc/} $(cat "$p/comm" 2>/dev/null)"
  done
}

# Unmounts everything below DIR. A busy chroot stays mounted (a lazy unmount
# would pull /dev from under the programs still running in it) unless FORCE
# is set, which detaches lazily.
umount_all() {
  local m left busy
  busy=$(users)
  if [ -n "$busy" ] && [ "$FORCE" != 1 ]; then
    die "in use, not unmounting (--force detaches lazily); processes inside: $(tr '\n' ' ' <<<"$busy")"
  fi
  for m in $(mounts_below); do
    umount "$m" 2>/dev/null || {
      [ "$FORCE" = 1 ] || die "$m is busy"
      log "$m is busy; detaching it lazily"
      umount -l "$m"
    }
  done
  left=$(mounts_below)
  [ -z "$left" ] || die "still mounted below $DIR: $left"
}

# Binds SRC at DIR/TARGET unless that very directory is already there.
bind_dir() {
  local src=$1 target=$DIR/$2 mode=$3
  mkdir -p "$target"
  if is_mounted "$target"; then
    if [ "$(stat -c %d:%i "$src")" = "$(stat -c %d:%i "$target")" ]; then
      return 0
    fi
    umount "$target" || die "$target holds another tree and is busy"
  fi
  mount --bind "$src" "$target"
  if [ "$mode" = ro ]; then
    mount -o remount,bind,ro "$target"
  fi
}

mount_all() {
  # The chroot's root is a private mount point of its own, so that a private
  # mount namespace can be made inside it (tools/check-missing-libs.sh --hide
  # needs one) and nothing mounted there reaches the host. It goes under the
  # other mounts, so a chroot mounted without it is unmounted first.
  if ! is_mounted "$DIR"; then
    [ -z "$(mounts_below)" ] || umount_all
    mount --bind "$DIR" "$DIR"
    mount --make-private "$DIR"
  fi
  cp -L /etc/resolv.conf "$DIR/etc/resolv.conf" 2>/dev/null || true
  is_mounted "$DIR/proc" || mount -t proc proc "$DIR/proc"
  is_mounted "$DIR/dev" || mount --bind /dev "$DIR/dev"
  is_mounted "$DIR/dev/pts" || mount --bind /dev/pts "$DIR/dev/pts"
  bind_dir "$PROJECT" src "$SRC_MODE"
}

# arm64 programs, the chroot's own included, run under qemu-user, which the
# kernel starts for them through binfmt_misc. The registration must carry the
# F flag (the kernel opens the emulator when it is registered), since no qemu
# exists inside the chroot. Anything missing here fails the run.
ensure_emulator() {
  [ "$ARCH" = arm64 ] || return 0
  local bm=/proc/sys/fs/binfmt_misc entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
  "$PROJECT/tools/install-deps.sh" qemu-user-static binfmt-support ||
    die "qemu-user-static and binfmt-support are missing and cannot be installed"
  if [ ! -f "$bm/status" ]; then
    mount -t binfmt_misc binfmt_misc "$bm" || die "cannot mount binfmt_misc at $bm"
  fi
  [ "$(cat "$bm/status")" = enabled ] || die "binfmt_misc is disabled ($bm/status)"
  if [ ! -f "$entry" ] || [ "$(head -n 1 "$entry")" != enabled ]; then
    update-binfmts --enable qemu-aarch64 || die "update-binfmts cannot enable qemu-aarch64"
  fi
  [ -f "$entry" ] && [ "$(head -n 1 "$entry")" = enabled ] ||
    die "qemu-aarch64 is not enabled in binfmt_misc"
  grep -q '^flags: .*F' "$entry" ||
    die "qemu-aarch64 is registered without the F flag, so the chroot cannot reach the emulator"
}

in_chroot() {
  chroot "$DIR" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" DEBIAN_FRONTEND=noninteractive "$@"
}

# Succeeds when every package is installed and the interpreters start.
verify() {
  [ -f "$DIR/$READY_MARK" ] || return 1
  [ "$(cat "$DIR/$READY_MARK")" = "${PACKAGES[*]}" ] || return 1
  local status
  status=$(in_chroot dpkg-query -W -f='${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null) || return 1
  [ "$(printf '%s\n' "$status" | grep -cx installed)" -eq ${#PACKAGES[@]} ] || return 1
  local py
  for py in "${INTERPRETERS[@]}"; do
    in_chroot "$py" -c 'import pytest' >/dev/null 2>&1 || return 1
  done
  if [ "$ARCH" = arm64-cross ]; then
    in_chroot aarch64-linux-gnu-g++ --version >/dev/null 2>&1 || return 1
  fi
  if [ "$ARCH" = bookworm ]; then
    in_chroot python3 -c 'import ensurepip, venv' >/dev/null 2>&1 || return 1
  fi
}

apt_install() {
  in_chroot "${APT_ENV[@]}" apt-get install -y -qq --no-install-recommends "$@" \
    >>"$DIR.apt.log" 2>&1 || {
    tail -n 30 "$DIR.apt.log" >&2
    die "apt-get install failed in the chroot (log: $DIR.apt.log)"
  }
}

create() {
  local t0=$SECONDS
  if [ -d "$DIR" ] && [ ! -f "$DIR/$BASE_MARK" ]; then
    log "removing the unfinished chroot at $DIR"
    umount_all
    rm -rf --one-file-system "$DIR"
  fi
  if [ ! -f "$DIR/$BASE_MARK" ]; then
    command -v debootstrap >/dev/null || {
      apt-get update -qq || true
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap
    }
    log "debootstrap $SUITE into $DIR"
    debootstrap --variant=minbase --arch="$DEB_ARCH" "$SUITE" "$DIR" >"$DIR.debootstrap.log" 2>&1 || {
      tail -n 30 "$DIR.debootstrap.log" >&2
      die "debootstrap failed (log: $DIR.debootstrap.log)"
    }
    touch "$DIR/$BASE_MARK"
    log "debootstrap took $((SECONDS - t0)) s"
  fi
  # The archive served here is a frozen snapshot whose Release files are past
  # their Valid-Until date.
  printf 'Acquire::Check-Valid-Until "false";\nAcquire::Check-Date "false";\n' \
    >"$DIR/etc/apt/apt.conf.d/99no-check-valid"
  mount_all
  local t1=$SECONDS
  if [ "$ARCH" = arm64-cross ]; then
    in_chroot dpkg --add-architecture arm64
  fi
  in_chroot apt-get update -qq
  : >"$DIR.apt.log"
  [ ${#APT_FIRST[@]} -eq 0 ] || apt_install "${APT_FIRST[@]}"
  apt_install "${PACKAGES[@]}"
  in_chroot apt-get clean
  log "package install took $((SECONDS - t1)) s"
  printf '%s' "${PACKAGES[*]}" >"$DIR/$READY_MARK"
  verify || die "the chroot at $DIR does not verify after installing"
  log "ready in $((SECONDS - t0)) s; $(du -sh --one-file-system --exclude="$DIR/src" "$DIR" | cut -f1)"
}

mkdir -p "$(dirname "$DIR")"
exec 9>"$DIR.lock"
flock 9

case "$ACTION" in
  umount)
    umount_all
    exit 0 ;;
  remove)
    umount_all
    rm -rf --one-file-system "$DIR"
    rm -f "$DIR.lock" "$DIR.debootstrap.log" "$DIR.apt.log"
    exit 0 ;;
esac

ensure_emulator
if [ -f "$DIR/$BASE_MARK" ]; then
  mount_all
fi
if ! verify; then
  create
fi
mount_all

if [ "$ACTION" = run ]; then
  exec 9>&-
  exec chroot "$DIR" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" \
    /bin/sh -c 'cd /src && exec "$@"' sh "${CMD[@]}"
fi
echo "$DIR"
