"""quorvel-client device against the real gateway: a device that finds the gateway by its
announcement across the veth, registers, comes back after a restart and after the
gateway's address moved, answers a device search, echoes frames, runs as twenty devices
and fetches a file a tool hands it; and what it does with datagrams that are no
announcement and with a gateway that answers nothing.

The device runs in the device namespace (or beside the gateway, over loopback); its
events are lines on standard output that start with its current name."""

import os
import re
import signal
import socket
import subprocess
import time

import pytest

import harness
from harness import DEV1, DEVICE, GATEWAY, GW1, GW2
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

    # From one remote address, 16 connections are its share; the rest are told why.
    remote = devices("--gateway", GW1, "--count", "18", "--timeout", "2")
    for _ in range(16):
        remote.registered()
    err = remote.wait_stderr(lambda e: e.count(b"at most 16 connections from one address") >= 2,
                             10)
    assert re.search(rb"device 1[78]: the gateway at 10\.1\.2\.3:52554 closed the connection "
                     rb"unanswered: it admits at most 16 connections from one address, and 16 "
                     rb"devices of this process are connected from 10\.1\.2\.9", err), err
    assert len(listed(topo, client_program(launcher))) == 16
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
    tool.send(202, name.encode() + b" ../../etc/passwd pw x")
    d.wait_stderr(lambda e: b"the gateway sent nothing of '../../etc/passwd' within 2 s: it is "
                            b"missing or refused" in e, 10)
    assert sorted(p.name for p in folder.iterdir()) == ["new image.bin"]
    assert d.stop()[0] == 130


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
