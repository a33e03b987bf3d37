"""The local status channel and what it tells: the counters after a known workload, who may
open the channel and what it answers, where it is and what happens to an old or a
foreign socket file, and the service manager's notifications."""

import contextlib
import json
import os
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import harness
from harness import DEV1, DEVICE, GATEWAY, GW1, frame, split_frames

OTHER_UID = 1501


@pytest.fixture(autouse=True)
def _linux_only(launcher):
    if isinstance(launcher, harness.WineLauncher):
        # The Windows channel is a loopback port read by quorvel-client.exe
        # (test_client_status.py); these read a Unix socket and the service manager's.
        pytest.skip("Linux's status socket and service manager")


def project_version() -> str:
    text = (harness.REPO_ROOT / "CMakeLists.txt").read_text()
    return text.split("project(Zelvanor VERSION ", 1)[1].split()[0]


def read_channel(path, send: bytes = b"", timeout: float = 3.0) -> bytes:
    """Everything the channel at `path` writes until it closes."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    try:
        s.connect(str(path))
        if send:
            s.sendall(send)
        data = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            chunk = s.recv(65536)
            if not chunk:
                return data
            data += chunk
        raise AssertionError(f"the channel did not close; got {data[:200]!r}")
    finally:
        s.close()


def wait_channel(path, timeout: float = 5.0) -> None:
    """The gateway makes its channel once it listens on its port, just after the harness
    sees it listening: wait until the socket at `path` takes a connection. (The reader this
    makes gets a snapshot and is closed; a stale socket refuses, so this waits for the
    gateway's own.)"""
    def accepts() -> bool:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(str(path))
            return True
        except (FileNotFoundError, ConnectionRefusedError):
            return False
        finally:
            s.close()

    harness.wait_until("the status channel", accepts, timeout, 0.02)


def snapshot(gw) -> dict:
    doc = json.loads(read_channel(gw.status_path))
    assert doc["version"] == 1
    return doc


def wait_snapshot(gw, check, timeout: float = 5.0) -> dict:
    """The first snapshot for which check(doc) holds, or the last one at the time-out."""
    last = {}

    def holds() -> bool:
        last["doc"] = snapshot(gw)
        return check(last["doc"])

    with contextlib.suppress(harness.HarnessError):
        harness.wait_until("a snapshot", holds, timeout, 0.05)
    return last["doc"]


def peer(doc, name) -> dict:
    [found] = [p for p in doc["peers"] if p["name"] == name]
    return found


def name_frame(code, text: bytes) -> bytes:
    return len(text).to_bytes(2, "big") + code.to_bytes(2, "big") + text


# -- the counters


def test_counters_follow_a_known_workload(topo, gateway):
    d = topo.registered((DEV1, 40001), b"2 0 00:1A:2B:3C:4D:5E 10.1.2.9",
                        b"\x00\x0e\x00\x18" b"10.1.2.9:40001")
    o = topo.registered((DEV1, 40002), b"3", b"\x00\x0e\x00\x18" b"10.1.2.9:40002")
    assert o.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:40001 0"
    u = topo.tcp_client(source=(DEV1, 40003))  # never registers

    for i in range(5):
        d.send(300, b"10.1.2.9:40002 hello %d" % i)
    relays = o.recv_frames(5)
    assert relays[4] == b"\x00\x16\x01\x2c" b"10.1.2.9:40001 hello 4"
    d.send(300, b"10.9.9.9:1 nobody")
    d.send(301, b"10.9.9.9:2 nobody")
    d.send(191, b"10.1.2.9:40002 a b 0")
    assert d.recv_frame() == name_frame(193, b'10.1.2.9:40002 "a" "b" 1 0 0 0 1024')
    d.send(194, b'10.1.2.9:40002 "a" "b" 1 0 0 1 0 5 hello')
    assert [f[2:4] for f in d.recv_frames(2)] == [b"\x00\xc7", b"\x00\xc0"]
    d.send(193, b'10.1.2.9:40002 "a" "b" 1 2 0 0 3')
    assert d.recv_frames(2)[0].endswith(b'"a" "b" 1 2 0 0 0 3 hel')
    d.send(197, b"x 1")
    assert d.recv_frame() == name_frame(198, b"x OK")
    d.send(197, b"x ../1")  # a remote peer may not name that
    assert d.recv_frame()[2:4] == b"\x03\xe7"
    d.send(22, b"10.1.2.77")

    doc = wait_snapshot(gateway, lambda doc: doc["totals"]["searches"] == 1)
    assert doc["gateway"]["pid"] == gateway.pid
    assert doc["gateway"]["directory"] == str(gateway.workdir)
    assert doc["gateway"]["version"] == project_version()
    assert doc["gateway"]["uptime_s"] < 60

    dev, obs, other = (peer(doc, f"10.1.2.9:{p}") for p in (40001, 40002, 40003))
    assert (dev["role"], dev["role_number"], dev["hwaddr"], dev["address_text"]) == \
        ("device", 2, "00:1a:2b:3c:4d:5e", "10.1.2.9")
    assert (obs["role"], obs["role_number"], obs["hwaddr"], obs["address_text"]) == \
        ("observer", 3, None, None)
    assert (other["role"], other["role_number"]) == (None, None)
    assert not any(p["trusted"] for p in (dev, obs, other))
    # Frames from the device: the registration, 5 + 2 relays, 4 file commands and their
    # refused twin, the search; to it: the answer, 193, 192+199, 194+199, 198, 999.
    assert (dev["frames_in"], dev["frames_out"]) == (1 + 7 + 5 + 1, 1 + 1 + 2 + 2 + 1 + 1)
    # The observer received exactly what the gateway counted.
    received = b"\x00\x0e\x00\x18" b"10.1.2.9:40002" b"\x00\x10\x00\x1a" b"10.1.2.9:40001 0" \
        + b"".join(relays)
    assert (obs["frames_in"], obs["frames_out"]) == (1, 2 + 5)
    assert (obs["bytes_in"], obs["bytes_out"]) == (len(frame(25, b"3")), len(received))
    assert obs["dropped_frames"] == 0 and obs["queued_bytes"] == 0
    assert other["frames_in"] == other["frames_out"] == other["bytes_in"] == 0

    totals = doc["totals"]
    assert {k: totals[k] for k in (
        "accepted", "refused_share", "refused_reserve", "refused_full", "frames", "relayed",
        "relay_unknown", "notices", "files_created", "files_deleted", "files_refused",
        "file_bytes_read", "file_bytes_written", "reserve_refusals", "searches",
        "searches_held_back")} == {
        "accepted": 3, "refused_share": 0, "refused_reserve": 0, "refused_full": 0,
        "frames": 15, "relayed": 5, "relay_unknown": 2, "notices": 1, "files_created": 1,
        "files_deleted": 1, "files_refused": 1, "file_bytes_read": 3, "file_bytes_written": 5,
        "reserve_refusals": 0, "searches": 1, "searches_held_back": 0}

    # The device leaves: the observer's notice is counted, and the device is gone.
    d.close()
    assert o.recv_frame() == b"\x00\x0e\x00\xae" b"10.1.2.9:40001"
    doc = wait_snapshot(gateway, lambda doc: len(doc["peers"]) == 2)
    assert [p["name"] for p in doc["peers"]] == ["10.1.2.9:40003", "10.1.2.9:40002"] or \
        sorted(p["name"] for p in doc["peers"]) == ["10.1.2.9:40002", "10.1.2.9:40003"]
    assert doc["totals"]["notices"] == 2


def test_a_peer_that_does_not_read_shows_its_drops(topo, gateway):
    sender = topo.registered((DEV1, 40011), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40011")
    slow = topo.tcp_client(source=(DEV1, 40012),
                           options=((socket.SOL_SOCKET, socket.SO_RCVBUF, 4096),))
    slow.send(25, b"0")
    count = 400
    payload = b"10.1.2.9:40012 " + b"x" * 1000
    for i in range(0, count, 50):
        sender.send_raw(b"".join(frame(300, payload) for _ in range(50)))

    doc = wait_snapshot(gateway, lambda doc: doc["totals"]["relayed"] == count)
    s = peer(doc, "10.1.2.9:40012")
    assert doc["totals"]["relayed"] == count
    assert s["frames_out"] == count + 1  # and the registration's answer
    assert s["dropped_frames"] > 0

    # Once it reads, it gets every frame that was not dropped, and no other.
    buf = b""
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        more = slow.drain(0.3)
        buf += more
        if not more and peer(snapshot(gateway), "10.1.2.9:40012")["queued_bytes"] == 0:
            break
    got = split_frames(buf)
    assert sum(len(f) for f in got) == len(buf)
    s = peer(snapshot(gateway), "10.1.2.9:40012")
    assert s["queued_bytes"] == 0
    assert s["dropped_frames"] == count + 1 - len(got)
    assert s["bytes_out"] == len(buf)


def test_refusals_of_each_rule_and_a_reader_with_the_table_full(topo, gateway, launcher):
    # 64 places: the listener, two endpoints and 61 peers. Remote clients leave the last
    # 8 places to loopback; one address holds 16 at most.
    wait = 3 * launcher.slowdown
    extra = ["10.1.2.10", "10.1.2.11", "10.1.2.12", "10.1.2.13"]
    for address in extra:
        topo.add_address(DEVICE, address)
    clients = []

    def remote(address, port):
        c = topo.tcp_client(source=(address, port), timeout=wait)
        c.send(25, b"0")
        assert c.recv_frame(wait)[4:] == f"{address}:{port}".encode()
        clients.append(c)

    def refused(side, host, source):
        c = topo.tcp_client(side, host, source=source, timeout=wait)
        assert c.wait_closed(wait), f"{source} was kept"

    for i in range(16):
        remote(DEV1, 40100 + i)
    refused(DEVICE, GW1, (DEV1, 40198))  # its share, twice
    refused(DEVICE, GW1, (DEV1, 40199))
    for address, n in zip(extra, (16, 16, 5)):
        for i in range(n):
            remote(address, 40200 + i)
    refused(DEVICE, GW1, (extra[3], 40299))  # the loopback reserve
    for i in range(8):
        c = topo.tcp_client(GATEWAY, "127.0.0.1", source=("127.0.0.1", 40300 + i), timeout=wait)
        c.send(25, b"0")
        assert c.recv_frame(wait)[4:] == b"127.0.0.1:%d" % (40300 + i)
        clients.append(c)
    for i in range(3):  # the table is full, three times
        refused(GATEWAY, "127.0.0.1", ("127.0.0.1", 40397 + i))

    doc = snapshot(gateway)
    assert len(doc["peers"]) == 61 and len(doc["endpoints"]) == 2
    # Each rule's refusals under its own name: counts no two of them share.
    assert {k: doc["totals"][k] for k in ("accepted", "refused_share", "refused_reserve",
                                          "refused_full")} == \
        {"accepted": 61, "refused_share": 2, "refused_reserve": 1, "refused_full": 3}
    trusted = [p["name"] for p in doc["peers"] if p["trusted"]]
    assert trusted == ["127.0.0.1:%d" % (40300 + i) for i in range(8)]


@pytest.mark.slow
def test_endpoints_show_their_announcements_rising(topo, gateway):
    rx = topo.udp_socket(DEVICE)
    wait_channel(gateway.status_path)
    first = snapshot(gateway)["endpoints"]
    assert sorted(e["address"] for e in first) == ["10.1.2.3", "172.16.0.9"]
    assert all(e["target"] == "255.255.255.255:12390" and e["broadcast"] for e in first)
    assert rx.recv(timeout=13) is not None
    doc = wait_snapshot(gateway, lambda doc: all(
        e["announcements"] > f["announcements"]
        for e, f in zip(doc["endpoints"], first)), timeout=13)
    for e, f in zip(doc["endpoints"], first):
        assert e["announcements"] > f["announcements"], e
        assert e["port"] > 0 and e["send_failures"] == 0 and e["last_send_error"] is None

    # A device answers on one endpoint: that one counts the datagram and sends to it now.
    e1 = next(e for e in doc["endpoints"] if e["address"] == GW1)
    dev = topo.udp_socket(DEVICE, ("10.1.2.9", 40500))
    dev.send_to(frame(400, b"hi"), (GW1, e1["port"]))
    after = wait_snapshot(gateway, lambda d: any(
        e["address"] == GW1 and e["datagrams_in"] == 1 for e in d["endpoints"]))
    e1 = next(e for e in after["endpoints"] if e["address"] == GW1)
    assert (e1["datagrams_in"], e1["target"], e1["broadcast"]) == (1, "10.1.2.9:40500", False)


# -- the channel


def test_only_the_gateways_user_and_root_may_read(topo, gateway):
    path = gateway.status_path
    wait_channel(path)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    probe = ("import socket,sys\n"
             "s=socket.socket(socket.AF_UNIX)\n"
             "try:\n s.connect(sys.argv[1])\n"
             "except PermissionError:\n print('EACCES'); sys.exit()\n"
             "d=b''\n"
             "while (b:=s.recv(4096)): d+=b\n"
             "sys.stdout.write(d.decode())\n")

    def as_other():
        return subprocess.run(["setpriv", "--reuid", str(OTHER_UID), "--regid", str(OTHER_UID),
                               "--clear-groups", sys.executable, "-c", probe, str(path)],
                              capture_output=True, text=True, timeout=10).stdout

    # The test's own directories on the way: only the channel's directory counts.
    for directory in (gateway.base, gateway.runtime_dir):
        directory.chmod(0o711)
    assert as_other() == "EACCES\n"
    # With the directory and the socket opened to everyone, the gateway itself still
    # refuses the other user.
    path.parent.chmod(0o755)
    path.chmod(0o666)
    assert as_other() == "error: only the gateway's user or root may read the status\n"
    assert snapshot(gateway)["gateway"]["pid"] == gateway.pid

    # Nothing new on the network: the gateway listens on TCP 52554 alone.
    tcp = [port for _a, port, state in harness.processes.proc_sockets(gateway.pid, "tcp")
           if state == "0A"]
    assert tcp == [52554]


def test_unexpected_bytes_get_one_error_line(topo, gateway):
    wait_channel(gateway.status_path)
    os.kill(gateway.pid, signal.SIGSTOP)
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(str(gateway.status_path))
        s.sendall(b"GET / HTTP/1.0\r\n\r\n")
    finally:
        os.kill(gateway.pid, signal.SIGCONT)
    data = b""
    while chunk := s.recv(4096):
        data += chunk
    s.close()
    assert data == b"error: this channel takes no requests; connect and read\n"
    assert snapshot(gateway)["version"] == 1


def test_readers_that_never_read_hold_up_nothing(topo, gateway):
    a = topo.registered((DEV1, 40021), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40021")
    b = topo.registered((DEV1, 40022), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40022")
    idle = []
    for _ in range(8):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(str(gateway.status_path))
        idle.append(s)
    try:
        for i in range(20):
            a.send(300, b"10.1.2.9:40022 %d" % i)
        assert b.recv_frames(20)[-1] == name_frame(300, b"10.1.2.9:40021 19")
        # Every idle reader got a whole document and was closed, or was refused.
        for s in idle:
            s.settimeout(3)
            data = b""
            while chunk := s.recv(65536):
                data += chunk
            assert data.startswith(b"{") and json.loads(data)["version"] == 1 or \
                data == b"error: too many status readers; try again\n"
        assert snapshot(gateway)["totals"]["relayed"] == 20
    finally:
        for s in idle:
            s.close()


# -- where the channel is, and other gateways' files


def make_stale_socket(path: Path) -> None:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(str(path))
    s.close()  # the file stays, and nobody answers on it


@pytest.mark.parametrize("variable", ["XDG_RUNTIME_DIR", "RUNTIME_DIRECTORY"])
def test_the_runtime_directory_holds_the_channel_and_a_stale_socket_is_replaced(
        topo, start_gateway, tmp_path, variable):
    runtime = tmp_path / "run"
    # The service manager makes the runtime directory itself; by hand it is the user's
    # runtime directory, where the gateway makes its own.
    directory = runtime if variable == "RUNTIME_DIRECTORY" else runtime / "zelvanor"
    directory.mkdir(parents=True, mode=0o755)
    make_stale_socket(directory / "status")
    gw = start_gateway(env={variable: str(runtime)})
    path = directory / "status"
    wait_channel(path)
    doc = json.loads(read_channel(path))
    assert doc["gateway"]["pid"] == gw.pid
    assert stat.S_IMODE(directory.stat().st_mode) == 0o700
    # The runtime directory the harness gives every gateway was not used.
    assert not (gw.runtime_dir / "zelvanor" / "status").exists()
    # Never beside or inside the working directory.
    assert not (gw.base / ".zelvanor").exists() and not (gw.workdir / ".zelvanor").exists()


def test_a_second_gateway_leaves_the_first_ones_channel_alone(topo, start_gateway, launcher,
                                                               tmp_path):
    env = {"XDG_RUNTIME_DIR": str(tmp_path)}
    path = tmp_path / "zelvanor" / "status"
    first = start_gateway(env=env)
    wait_channel(path)
    inode = path.stat().st_ino

    # Same namespace: TCP 52554 is taken, the second one ends before it makes a channel.
    second = start_gateway(wait=False, env=env)
    second.expect_exit = True
    assert second.wait_exit(10 * launcher.slowdown) == 1
    # Another namespace, port free: the socket answers, so it is left alone. The third
    # tells the manager it is ready only after it tried to make its channel: by then it
    # has looked at the socket.
    other = harness.Topology.create()
    manager = Manager(tmp_path, False, topo.ns(GATEWAY))
    try:
        third = other.start_gateway(launcher, env={**env, "NOTIFY_SOCKET": manager.name})
        ready = manager.collect(5 * launcher.slowdown,
                                until=lambda got: any(t == "READY=1" for _, t in got))
        assert [t for _, t in ready][:1] == ["READY=1"]
        assert third.running()
        assert path.stat().st_ino == inode
        assert json.loads(read_channel(path))["gateway"]["pid"] == first.pid
    finally:
        manager.close()
        other.destroy()
    assert path.stat().st_ino == inode
    assert json.loads(read_channel(path))["gateway"]["pid"] == first.pid


@pytest.mark.parametrize("place", ["harness", "XDG_RUNTIME_DIR", "RUNTIME_DIRECTORY"])
def test_a_gateway_whose_port_is_taken_leaves_no_channel_behind(topo, start_gateway, launcher,
                                                                 tmp_path, place):
    """The channel is made only once the gateway listens: with TCP 52554 held by another
    program it ends with status 1, and where its channel would have gone nothing is made
    (harness: the runtime directory every test gateway gets)."""
    runtime = tmp_path / "run"
    runtime.mkdir(mode=0o700)
    env = {} if place == "harness" else {place: str(runtime)}
    with harness.in_netns(topo.ns(GATEWAY)):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    with holder:
        holder.bind(("0.0.0.0", 52554))
        holder.listen()
        gw = start_gateway(wait=False, env=env)
        gw.expect_exit = True
        assert gw.wait_exit(10 * launcher.slowdown) == 1, gw.stderr()
    if place != "RUNTIME_DIRECTORY":
        assert not gw.status_path.parent.exists()
    # The service manager makes RUNTIME_DIRECTORY itself: it stays, with nothing in it.
    assert sorted(runtime.iterdir()) == []


# -- the service manager


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)  # SCM_TIMESTAMPNS is the same number


def process_state(pid: int) -> str:
    """The process's state letter in /proc (T: stopped by a signal)."""
    stat_line = Path(f"/proc/{pid}/stat").read_text()
    return stat_line.rsplit(")", 1)[1].split()[0]


class Manager:
    """A service manager's notification socket: a datagram socket at a path or with an
    abstract name; `name` is what goes into NOTIFY_SOCKET."""

    def __init__(self, where: Path, abstract: bool, netns: str):
        # Abstract names belong to a network namespace: the gateway's.
        with harness.in_netns(netns):
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if abstract:
            address = "\0" + f"zv-notify-{os.getpid()}-{time.monotonic_ns()}"
            self.name = "@" + address[1:]
        else:
            address = str(where / "notify")
            self.name = address
        self.sock.bind(address)
        # Each message is timed by the kernel as it arrives, not when the test gets round
        # to reading it: messages that waited in the socket while the test did something
        # else would otherwise look closer together than they were sent.
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.messages = []  # (arrival time in seconds, text)

    def collect(self, seconds: float, until=None) -> list:
        deadline = time.monotonic() + seconds
        got = []
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data, ancillary, _flags, _address = self.sock.recvmsg(4096, 64)
            except socket.timeout:
                break
            stamps = [struct.unpack("qq", payload[:16]) for level, kind, payload in ancillary
                      if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS]
            assert stamps, "no arrival time on the datagram"
            got.append((stamps[0][0] + stamps[0][1] / 1e9, data.decode()))
            if until is not None and until(got):
                break
        self.messages += got
        return got

    def close(self):
        self.sock.close()


@pytest.mark.parametrize("abstract", [False, True], ids=["path", "abstract"])
def test_the_service_manager_hears_ready_status_and_the_watchdog(
        topo, start_gateway, tmp_path, abstract):
    manager = Manager(tmp_path, abstract, topo.ns(GATEWAY))
    try:
        gw = start_gateway(env={"NOTIFY_SOCKET": manager.name, "WATCHDOG_USEC": "1000000"})
        got = manager.collect(5, until=lambda g: any(t == "WATCHDOG=1" for _, t in g[2:]))
        texts = [t for _, t in got]
        # Ready once it listens, with the first status line; then the keep-alive.
        assert texts[0] == "READY=1"
        assert texts[1] == "STATUS=0 devices, 0 observers, 2 endpoints, 0 frames/s"
        assert "WATCHDOG=1" in texts

        # The keep-alive comes again and again, from the loop. (Every half of the
        # watchdog's period: gateway/service_status_test.cpp, on a fake clock.)
        beats = manager.collect(5, until=lambda g: sum(t == "WATCHDOG=1" for _, t in g) >= 3)
        assert sum(t == "WATCHDOG=1" for _, t in beats) >= 3

        # A device registers: the next status line says so.
        d = topo.registered((DEV1, 40031), b"2", b"\x00\x0e\x00\x18" b"10.1.2.9:40031")
        got = manager.collect(8, until=lambda g: any(t.startswith("STATUS=") for _, t in g))
        status = [t for _, t in got if t.startswith("STATUS=")]
        assert status and status[0].startswith("STATUS=1 device, 0 observers, 2 endpoints, ")
        d.close()

        # A loop that stands still sends nothing; once it runs again the keep-alive is back.
        os.kill(gw.pid, signal.SIGSTOP)
        try:
            # Once it has stopped, whatever it sent before is queued already.
            harness.wait_until("the gateway stopped", lambda: process_state(gw.pid) == "T",
                               5, 0.01)
            manager.collect(0.05)
            assert manager.collect(1.5) == []
        finally:
            os.kill(gw.pid, signal.SIGCONT)
        assert any(t == "WATCHDOG=1" for _, t in manager.collect(
            5, until=lambda g: any(t == "WATCHDOG=1" for _, t in g)))

        # Status lines come only when they changed. (How far apart they are is measured
        # on a fake clock, gateway/service_status_test.cpp: under load the sender's timers
        # may run late, which says nothing of the rule.)
        lines = [t for _, t in manager.messages if t.startswith("STATUS=")]
        assert all(a != b for a, b in zip(lines, lines[1:]))
    finally:
        manager.close()



# -- how the channel ends, and a gateway without one


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_the_channel_goes_with_a_gateway_stopped_by_a_signal(topo, start_gateway, launcher,
                                                              signum):
    if isinstance(launcher, harness.WineLauncher):
        pytest.skip("a POSIX signal to the Windows gateway is Wine's business")
    gw = start_gateway()
    path = gw.status_path
    harness.wait_until(f"a status channel at {path}", path.exists, 5)
    gw.expect_exit = True
    os.kill(gw.pid, signum)
    # Ended by the signal, as a service manager expects of a clean stop.
    assert gw.wait_exit(10 * launcher.slowdown) == -signum
    assert not path.exists()


def test_a_gateway_without_its_channel_says_so_and_serves_all_the_same(topo, start_gateway,
                                                                      launcher, tmp_path):
    if isinstance(launcher, harness.WineLauncher):
        pytest.skip("the Windows channel has no directory of its own to take")
    # Another user made the directory first.
    runtime = tmp_path / "run"
    taken = runtime / "zelvanor"
    taken.mkdir(parents=True, mode=0o700)
    os.chown(taken, 1501, 1501)
    manager = Manager(tmp_path, False, topo.ns(GATEWAY))
    try:
        gw = start_gateway(env={"XDG_RUNTIME_DIR": str(runtime), "NOTIFY_SOCKET": manager.name})
        why = (f"no status channel at {taken}/status ({taken} belongs to uid 1501, not to "
               f"this user); running without one")
        harness.wait_until("the gateway's word on its channel",
                           lambda: f"Quorvel: {why}\n".encode() in gw.stderr(), 5)
        got = manager.collect(5, until=lambda g: any(t == f"STATUS={why}" for _, t in g))
        assert f"STATUS={why}" in [t for _, t in got], got
        assert not (taken / "status").exists()
        # It serves its peers all the same.
        topo.registered((DEV1, 40041), b"2", b"\x00\x0e\x00\x18" b"10.1.2.9:40041").close()
    finally:
        manager.close()


def test_a_watchdog_too_short_to_honour_is_refused(topo, start_gateway, launcher, tmp_path):
    if isinstance(launcher, harness.WineLauncher):
        pytest.skip("no service manager speaks to the Windows gateway")
    manager = Manager(tmp_path, False, topo.ns(GATEWAY))
    try:
        gw = start_gateway(env={"NOTIFY_SOCKET": manager.name, "WATCHDOG_USEC": "1000"})
        got = [t for _, t in manager.collect(1.5)]
        assert got[0] == "READY=1" and "WATCHDOG=1" not in got, got
        assert gw.stderr().count(b"\n") == 1
        assert gw.stderr() == (b"Quorvel: the watchdog's period (WATCHDOG_USEC) is 1 ms, under "
                               b"the 200 ms the gateway can honour; it sends no keep-alives\n")
    finally:
        manager.close()


# -- make run's directory


@pytest.mark.parametrize("kind", ["link", "file"])
def test_run_gateway_refuses_a_run_that_is_no_directory_of_its_own(topo, launcher, tmp_path,
                                                                   kind):
    if isinstance(launcher, harness.WineLauncher):
        pytest.skip("make run starts the Linux gateway")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir(mode=0o700)
    run = tmp_path / "run"
    if kind == "link":
        run.symlink_to(elsewhere)
        why = "is a symbolic link; remove it (the gateway's directory must be a directory of its own)"
    else:
        run.write_bytes(b"notes")
        why = "is not a directory; remove it or give another place"
    argv = topo.command(GATEWAY, "env", "-u", "SUDO_UID",
                        str(harness.REPO_ROOT / "scripts" / "run-gateway"),
                        str(launcher.program), str(run))
    # Its own process group: a script that went on to start the gateway is ended whole.
    proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True)
    try:
        out, err = proc.communicate(timeout=10)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(5)
    assert (proc.returncode, out) == (1, b"")
    assert err == f"run-gateway: {run} {why}\n".encode()
    # What the link points at was left as it was.
    assert stat.S_IMODE(elsewhere.stat().st_mode) == 0o700
