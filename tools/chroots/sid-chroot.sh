#!/bin/bash
# The Debian roots the project is built and tested in, each made by
# mmdebstrap from Debian's archive and kept under /var/tmp:
#   amd64, i386   sid with the interpreters of SID_PYTHONS_ARCH
#                 (tools/matrix.mk), the compilers and the test packages:
#                 they build and test the module natively;
#   arm64         sid's arm64 interpreters of SID_PYTHONS_arm64 and the test
#                 packages, run under qemu-user through binfmt_misc. Its
#                 packages are unpacked natively and never configured under
#                 emulation (see make_arm64): it builds nothing;
#   arm64-cross   amd64 sid with the aarch64 cross compiler and the arm64
#                 development packages: it builds what arm64 runs;
#   bookworm      Debian 12 with only python3 and python3-venv, where
#                 tools/ci/fresh-root.sh installs a wheel as a user with
#                 nothing else would.
# Inside, /src is this project (read-write; read-only in bookworm). Needs
# root. A root is made when missing (a minute or two each; about 1.2 GB for
# amd64), and an existing complete one is checked and reused. Never delete a
# root by hand while it is mounted: its /dev is the host's /dev.
set -euo pipefail

die() { echo "sid-chroot: $*" >&2; exit 1; }
log() { echo "sid-chroot[$ARCH]: $*" >&2; }

usage() {
  cat >&2 <<'EOF'
usage: tools/chroots/sid-chroot.sh ARCH [DIR]                 make or check the root, then mount it
       tools/chroots/sid-chroot.sh ARCH [DIR] -- CMD...       the same, then run CMD inside it (cwd /src)
       tools/chroots/sid-chroot.sh ARCH [DIR] --umount        unmount everything below DIR
       tools/chroots/sid-chroot.sh ARCH [DIR] --remove        unmount, then delete DIR
       tools/chroots/sid-chroot.sh ARCH [DIR] --force-umount  unmount even while in use

ARCH is amd64, i386, arm64, arm64-cross or bookworm. DIR defaults to
/var/tmp/ravezavod-sid-ARCH, or /var/tmp/ravezavod-bookworm-minbase; the
prefix /var/tmp/ravezavod- can be changed through RAVEZAVOD_CHROOT_PREFIX.
EOF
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

PROJECT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)

# The packages of each root, from tools/matrix.mk (where each set says why
# it holds what it does), and the interpreters checked in it.
. "$PROJECT/tools/matrix.sh"
# add NAME...: the words of tools/matrix.mk's NAMEs added to PACKAGES.
add() {
  local n v w
  for n in "$@"; do
    v=$(matrix "$n") || die "tools/matrix.mk has no $n"
    read -ra w <<<"$v"
    PACKAGES+=("${w[@]}")
  done
}
PACKAGES=() INTERPRETERS=()
case "$ARCH" in
  amd64|i386)
    pys=$(matrix "SID_PYTHONS_$ARCH") || die "tools/matrix.mk has no SID_PYTHONS_$ARCH"
    read -ra INTERPRETERS <<<"$pys"
    # Each interpreter's -dev and -venv packages; a debug build's -dbg one.
    for py in "${INTERPRETERS[@]}"; do
      case "$py" in
        *d) PACKAGES+=("${py%d}-dbg") ;;
        *) PACKAGES+=("$py-dev" "$py-venv") ;;
      esac
    done
    add APT_BUILD SID_ROOT_PACKAGES
    if [ "$ARCH" = amd64 ]; then
      add APT_BUILD_amd64
      # The arm64 interpreters as well, which compile the arm64 root's
      # Python files natively (tools/chroots/chroot.sh, precompile_arm64).
      pys=$(matrix SID_PYTHONS_arm64) || die "tools/matrix.mk has no SID_PYTHONS_arm64"
      for py in $pys; do
        [[ " ${INTERPRETERS[*]} " == *" $py "* ]] || PACKAGES+=("$py")
      done
    fi ;;
  arm64)
    pys=$(matrix SID_PYTHONS_arm64) || die "tools/matrix.mk has no SID_PYTHONS_arm64"
    read -ra INTERPRETERS <<<"$pys"
    PACKAGES=("${INTERPRETERS[@]}")
    add SID_ARM64_ROOT_PACKAGES ;;
  arm64-cross)
    # Each arm64 interpreter's headers and python3.X-config, which CMake asks
    # instead of an interpreter.
    pys=$(matrix SID_PYTHONS_arm64) || die "tools/matrix.mk has no SID_PYTHONS_arm64"
    for py in $pys; do PACKAGES+=("lib$py-dev:arm64"); done
    add SID_CROSS_ROOT_PACKAGES ;;
  bookworm)
    add BOOKWORM_ROOT_PACKAGES ;;
esac
# The sid roots that run the tests hold Debian's copies of the compiled
# module's test packages.
case "$ARCH" in
  amd64|i386|arm64)
    debs=$(debian_packages "$PROJECT/requirements/test-module.txt") || die "requirements/test-module.txt lacks a Debian name"
    read -ra debs <<<"$(tr '\n' ' ' <<<"$debs")"
    PACKAGES+=("${debs[@]}") ;;
esac
[ ${#PACKAGES[@]} -gt 0 ] || die "no packages for the $ARCH root (tools/matrix.mk)"
READY_MARK=.ravezavod-ready   # holds the package list once all are installed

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
  # mount namespace can be made inside it (tools/ci/missing-libs.sh --hide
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
  # The same packages, in whatever order they were listed.
  [ "$(tr ' ' '\n' <"$DIR/$READY_MARK" | LC_ALL=C sort)" = "$(printf '%s\n' "${PACKAGES[@]}" | LC_ALL=C sort)" ] || return 1
  local status
  status=$(in_chroot dpkg-query -W -f='${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null) || return 1
  [ "$(printf '%s\n' "$status" | grep -cx installed)" -eq ${#PACKAGES[@]} ] || return 1
  # Under emulation an import of pytest alone takes seconds: there the
  # interpreters need only start.
  local py check='import pytest'
  [ "$ARCH" != arm64 ] || check=pass
  for py in "${INTERPRETERS[@]}"; do
    in_chroot "$py" -c "$check" >/dev/null 2>&1 || return 1
  done
  if [ "$ARCH" = arm64-cross ]; then
    in_chroot aarch64-linux-gnu-g++ --version >/dev/null 2>&1 || return 1
  fi
  if [ "$ARCH" = bookworm ]; then
    in_chroot python3 -c 'import ensurepip, venv' >/dev/null 2>&1 || return 1
  fi
}

# Records the packages unpacked into the arm64 root in its dpkg database, as
# dpkg would once it had configured them, so that dpkg-query and dpkg -L
# answer there (tools/ci/wheel-test.sh asks them which files to hide). Runs
# natively, on the archives mmdebstrap downloaded, which it then removes.
register_packages() {
  local deb fields name arch ma info=$DIR/var/lib/dpkg/info status=$DIR/var/lib/dpkg/status
  mkdir -p "$info"
  : >"$status"
  for deb in "$DIR"/var/cache/apt/archives/*.deb; do
    # shellcheck disable=SC2016  # dpkg-deb's own ${field} syntax
    fields=$(dpkg-deb --show --showformat='${Package} ${Architecture} ${Multi-Arch}' "$deb")
    read -r name arch ma <<<"$fields"
    [ "$ma" != same ] || name=$name:$arch
    { dpkg-deb --field "$deb" | sed '1a Status: install ok installed'; echo; } >>"$status"
    dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -e 's|^\.||' -e 's|/$||' -e 's|^$|/.|' >"$info/$name.list"
  done
  rm -f "$DIR"/var/cache/apt/archives/*.deb
}

# What a package's configuration would have done and the tests rely on: the
# users, the certificate bundle (Debian's pip loads it even with --no-index),
# awk, the dynamic linker's cache.
finish_arm64() {
  local bundle=$DIR/etc/ssl/certs/ca-certificates.crt
  if [ ! -f "$bundle" ]; then
    mkdir -p "$(dirname "$bundle")"
    cat "$DIR"/usr/share/ca-certificates/mozilla/*.crt >"$bundle"
  fi
  [ -f "$DIR/etc/passwd" ] || printf 'root:x:0:0:root:/root:/bin/bash\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' >"$DIR/etc/passwd"
  [ -f "$DIR/etc/group" ] || printf 'root:x:0:\nnogroup:x:65534:\n' >"$DIR/etc/group"
  [ -e "$DIR/usr/bin/awk" ] || ln -s mawk "$DIR/usr/bin/awk"
  mkdir -p "$DIR/root"
  in_chroot ldconfig
}

# Makes the root afresh: mmdebstrap resolves and downloads the packages with
# the host's apt. Native roots are set up as by apt (every package
# configured). The arm64 root is only unpacked (--variant=extract): running
# dpkg and the packages' scripts under emulation took most of the time this
# stage had, and what they would set up is done here natively instead
# (register_packages, finish_arm64).
make_root() {
  local t0=$SECONDS variant=minbase arches=$DEB_ARCH extra=()
  case "$ARCH" in
    arm64) variant=extract extra=(--skip=cleanup/apt/cache) ;;
    arm64-cross) arches=amd64,arm64 ;;
  esac
  # mmdebstrap only recommends arch-test, which install-deps.sh leaves out,
  # and it stops without it for any root of a foreign architecture (i386,
  # arm64, the amd64+arm64 cross root).
  "$PROJECT/tools/install-deps.sh" mmdebstrap arch-test
  if [ -e "$DIR" ]; then
    log "removing the incomplete or outdated root at $DIR"
    umount_all
    rm -rf --one-file-system "$DIR"
  fi
  log "mmdebstrap $SUITE ($arches, $variant) into $DIR"
  # The archive served here is a frozen snapshot whose Release files are past
  # their Valid-Until date.
  mmdebstrap --mode=root --variant="$variant" --architectures="$arches" \
    --aptopt='Acquire::Check-Valid-Until "false"' --aptopt='Acquire::Check-Date "false"' \
    --include="$(IFS=,; echo "${PACKAGES[*]}")" "${extra[@]}" \
    "$SUITE" "$DIR" "deb http://deb.debian.org/debian $SUITE main" >"$DIR.mmdebstrap.log" 2>&1 || {
    tail -n 30 "$DIR.mmdebstrap.log" >&2
    die "mmdebstrap failed (log: $DIR.mmdebstrap.log)"
  }
  if [ "$ARCH" = arm64 ]; then
    register_packages
    finish_arm64
  fi
  printf '%s' "${PACKAGES[*]}" >"$DIR/$READY_MARK"
  mount_all
  verify || die "the root at $DIR does not verify once made"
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
    rm -f "$DIR.lock" "$DIR.mmdebstrap.log"
    exit 0 ;;
esac

ensure_emulator
if [ -f "$DIR/$READY_MARK" ]; then
  mount_all
fi
verify || make_root
mount_all

if [ "$ACTION" = run ]; then
  exec 9>&-
  exec chroot "$DIR" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" CI="${CI:-}" \
    /bin/sh -c 'cd /src && exec "$@"' sh "${CMD[@]}"
fi
echo "$DIR"
