"""A fleet of servers, each with its own copy of a key directory, through a rotation rolled out
one copy at a time while tokens minted at each server are opened at every other.

Staged rotation (rotate, copy everywhere, and only the next rotation mints
with the new key) refuses nothing; rotating straight to a key no other
server has (two rotations at once) refuses tokens on the servers not yet
updated, which shows the test can fail. gunicorn comes with `make web-test`;
without it the test skips, unless RAVEZAVOD_WEB_STRICT=1.
"""

import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

import pytest

from ravezavod_kit.keydir import init_directory, rotate_directory

STRICT = os.environ.get("RAVEZAVOD_WEB_STRICT") == "1"
HERE = pathlib.Path(__file__).resolve().parent
SERVERS = 3
REFRESH = 0.2  # seconds between the servers' checks of their key directories
ROLLOUT_DELAY = 1.0  # seconds between copying to one server and the next

try:
    import gunicorn  # noqa: F401
except ImportError:
    if STRICT:
        raise
    pytest.skip("gunicorn is not installed (make web-test installs it)", allow_module_level=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def copy_like_rsync(source, target):
    """rsync -a --delete-after: each new or changed file through a dot-named
    temporary file renamed into place, then the files gone from the source removed."""
    for name in os.listdir(source):
        if name.startswith("."):
            continue
        data = (pathlib.Path(source) / name).read_bytes()
        if (pathlib.Path(target) / name).exists() and (pathlib.Path(target) / name).read_bytes() == data:
            continue
        temp = pathlib.Path(target) / f".{name}.Xy12Ab"
        temp.write_bytes(data)
        os.chmod(temp, 0o600)
        os.rename(temp, pathlib.Path(target) / name)
    for name in os.listdir(target):
        if not name.startswith(".") and not (pathlib.Path(source) / name).exists():
            os.unlink(pathlib.Path(target) / name)


class Fleet:
    def __init__(self, tmp_path, master):
        self.dirs, self.ports, self.processes = [], [], []
        for number in range(SERVERS):
            directory = tmp_path / f"server{number}"
            os.mkdir(directory, 0o700)
            copy_like_rsync(master, directory)
            port = free_port()
            env = os.environ | {
                "KEY_DIR": str(directory),
                "KEY_REFRESH": str(REFRESH),
                "PYTHONPATH": os.pathsep.join([str(HERE), *sys.path]),
            }
            self.processes.append(
                subprocess.Popen(
                    [sys.executable, "-m", "gunicorn", "-w", "1", "-b", f"127.0.0.1:{port}", "fleet_app:app"],
                    env=env,
                    cwd=HERE,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.PIPE,
                )
            )
            self.dirs.append(directory)
            self.ports.append(port)
        deadline = time.monotonic() + 20
        for port in self.ports:
            while True:
                try:
                    self.get(port, "/mint")
                    break
                except (urllib.error.URLError, ConnectionError):
                    assert time.monotonic() < deadline, "a server did not start"
                    time.sleep(0.1)

    def get(self, port, path):
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as response:
            return response.read().decode()

    def traffic(self, stop, tally):
        """Mints at each server in turn and opens the token at every other."""
        number = 0
        while not stop.is_set():
            minter = self.ports[number % SERVERS]
            token = self.get(minter, "/mint")
            for port in self.ports:
                if port == minter:
                    continue
                try:
                    self.get(port, "/open?token=" + urllib.parse.quote(token))
                    tally["opened"] += 1
                except urllib.error.HTTPError as error:
                    assert error.code == 403
                    tally["refused"] += 1
            number += 1

    def roll_out(self, master):
        for directory in self.dirs:
            copy_like_rsync(master, directory)
            time.sleep(ROLLOUT_DELAY)

    def stop(self):
        for process in self.processes:
            process.send_signal(signal.SIGTERM)
        for process in self.processes:
            process.wait(timeout=20)


@pytest.mark.parametrize("staged", [True, False], ids=["staged", "control-unstaged"])
def test_a_rotation_rolled_out_across_a_fleet(tmp_path, staged):
    master = tmp_path / "master"
    init_directory(master)
    fleet = Fleet(tmp_path, master)
    stop, tally = threading.Event(), {"opened": 0, "refused": 0}
    traffic = threading.Thread(target=fleet.traffic, args=(stop, tally))
    try:
        traffic.start()
        time.sleep(0.5)
        if staged:
            for _ in range(2):  # two rotations, each rolled out to every server before the next
                rotate_directory(master)
                fleet.roll_out(master)
        else:
            # Straight to a new primary that no other server has yet.
            rotate_directory(master)
            rotate_directory(master)
            fleet.roll_out(master)
        time.sleep(2 * REFRESH + 0.3)
    finally:
        stop.set()
        traffic.join(timeout=30)
        fleet.stop()
    print(f"{'staged' if staged else 'unstaged'}: {tally}")
    assert tally["opened"] > 50, tally
    if staged:
        assert tally["refused"] == 0, tally
    else:
        assert tally["refused"] > 0, tally
    # Every server ends on the master's keys: tokens minted anywhere open everywhere.
    assert all(
        sorted(os.listdir(d)) == sorted(n for n in os.listdir(master) if not n.startswith(".")) for d in fleet.dirs
    )
