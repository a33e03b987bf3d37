"""Tindrel.exe under Wine, started in the folder that holds the programs (as the installer's
shortcut and the zip's README have it): the gateway it starts serves a per-user data folder,
never the programs. A peer on the network tries to overwrite and delete the programs, and
creates a file."""

import shutil
import socket
import tempfile
import time

import pytest

from tray_harness import MINGW_BUILD, Desktop, require, wait_for
from wine_front import QUORVEL, TINDREL, WineFront

# tray_harness puts tests/ on the path.
from harness.namespaces import in_netns  # noqa: E402
from harness.peers import Client  # noqa: E402

CLIENT = MINGW_BUILD / "tools" / "quorvel-client.exe"
GATEWAY_ADDRESS = ("10.213.7.1", 52554)  # the tray namespace's own veth address


@pytest.fixture(scope="module")
def front():
    with tempfile.TemporaryDirectory(prefix="zv-tray-") as workdir:
        desktop = Desktop(workdir, tray_host=True)
        try:
            yield WineFront(desktop, desktop.workdir)
        finally:
            desktop.close()


def user_folder(prefix):
    users = [u for u in (prefix / "drive_c" / "users").iterdir() if u.name != "Public"]
    assert len(users) == 1, users
    return users[0]


def remote_peer(desktop):
    """A TCP client from the namespace's veth address: not loopback, so the gateway
    treats it as a peer on another machine."""
    def connect():
        with in_netns(desktop.ns.name):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(2)
        try:
            sock.connect(GATEWAY_ADDRESS)
        except OSError:
            sock.close()
            time.sleep(0.2)
            return None
        return sock
    return Client(wait_for("the gateway to listen", connect, 60, 0))


def test_the_gateway_serves_a_data_folder_of_the_user_not_the_programs(front, tmp_path):
    require(CLIENT)
    # An all-users install: the programs in Program Files. The prefix is shared by the
    # tray tests; while the session holds it, its data folder is this test's.
    programs = front.prefix / "drive_c" / "Program Files" / "Zelvanor"
    data = user_folder(front.prefix) / "AppData" / "Local" / "Zelvanor" / "files"
    with front.session(tmp_path) as session:
        shutil.rmtree(data.parent, ignore_errors=True)  # the first start makes it
        shutil.rmtree(programs, ignore_errors=True)
        programs.mkdir(parents=True)
        try:
            for program in (TINDREL, QUORVEL, CLIENT):
                shutil.copy2(program, programs / program.name)
            (programs / "README.txt").write_bytes(b"Zelvanor for Windows\r\n")
            installed = {p.name: p.read_bytes() for p in programs.iterdir()}

            tray = session.start(programs, programs / "Tindrel.exe")
            tray.gateway()
            peer = remote_peer(front.desktop)
            peer.send(194, b'x "a" "b" quorvel-client.exe 0 0 1 0 4 EVIL')
            assert peer.recv_frame(10) == b'\x00\x1a\x03\xe7' b'x 194 "Cannnot open file."'
            for name in (b"README.txt", b"Tindrel.exe"):
                peer.send(197, b"x " + name)
                assert peer.recv_frame(10) == b'\x00\x17\x03\xe7' b'x 197 "File not exist."'
            peer.send(191, b"x a b 0")
            assert peer.recv_frame(10) == b'\x00\x16\x00\xc1' b'x "a" "b" 1 0 0 0 1024'
            peer.close()

            assert sorted(p.name for p in data.iterdir()) == ["1"]
            assert {p.name: p.read_bytes() for p in programs.iterdir()} == installed
            assert tray.proc.poll() is None
        finally:
            shutil.rmtree(programs, ignore_errors=True)
