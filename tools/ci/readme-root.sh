#!/bin/bash
# Follows the README's first section ("Install it in your app") as a new
# user would, in a fresh Debian 12 (bookworm) root that holds only python3
# and python3-venv: the three sh blocks marked <!-- fresh-root: system -->,
# <!-- fresh-root: install --> and <!-- fresh-root: app --> run as written,
# with /path/to/ravezavod read as the copy of the checkout. The system block
# runs as root (apt-get from Debian's archive); the install block as an
# ordinary user, app, in its home, making a venv and pip-installing the
# checkout with its extras from PyPI; the app block starts the Flask example
# with its SQLite ledger, and four requests made with the standard library
# sign in, read the session, sign out, and send the cookie taken before the
# logout, which must read as signed out.
#
#   tools/ci/readme-root.sh            make the root afresh, run, remove it
#   tools/ci/readme-root.sh --keep     the same, but leave the root for a look
#   tools/ci/readme-root.sh --remove   unmount, then delete the root
#
# The root is tools/chroots/sid-chroot.sh's bookworm one, at a path of its
# own (/var/tmp/ravezavod-readme-bookworm-minbase; RAVEZAVOD_CHROOT_PREFIX
# moves it with the other roots, still apart), never the fresh-root stage's:
# this one gains a compiler, and the fresh-root stage refuses a root that
# has one. It is made afresh on every run, so that what the README lists is
# all there is. The copy of the checkout holds the files git tracks, as they
# are on disk. Needs root and the network (Debian's archive and PyPI); a
# few minutes, most of them apt-get and the module's build.
set -euo pipefail

die() { echo "readme-root: $*" >&2; exit 1; }

usage() {
  cat >&2 <<'EOF'
usage: tools/ci/readme-root.sh [--keep]   make the root afresh, follow the README in it, remove it
       tools/ci/readme-root.sh --remove   unmount, then delete the root
EOF
  exit 2
}

ACTION=run
KEEP=0
case "${1:-}" in
  "") ;;
  --keep) KEEP=1 ;;
  --remove) ACTION=remove ;;
  *) usage ;;
esac
[ $# -le 1 ] || usage
[ "$(id -u)" -eq 0 ] || die "must run as root"

PROJECT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd -P)
export RAVEZAVOD_CHROOT_PREFIX=${RAVEZAVOD_CHROOT_PREFIX:-/var/tmp/ravezavod-}readme-
DIR=${RAVEZAVOD_CHROOT_PREFIX}bookworm-minbase
case "$DIR" in
  /*) ;;
  *) DIR=$(pwd)/$DIR ;;
esac
ROOTS=("$PROJECT/tools/chroots/sid-chroot.sh" bookworm "$DIR")
README=$PROJECT/README.md
APP_USER=app
APP_HOME=/home/$APP_USER
CHECKOUT=$APP_HOME/ravezavod   # inside the root: the copy of the checkout
PORT=${RAVEZAVOD_README_PORT:-5000}

if [ "$ACTION" = remove ]; then
  exec "${ROOTS[@]}" --remove
fi

# The sh block that follows the line <!-- fresh-root: NAME --> of the
# README, with /path/to/ravezavod read as the copy of the checkout.
block() {
  awk -v mark="<!-- fresh-root: $1 -->" '
    $0 == mark { found = 1; next }
    found == 1 && /^```sh$/ { found = 2; next }
    found == 2 && /^```$/ { exit }
    found == 2 { print }
  ' "$README" | sed "s|/path/to/ravezavod|$CHECKOUT|g"
}

SYSTEM_BLOCK=$(block system)
INSTALL_BLOCK=$(block install)
APP_BLOCK=$(block app)
[ -n "$SYSTEM_BLOCK" ] && [ -n "$INSTALL_BLOCK" ] && [ -n "$APP_BLOCK" ] ||
  die "README.md lacks one of the sh blocks marked <!-- fresh-root: system -->, install and app"

in_root() {
  chroot "$DIR" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    HOME=/root LANG=C.UTF-8 TERM="${TERM:-dumb}" DEBIAN_FRONTEND=noninteractive "$@"
}

# As the user app (by number: chroot reads names before it changes root),
# with a login's environment and nothing else.
APP_IDS=
as_app() {
  chroot --userspec="$APP_IDS" "$DIR" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin \
    HOME="$APP_HOME" USER="$APP_USER" LANG=C.UTF-8 PIP_DISABLE_PIP_VERSION_CHECK=1 "$@"
}

SERVER_PID=
stop_server() {
  [ -n "$SERVER_PID" ] || return 0
  kill -- "-$SERVER_PID" 2>/dev/null || true
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=
}

cleanup() {
  local rc=$?
  stop_server
  if [ "$KEEP" = 1 ]; then
    "${ROOTS[@]}" --umount || rc=1
    echo "the root stays at $DIR ($0 --remove deletes it)"
  else
    "${ROOTS[@]}" --remove || rc=1
  fi
  exit $rc
}

T0=$SECONDS
"${ROOTS[@]}" --remove
trap cleanup EXIT
"${ROOTS[@]}" >/dev/null
T_ROOT=$((SECONDS - T0))

# What a person at the machine brings: answers yes to apt-get (the README's
# lines have no -y), and reads the archive this machine reads, whose Release
# files may be past their Valid-Until date (sid-chroot.sh says why).
cat >"$DIR/etc/apt/apt.conf.d/90readme-root-test" <<'EOF'
APT::Get::Assume-Yes "true";
Acquire::Check-Valid-Until "false";
Acquire::Check-Date "false";
EOF
# The network setup of the machine it runs on, which a person's own machine
# has too: where this machine's pip trusts another certificate authority
# (a proxy between it and PyPI, as on CI's machines), pip in the root
# trusts the same bundle.
HOST_CA=${PIP_CERT:-$(python3 -m pip config get global.cert 2>/dev/null || true)}
if [ -n "$HOST_CA" ] && [ -f "$HOST_CA" ]; then
  cp "$HOST_CA" "$DIR/etc/ssl/host-ca-bundle.crt"
  printf '[global]\ncert = /etc/ssl/host-ca-bundle.crt\n' >"$DIR/etc/pip.conf"
fi
in_root useradd --create-home --shell /bin/sh "$APP_USER"
APP_IDS=$(in_root id -u "$APP_USER"):$(in_root id -g "$APP_USER")
mkdir -p "$DIR$CHECKOUT"
git -C "$PROJECT" ls-files -z --cached --exclude-standard |
  (cd "$PROJECT" && tar --create --file=- --no-recursion --null --files-from=-) |
  tar --extract --file=- --directory="$DIR$CHECKOUT"
in_root chown -R "$APP_USER:$APP_USER" "$CHECKOUT"

. "$PROJECT/tools/ci/steps.sh"

system_packages() {
  in_root sh -exc "$SYSTEM_BLOCK"
}

pip_install() {
  as_app sh -exc 'cd "$HOME" && eval "$1"' sh "$INSTALL_BLOCK" || return 1
  # What the extras brought imports; the command is on the venv's PATH.
  as_app sh -ec '. "$HOME/.venv/bin/activate" && python -c "import flask, redis, ravezavod, ravezavod_kit.flask" &&
    ravezavod keygen >/dev/null'
}

# The app block in the background, in the shell the install block left: the
# venv active, in app's home. FLASK_RUN_PORT picks the port, as it would
# for anyone whose 5000 is taken.
flask_app() {
  local rc=0
  echo "$APP_BLOCK"
  # setsid: the server and the shell that started it are one process group,
  # stopped together.
  setsid chroot --userspec="$APP_IDS" "$DIR" /usr/bin/env -i PATH=/usr/local/bin:/usr/bin:/bin \
    HOME="$APP_HOME" USER="$APP_USER" LANG=C.UTF-8 FLASK_RUN_PORT="$PORT" \
    sh -exc 'cd "$HOME" && . .venv/bin/activate && eval "$1"' sh "$APP_BLOCK" >"$DIR.flask.log" 2>&1 &
  SERVER_PID=$!
  in_root python3 - "$PORT" <<'EOF' || rc=$?
import http.client
import sys
import time

port = int(sys.argv[1])
deadline = time.monotonic() + 30
while True:
    try:
        http.client.HTTPConnection("127.0.0.1", port, timeout=5).request("GET", "/login")
        break
    except OSError:
        if time.monotonic() > deadline:
            sys.exit(f"nothing answers on 127.0.0.1:{port} after 30 s")
        time.sleep(0.2)


def call(method, path, cookie=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Cookie": cookie} if cookie else {}
    if body is not None:
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    conn.request(method, path, body=body, headers=headers)
    response = conn.getresponse()
    text = response.read().decode()
    set_cookie = response.getheader("Set-Cookie")
    return response.status, text, set_cookie.split(";", 1)[0] if set_cookie else None


status, _, cookie = call("POST", "/login", body="user=alice")
assert status == 303 and cookie and cookie.startswith("session="), (status, cookie)
status, text, _ = call("GET", "/", cookie)
assert status == 200 and "signed in as alice" in text, (status, text)
status, _, _ = call("POST", "/logout", cookie)
assert status == 303, status
status, text, _ = call("GET", "/", cookie)
assert status == 200 and "signed out" in text, ("the cookie taken before the logout", status, text)
print("signed in, read the session, signed out; the earlier cookie now reads as signed out")
EOF
  stop_server
  if [ "$rc" -ne 0 ]; then
    echo "--- the app's output:" >&2
    cat "$DIR.flask.log" >&2
    return "$rc"
  fi
  # The ledger the block named holds the logout.
  [ -s "$DIR$APP_HOME/sessions.sqlite3" ] || { echo "no ledger at $APP_HOME/sessions.sqlite3" >&2; return 1; }
}

if step "system packages (as root)" system_packages && step "pip install (as app)" pip_install; then
  step "Flask example with a ledger" flask_app || true
fi
steps_summary "README in a fresh root ($DIR)"
printf '%-34s %6ds\n' "root made" "$T_ROOT" total "$((SECONDS - T0))"
steps_ok
