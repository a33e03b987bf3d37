"""quorvel-client device against the real gateway: a device that finds the gateway by its
announcement across the veth, registers, comes back after a restart and after the
gateway's address moved, answers a device search, echoes frames, runs as twenty devices
and fetches a file a tool hands it; and what it does with datagrams that are no
announcement and with a gateway that answers nothing.

The device runs in the device namespace (or beside the gateway, over loopback); its
events are lines on standard output that start with its current name."""

import os
import re
import select
import signal
import socket
import stat
import subprocess
import threading
import time

import pytest

import harness
from harness import DEV1, DEVICE, GATEWAY, GW1, GW2
from harness.frames import ConnectionClosed, FrameTimeout
from harness.peers import Client
from test_client import client_program, read_line

NAME = rb"(\d+\.\d+\.\d+\.\d+:\d+)"
HW = rb"02:[0-9a-f]{2}:[0-9a-f]{2}:[0-9a-f]{2}:00:01"


class Device:
    """One `quorvel-client device` process in a namespace; its stdout read line by line."""

    def __init__(self, topo, program, side, *args, ignore_sigint=False):
        def ignore():  # as a background job of a shell starts it
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", topo.ns(side), str(program), "device", *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            preexec_fn=ignore if ignore_sigint else None)
        self.lines = []

    def expect(self, pattern, timeout=5.0):
        """The next stdout line that matches `pattern` (earlier lines are kept in lines)."""
        deadline = time.monotonic() + timeout
        while True:
            line = read_line(self.proc.stdout, max(0.0, deadline - time.monotonic()))
            assert line, f"no line like {pattern!r}; before: {self.lines}; stderr: " \
                         f"{self.stderr_now()!r}"
            self.lines.append(line)
            m = re.fullmatch(pattern + rb"\n", line)
            if m:
                return m

    def stderr_now(self):
        os.set_blocking(self.proc.stderr.fileno(), False)
        try:
            return self.proc.stderr.read() or b""
        finally:
            os.set_blocking(self.proc.stderr.fileno(), True)

    def wait_stderr(self, done, timeout, err=b""):
        """err and what the process wrote on stderr since, once done(them) holds."""
        got = bytearray(err)

        def check():
            got.extend(self.stderr_now())
            return done(bytes(got))

        try:
            harness.wait_until("stderr", check, timeout, 0.1)
        except harness.HarnessError:
            raise AssertionError(bytes(got)) from None
        return bytes(got)

    def registered(self, timeout=5.0):
        """(name, hwaddr, address text) of the next registration."""
        m = self.expect(NAME + rb" registered (\S+) (\S+)", timeout)
        return tuple(g.decode() for g in m.groups())

    def stop(self, sig=signal.SIGINT):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        status = self.proc.wait(10)
        err = self.stderr_now()
        assert b"Sanitizer" not in err and b"runtime error" not in err, err
        return status, err


@pytest.fixture
def devices(topo, launcher):
    program = client_program(launcher)
    started = []

    def start(*args, side=DEVICE, ignore_sigint=False):
        d = Device(topo, program, side, *args, ignore_sigint=ignore_sigint)
        started.append(d)
        return d

    yield start
    for d in started:
        if d.proc.poll() is None:
            d.proc.kill()
        d.proc.wait(5)
        d.proc.stdout.close()
        d.proc.stderr.close()


def observer(topo, side=GATEWAY, host="127.0.0.1"):
    """A role-3 peer with its notices: (client, {device name: match flag})."""
    c = topo.tcp_client(side=side, host=host)
    c.send(25, b"3")
    answer = c.recv_frame()
    assert answer[2:4] == b"\x00\x18", answer
    return c


def next_notice(c, timeout=15.0):
    """The next 26 (name, flag) or 174 (name, None) an observer receives."""
    f = c.recv_frame(timeout=timeout)
    code, text = int.from_bytes(f[2:4], "big"), f[4:].decode()
    if code == 26:
        name, flag = text.split(" ")
        return name, flag
    assert code == 174, f
    return text, None


def listed(topo, client_prog):
    """The devices the gateway lists now, by name."""
    r = subprocess.run(["ip", "netns", "exec", topo.ns(GATEWAY), str(client_prog), "devices",
                        "--once", "--json"], capture_output=True, timeout=20)
    assert r.returncode == 0, r.stderr
    import json
    return [d["name"] for d in json.loads(r.stdout)]


@pytest.mark.slow
def test_discovery_restart_and_a_moved_address(topo, start_gateway, devices, launcher):
    gw = start_gateway()
    # The second link's address goes, so that one address is announced and followed.
    topo.del_address(GATEWAY, GW2, link=2)
    d = devices()
    name, hwaddr, address = d.registered(timeout=25)
    assert re.fullmatch(HW.decode(), hwaddr), hwaddr
    assert name.startswith(f"{DEV1}:") and address == DEV1
    watch = observer(topo)
    assert next_notice(watch) == (name, "0")

    # The gateway restarts: the device registers again with the same hardware address.
    gw.expect_exit = True
    gw.stop()
    gw = start_gateway()
    again, hw_again, _ = d.registered(timeout=10)
    assert hw_again == hwaddr
    assert listed(topo, client_program(launcher)) == [again]

    # The gateway's address moves on the link: the connection to the old one carries
    # nothing, and the next announcement tells where it went.
    watch = observer(topo)
    assert next_notice(watch) == (again, "0")
    topo.del_address(GATEWAY, GW1)
    topo.add_address(GATEWAY, "10.1.2.4", metric=10)
    moved, hw_moved, _ = d.registered(timeout=40)
    assert hw_moved == hwaddr and moved != again
    notices = [next_notice(watch) for _ in range(2)]
    assert (moved, "0") in notices and (again, None) in notices, notices
    status, err = d.stop(signal.SIGTERM)
    assert status == 143, err
    assert b"following the gateway's announcement to 10.1.2.4" in err, err


def test_a_search_is_answered_with_a_fresh_registration(topo, gateway, devices, launcher):
    d = devices("--gateway", GW1)
    first, hwaddr, address = d.registered()
    assert address == DEV1
    search = subprocess.Popen(
        ["ip", "netns", "exec", topo.ns(GATEWAY), str(client_program(launcher)), "search",
         DEV1, "--wait", "4"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        d.expect(re.escape(first.encode()) + rb" searched " + re.escape(DEV1.encode()))
        answered, hw_answer, text = d.registered()
        assert (hw_answer, text) == (hwaddr, DEV1) and answered != first
        out, err = search.communicate(timeout=20)
    finally:
        if search.poll() is None:
            search.kill()
            search.wait(5)
    assert (search.returncode, out) == (0, answered.encode() + b"\n"), err
    # The answer replaced the older connection (same hardware address).
    assert listed(topo, client_program(launcher)) == [answered]
    assert d.stop()[0] == 130


def test_echo_and_frames_as_they_come(topo, gateway, devices):
    d = devices("--gateway", GW1, "--echo", "--hwaddr", "02:00:00:00:32:01",
                "--address", "device-7", ignore_sigint=True)
    name, hwaddr, address = d.registered()
    assert (hwaddr, address) == ("02:00:00:00:32:01", "device-7")
    tool = topo.tcp_client(side=GATEWAY, host="127.0.0.1")
    tool.send(25, b"0")
    tool.recv_frame()
    body = name.encode() + b' "quoted  text"\t\x00\x01\xff\r\n'
    tool.send(300, body)
    assert tool.recv_frame() == len(body).to_bytes(2, "big") + b"\x01\x2c" + body
    d.expect(re.escape(name.encode()) + rb" frame 300 " + re.escape(tool.name.encode()) +
             rb' "quoted  text"\\t\\x00\\x01\\xff\\r\\n')
    tool.send(4000, name.encode())
    assert tool.recv_frame() == len(name).to_bytes(2, "big") + b"\x0f\xa0" + name.encode()
    assert d.stop()[0] == 130


def test_twenty_devices_and_the_share_of_one_address(topo, gateway, devices, launcher):
    # Over loopback the gateway takes them all from its own user. Under Wine a Linux
    # program is never the Windows gateway's own user: loopback then has the share of 16
    # that every other address has, and the observer that lists them needs one of them.
    count = 15 if isinstance(launcher, harness.WineLauncher) else 20
    many = devices("--gateway", "127.0.0.1", "--count", str(count), "--hwaddr",
                   "02:00:00:00:20:00", side=GATEWAY)
    names = [many.registered()[0] for _ in range(count)]
    hws = {ln.split(b" ")[2] for ln in many.lines}
    assert len(set(names)) == count and len(hws) == count
    assert sorted(listed(topo, client_program(launcher))) == sorted(names)
    assert many.stop()[0] == 130

    # From one remote address, 16 connections are its share: 15 devices connect, so that
    # each has the 16th place to answer a search with; the rest say why they wait.
    remote = devices("--gateway", GW1, "--count", "18", "--timeout", "2")
    names = [remote.registered()[0] for _ in range(15)]
    err = remote.wait_stderr(lambda e: e.count(b"waits: at most 15 devices") == 3, 10)
    for i in (16, 17, 18):
        assert (b"device %d: waits: at most 15 devices of this process connect from one address "
                b"other than loopback, so that each can answer a search within the gateway's "
                b"share of 16" % i) in err, err
    watch = topo.tcp_client(side=GATEWAY, host="127.0.0.1")
    watch.send(25, b"3")
    watch.recv_frames(16)
    subprocess.run(["ip", "netns", "exec", topo.ns(GATEWAY), str(client_program(launcher)),
                    "search", DEV1], check=True, timeout=20)
    answers = set()
    while len(answers) < 15:
        f = watch.recv_frame(10)
        if f[2:4] == b"\x00\x1a" and f.endswith(b" 1"):
            answers.add(f[4:-2])
    assert remote.stop()[0] == 130


def test_a_file_handed_over_with_202_is_fetched(topo, gateway, devices, tmp_path):
    image = os.urandom(2500)
    (gateway.workdir / "firmware.bin").write_bytes(image)
    folder = tmp_path / "fetched"
    d = devices("--gateway", GW1, "--files", str(folder), "--timeout", "2")
    name, _, _ = d.registered()
    tool = topo.tcp_client(side=GATEWAY, host="127.0.0.1")
    tool.send(25, b"0")
    tool.recv_frame()
    tool.send(202, name.encode() + b' firmware.bin "new image.bin" v2')
    d.expect(re.escape(name.encode()) + rb' frame 202 ' + re.escape(tool.name.encode()) +
             rb' "firmware.bin" "new image.bin" v2')
    d.expect(re.escape(name.encode()) + rb" fetched firmware\.bin " +
             re.escape(str(folder / "new image.bin").encode()) + rb" 2500")
    assert (folder / "new image.bin").read_bytes() == image
    assert not (folder / "new image.bin.part").exists()
    # The tool got the 193 of its 202, then one report per chunk the device read; the
    # last one carries the end flag. The gateway file stays for the tool.
    frames = tool.recv_frames(4)
    assert frames[0][2:4] == b"\x00\xc1"
    reports = [f[4:] for f in frames[1:]]
    prefix = name.encode() + b' "firmware.bin" "new image.bin" 0 0 '
    assert reports == [prefix + b"0 0 1024 1", prefix + b"0 1024 1024 1",
                       prefix + b"1 2048 452 1"], reports
    assert (gateway.workdir / "firmware.bin").read_bytes() == image

    # A file the gateway will not read: said, nothing left behind, the device goes on.
    tool.send(202, name.encode() + b" missing.bin pw x")
    d.wait_stderr(lambda e: b"the gateway sent nothing of 'missing.bin' within 2 s: it is "
                            b"missing or refused" in e, 10)
    assert sorted(p.name for p in folder.iterdir()) == ["new image.bin"]
    assert d.stop()[0] == 130


# 202s a hostile peer sends to a device, as (FILE, NAME) words: each is refused by the
# device itself, before it asks the gateway for a byte.
HOSTILE_202 = [
    (b"SECRET", b"loot"),                  # an absolute path (of a file of the user's)
    (b"../secret", b"loot"),               # out of the gateway's folder
    (b"sub/firmware.bin", b"loot"),        # a path below it
    (b".profile", b"loot"),                # a dot name
    (b"..", b"loot"),
    (b"firmware.bin", b".bashrc"),         # kept over a dot file
    (b"firmware.bin", b"../escaped"),      # kept outside the folder
    (b"firmware.bin", b"sub\\x"),
    (b"firmware.bin", b"\x1b]2;owned\x07"),  # control bytes in the kept name
    (b"firm\x1b[2Jware.bin", b"loot"),    # and in the file word
    (b"firmware.bin", b"\xc2\x9bx"),       # a C1 control in UTF-8
    (b"firmware.bin", b"x" * 256),         # longer than a file name may be
]


def test_a_202_is_fetched_only_by_plain_names_and_never_over_a_file(topo, gateway, devices,
                                                                     launcher, tmp_path):
    secret = tmp_path / "secret"
    secret.write_bytes(b"the user's key")
    os.chmod(secret, 0o600)
    (gateway.workdir / "firmware.bin").write_bytes(b"image")
    folder = tmp_path / "fetched"
    folder.mkdir()
    (folder / ".bashrc").write_bytes(b"mine")
    (folder / "image.bin").write_bytes(b"older")
    # Loopback, the gateway's own user: the peer the gateway used to trust most.
    d = devices("--gateway", "127.0.0.1", "--files", str(folder), "--timeout", "2", side=GATEWAY)
    name, _, _ = d.registered()
    tool = topo.tcp_client(side=GATEWAY, host="127.0.0.1")
    tool.send(25, b"0")
    tool.recv_frame()
    err = b""
    for n, (file, keep) in enumerate(HOSTILE_202, 1):
        file = file.replace(b"SECRET", str(secret).encode())
        tool.send(202, name.encode() + b' "' + file + b'" "' + keep + b'" x')
        err = d.wait_stderr(lambda e: e.count(b"device: refused ") == n, 5, err)
    # One line each, and nothing in it that a terminal would act on.
    assert len(err.splitlines()) == len(HOSTILE_202), err
    assert not re.search(rb"[\x00-\x09\x0b-\x1f\x7f]|\xc2[\x80-\x9f]", err), err

    # Then a plain one, whose name is taken: kept beside the older file, for the user alone.
    tool.send(202, name.encode() + b' firmware.bin image.bin v2')
    kept = folder / "image-1.bin"
    d.expect(re.escape(name.encode()) + rb" fetched firmware\.bin " +
             re.escape(str(kept).encode()) + rb" 5")
    err = d.wait_stderr(lambda e: b"'image.bin' is taken: 'firmware.bin' is kept as "
                                  b"'image-1.bin'" in e, 5, err)
    assert kept.read_bytes() == b"image" and (folder / "image.bin").read_bytes() == b"older"
    assert private(kept, launcher)
    assert (folder / ".bashrc").read_bytes() == b"mine"
    assert sorted(p.name for p in folder.iterdir()) == [".bashrc", "image-1.bin", "image.bin"]
    assert not (tmp_path / "escaped").exists()
    # The tool heard of its 202s (one 193 each) and of the plain file's one chunk: no report
    # ever told it about a file the device refused.
    frames = tool.recv_frames(len(HOSTILE_202) + 2)
    assert [f[2:4] for f in frames] == [b"\x00\xc1"] * (len(HOSTILE_202) + 1) + [b"\x00\xc7"]
    assert frames[-1][4:] == name.encode() + b' "firmware.bin" "image.bin" 0 0 1 0 5 1', frames[-1]
    assert tool.drain() == b""
    assert d.stop()[0] == 130


def test_a_peer_registered_as_a_device_reaches_only_the_working_directory(topo, gateway,
                                                                           launcher, tmp_path):
    if isinstance(launcher, harness.WineLauncher):
        pytest.skip("under Wine a Linux client is confined whatever its role")
    secret = tmp_path / "secret"
    secret.write_bytes(b"secret")
    (gateway.workdir / "inside").write_bytes(b"in")
    # The same loopback client of the gateway's own user, once as an observer, once as a
    # device: only the device is held to plain names in the working directory.
    for role, reaches in [(b"3", True), (b"2 0 02:00:00:00:51:01 127.0.0.1", False)]:
        c = topo.tcp_client(GATEWAY, "127.0.0.1")
        c.send(25, role)
        c.recv_frame()
        c.send(193, b'x "a" "b" ' + str(secret).encode() + b" 0 0 0 1024")
        if reaches:
            assert c.recv_frame()[-6:] == b"secret"
        else:
            # 193 answers nothing for a file it will not read; a frame to itself shows
            # that everything before it arrived.
            c.send(65535, c.name.encode() + b" barrier")
            assert c.recv_frame() == hdr(65535, c.name.encode() + b" barrier")
        c.send(193, b'x "a" "b" inside 0 0 0 1024')
        assert c.recv_frame() == hdr(194, b'x "a" "b" inside 0 0 1 0 2 in')
        c.send(197, b"x " + str(secret).encode())
        answer = c.recv_frame()
        assert (answer[2:4] == b"\x00\xc6") == reaches, answer
        if reaches:
            secret.write_bytes(b"secret")
    assert secret.read_bytes() == b"secret"


def private(path, launcher):
    """Whether only the owner may read the file; under Wine the folder's rights decide."""
    return (isinstance(launcher, harness.WineLauncher) or
            stat.S_IMODE(path.stat().st_mode) == 0o600)


def hdr(code, text):
    return len(text).to_bytes(2, "big") + code.to_bytes(2, "big") + text


class FakeGateway:
    """A hostile gateway: it listens on GW1:52554 in the gateway namespace, answers a
    registration with the name it likes and then sends what the test tells it."""

    def __init__(self, topo):
        self.listener = topo.socket(GATEWAY)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((GW1, 52554))
        self.listener.listen(16)
        self.conns = []

    def accept(self, name, timeout=10.0):
        ready, _, _ = select.select([self.listener], [], [], timeout)
        assert ready, "the device did not connect"
        sock, _ = self.listener.accept()
        conn = Client(sock)
        self.conns.append(conn)
        f = conn.recv_frame(timeout=5)
        assert f[2:4] == b"\x00\x19", f
        conn.registration = f[4:]
        conn.send(24, name)
        return conn

    def pending(self):
        """Whether a connection waits to be accepted."""
        return bool(select.select([self.listener], [], [], 0)[0])

    def close(self):
        for c in self.conns:
            c.sock.close()
        self.listener.close()


@pytest.fixture
def fake_gateway(topo):
    fake = FakeGateway(topo)
    yield fake
    fake.close()


def serve_chunks(conn, stop, chunk, served):
    """Answers every chunk request (193) with chunk(offset) -> (end, bytes) until stop."""
    while not stop.is_set():
        try:
            f = conn.recv_frame(timeout=0.2)
        except FrameTimeout:
            continue
        except ConnectionClosed:
            return
        if f[2:4] != b"\x00\xc1":
            continue
        prefix, offset, _ = f[4:].rsplit(b" ", 2)
        end, data = chunk(int(offset))
        conn.send(194, prefix + b" %d %s %d " % (end, offset, len(data)) + data)
        served.append(int(offset))


def test_a_fetch_stops_at_max_size_from_a_gateway_that_never_ends(topo, fake_gateway, devices,
                                                                 launcher, tmp_path):
    folder = tmp_path / "fetched"
    d = devices("--gateway", GW1, "--files", str(folder), "--max-size", "64K")
    conn = fake_gateway.accept(b"10.1.2.9:4000")
    d.registered()
    conn.send(202, b'10.1.2.3:41000 "fw.bin" "image.bin" v2')
    stop, served = threading.Event(), []
    server = threading.Thread(target=serve_chunks,
                              args=(conn, stop, lambda offset: (0, b"x" * 1024), served))
    server.start()
    try:
        err = d.wait_stderr(lambda e: b"stopped fetching 'fw.bin': it is larger than --max-size "
                                      b"(65536 bytes); nothing is kept" in e, 20)
    finally:
        stop.set()
        server.join(5)
    assert max(served) == 65536, served[-3:]
    assert list(folder.iterdir()) == []

    # The device goes on: the next file is fetched, and kept for its user alone.
    conn.send(202, b'10.1.2.3:41000 "small.bin" "small.bin" v2')
    request = conn.recv_frame(5)
    assert request[4:] == b'10.1.2.3:41000 "small.bin" "small.bin" small.bin 0 0 0 1024', request
    conn.send(194, b'10.1.2.3:41000 "small.bin" "small.bin" small.bin 0 0 1 0 5 hello')
    d.expect(rb"10\.1\.2\.9:4000 fetched small\.bin " +
             re.escape(str(folder / "small.bin").encode()) + rb" 5")
    assert private(folder / "small.bin", launcher)
    assert d.stop()[0] == 130, err


def test_the_name_a_hostile_gateway_gives_is_printed_escaped(topo, fake_gateway, devices):
    """A registration answer that is no peer name (control bytes, C1 controls raw and in
    UTF-8) is no answer: the device registers nowhere, says why, and no byte of it reaches
    the terminal raw."""
    d = devices("--gateway", GW1, "--timeout", "1")
    fake_gateway.accept(b"\x1b]0;owned\x07\xc2\x9b2J\x9b:1")
    err = d.wait_stderr(lambda e: b"trying again" in e, 15)
    assert not re.search(rb"[\x00-\x09\x0b-\x1f\x7f-\x9f]", err), err
    assert d.stop()[0] == 130
    out = d.proc.stdout.read()
    assert b" registered " not in out and not re.search(rb"[\x00-\x09\x0b-\x1f\x7f-\x9f]", out), out


def test_a_search_waits_for_the_fetch_and_202s_wait_in_line(topo, fake_gateway, devices,
                                                            tmp_path):
    folder = tmp_path / "fetched"
    d = devices("--gateway", GW1, "--files", str(folder), "--timeout", "20")
    conn = fake_gateway.accept(b"10.1.2.9:4000")
    d.registered()
    conn.send(202, b'10.1.2.3:41000 "f0.bin" "f0.bin" v2')
    assert conn.recv_frame(5)[2:4] == b"\x00\xc1"
    # While f0 is fetched, four more wait in line and the sixth is refused.
    for i in range(1, 6):
        conn.send(202, b'10.1.2.3:41000 "f%d.bin" "f%d.bin" v2' % (i, i))
    err = d.wait_stderr(lambda e: b"passed over 10.1.2.3:41000's file 'f5.bin': 'f0.bin' is being "
                                  b"fetched and 4 more wait in line" in e, 5)
    # A search during the fetch: noted, answered once the fetch is done.
    sender = topo.udp_socket(GATEWAY, bind=(GW1, 12390))
    sender.send_to(b"\x00\x08\x00\x17" b"10.1.2.3", (DEV1, 12390))
    d.expect(rb"10\.1\.2\.9:4000 searched 10\.1\.2\.9")
    err = d.wait_stderr(lambda e: b"answers the search for 10.1.2.9 once the fetch of 'f0.bin' "
                                  b"ends" in e, 5, err)
    assert not fake_gateway.pending()
    conn.send(194, b'10.1.2.3:41000 "f0.bin" "f0.bin" f0.bin 0 0 1 0 2 f0')
    d.expect(rb"10\.1\.2\.9:4000 fetched f0\.bin \S+ 2")
    answer = fake_gateway.accept(b"10.1.2.9:4001")
    assert answer.registration.endswith(b" 10.1.2.9"), answer.registration
    assert d.registered()[0] == "10.1.2.9:4001"
    # The files in line follow, over the new connection, in the order they came.
    for i in range(1, 5):
        request = answer.recv_frame(5)
        assert request[2:4] == b"\x00\xc1", request
        word = b"f%d.bin" % i
        prefix = b'10.1.2.3:41000 "' + word + b'" "' + word + b'" ' + word + b" 0 0"
        assert request[4:] == prefix + b" 0 1024", request
        answer.send(194, prefix + b" 1 0 1 %d" % i)
        d.expect(rb"10\.1\.2\.9:4001 fetched " + re.escape(word) + rb" \S+ 1")
    assert sorted(p.name for p in folder.iterdir()) == [f"f{i}.bin" for i in range(5)]
    assert d.stop()[0] == 130


def test_searches_are_answered_at_most_once_in_five_seconds(topo, gateway, devices):
    # Two more addresses of the device: datagrams to them reach its wildcard socket in the
    # order they were sent, so that no two in a row search for the same address.
    topo.add_address(DEVICE, "10.1.2.10")
    topo.add_address(DEVICE, "10.1.2.11")
    d = devices("--gateway", GW1, "--count", "2", "--hwaddr", "02:00:00:00:40:00")
    names = [d.registered()[0] for _ in range(2)]
    watch = observer(topo)
    assert sorted(next_notice(watch)[0] for _ in range(2)) == sorted(names)
    sender = topo.udp_socket(GATEWAY, bind=(GW1, 12390))
    for i in range(40):
        sender.send_to(b"\x00\x08\x00\x17" b"10.1.2.3", ("10.1.2.11" if i % 2 else "10.1.2.10", 12390))
    # Each device answers the first; of the rest, those for the address it answered with
    # need no answer, and the 20 for the other one are dropped.
    err = d.wait_stderr(lambda e: len(re.findall(rb"device [12]: dropped 20 searches: a device "
                                                 rb"answers at most one search every 5 s", e)) == 2,
                        15)
    # Each device answered once: one registration each, and the departure of the older one.
    watch.send(65535, watch.name.encode() + b" barrier")
    notices = []
    while True:
        f = watch.recv_frame(5)
        if f[2:4] == b"\xff\xff":
            break
        notices.append(f)
    assert sum(f[2:4] == b"\x00\x1a" for f in notices) == 2, notices
    assert sum(f[2:4] == b"\x00\xae" for f in notices) == 2, notices
    assert len([ln for ln in d.lines if b" searched " in ln]) <= 2
    assert d.stop()[0] == 130, err


def test_datagrams_that_are_no_announcement_and_a_gateway_that_answers_nothing(topo, devices):
    d = devices("--timeout", "1")
    assert read_line(d.proc.stderr) == (b"quorvel-client: device: listening for the gateway's "
                                        b"announcements on UDP 12390\n")
    sender = topo.udp_socket(GATEWAY, bind=(GW1, 0))
    junk = [b"", b"\x00\x08\x00", b"\x00\x09\x00\x17" b"10.1.2.3", b"\x00\x08\x00\x18" b"10.1.2.3",
            b"\x00\x0b\x00\x17" b"999.1.2.3.4", b"\x00\x05\x00\x17" b"hello", b"x" * 3000]
    for data in junk:
        sender.send_to(data, (DEV1, 12390))
    err = d.wait_stderr(lambda e: e.count(b"ignored a datagram") >= len(junk), 5)
    for reason in [b"0 bytes, shorter than a frame's 4-byte header",
                   b"the header says 9 bytes of text, but 8 follow",
                   b"a frame with code 24, not 23",
                   b"an announcement whose text '999.1.2.3.4' is no dotted IPv4 address",
                   b"a datagram of more than 2048 bytes"]:
        assert b"ignored a datagram from 10.1.2.3:" in err and reason in err, (reason, err)

    # An announced address where nothing answers: said, and tried again later.
    sender.send_to(b"\x00\x09\x00\x17" b"10.1.2.77", (DEV1, 12390))
    err = d.wait_stderr(lambda e: re.search(rb"cannot connect to 10\.1\.2\.77:52554: ", e), 8, err)

    # A "gateway" that takes the connection and never answers: said once, tried again
    # later and later, and the device sleeps meanwhile.
    mute = topo.socket(GATEWAY)
    mute.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    mute.bind((GW1, 52554))
    mute.listen(16)
    try:
        sender.send_to(b"\x00\x08\x00\x17" b"10.1.2.3", (DEV1, 12390))
        err = d.wait_stderr(lambda e: b"no answer from the gateway at 10.1.2.3:52554 within 1 s"
                            in e, 5, err)
        before = switches(d.proc.pid)
        time.sleep(3)
        assert switches(d.proc.pid) - before < 60
        assert d.proc.poll() is None
    finally:
        mute.close()
    status, rest = d.stop(signal.SIGTERM)
    assert status == 143, rest
    err += rest
    assert err.count(b"no answer from the gateway") == 1, err
    assert b"following the gateway's announcement to 10.1.2.3" in err, err


def switches(pid):
    """Context switches of a process and its threads: a sleeping loop adds a few a second."""
    total = 0
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
            total += int(line.split()[1])
    return total
