"""The relay under load: output gathered per pass and written once per peer, and one read
of up to 64 KiB per busy peer and pass. Peers must see exactly what they saw
when every frame was written on its own: the same bytes, in the same order, each whole."""

import re
import select
import subprocess
import threading
import time

import pytest

from harness import DEV1, DEV2, GW2, WineLauncher, frame, wait_until


def numbered(i: int, size: int) -> bytes:
    """Relay text of `size` bytes after the target's name: a number, then filler."""
    return b"%06d" % i + b"." * (size - 6)


SEND_CALL = re.compile(r"(?:^|\s)(?:sendto|sendmsg|write|writev)\(", re.M)


class SendCounter:
    """strace following the gateway's sends into a file. A frame the peer has relayed to
    itself must show up there before counting starts: strace reports itself attached a
    moment before it traces, and a loaded machine can fit a whole burst into that moment."""

    def __init__(self, gateway, peer, own_name: bytes, tmp_path):
        self.log = tmp_path / "sends.strace"
        self.proc = subprocess.Popen(
            ["strace", "-f", "-e", "trace=sendto,sendmsg,write,writev", "-o", str(self.log),
             "-p", str(gateway.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        def traced() -> bool:
            peer.send(300, own_name + b" warm-up")
            assert peer.recv_frame() == frame(300, b"10.1.2.9:40101 warm-up")
            return self.log.exists() and bool(SEND_CALL.search(self.log.read_text()))

        wait_until("strace seeing the gateway send", traced, 10, 0.05)
        self.start = len(SEND_CALL.findall(self.log.read_text()))

    def stop(self) -> int:
        self.proc.send_signal(subprocess.signal.SIGINT)
        self.proc.wait(timeout=10)
        return len(SEND_CALL.findall(self.log.read_text())) - self.start


def test_a_burst_leaves_in_few_writes_whole_and_in_order(topo, gateway, launcher, tmp_path):
    if isinstance(launcher, WineLauncher) or launcher.name == "wine":
        pytest.skip("the gateway's own system calls are counted with strace")
    a = topo.tcp_client(source=(DEV1, 40101))
    b = topo.tcp_client(source=(DEV2, 40102), host=GW2)
    # 200 frames of 64 bytes in one send: one write per relayed frame would be 200 sends.
    burst = b"".join(frame(300, b"172.16.0.10:40102 " + numbered(i, 42)) for i in range(200))
    assert len(burst) == 200 * 64
    counter = SendCounter(gateway, a, b"10.1.2.9:40101", tmp_path)
    try:
        a.send_raw(burst)
        got = b.recv_exact(200 * 61, timeout=10 * launcher.slowdown)
    finally:
        sends = counter.stop()
    assert got == b"".join(b"\x00\x39\x01\x2c" b"10.1.2.9:40101 " + numbered(i, 42)
                           for i in range(200))
    assert b.drain(0.2) == b""
    # The burst reaches the gateway in a few segments; each pass writes what it gathered
    # for b once.
    # At least one: b received the burst, so a count of none means nothing was counted.
    assert 1 <= sends <= 50, sends


def test_a_flooding_peer_does_not_hold_up_the_others(topo, gateway, launcher):
    a = topo.tcp_client(source=(DEV1, 40111))
    b = topo.tcp_client(source=(DEV2, 40112), host=GW2)
    c = topo.tcp_client(source=(DEV1, 40113))
    d = topo.tcp_client(source=(DEV2, 40114), host=GW2)
    count = 1500
    flood = b"".join(frame(300, b"172.16.0.10:40112 " + numbered(i, 1006)) for i in range(count))
    failures = []

    def send_flood():
        try:
            for at in range(0, len(flood), 64 * 1024):
                a.send_raw(flood[at:at + 64 * 1024], timeout=20 * launcher.slowdown)
        except Exception as e:  # reported by the main thread
            failures.append(e)

    sender = threading.Thread(target=send_flood, daemon=True)
    sender.start()
    # b reads as fast as it can; when it falls behind, the gateway may drop frames for it
    # (whole ones), so what it gets is checked frame by frame, not counted.
    got = bytearray()
    ends = time.monotonic() + 60 * launcher.slowdown

    def read_flood():
        quiet_since = time.monotonic()
        while time.monotonic() < ends:
            ready, _, _ = select.select([b.sock], [], [], 0.1)
            if ready:
                chunk = b.sock.recv(65536)
                if not chunk:
                    failures.append("b's connection ended")
                    return
                got.extend(chunk)
                quiet_since = time.monotonic()
            elif not sender.is_alive() and time.monotonic() - quiet_since > 1.0:
                return

    reader = threading.Thread(target=read_flood, daemon=True)
    reader.start()
    # While a keeps its buffer full pass after pass, c and d keep talking.
    for i in range(20):
        c.send(301, b"172.16.0.10:40114 " + numbered(i, 10))
        assert d.recv_frame(timeout=5 * launcher.slowdown) == (
            b"\x00\x19\x01\x2d" b"10.1.2.9:40113 " + numbered(i, 10))
        d.send(302, b"10.1.2.9:40113 " + numbered(i, 10))
        assert c.recv_frame(timeout=5 * launcher.slowdown) == (
            b"\x00\x1c\x01\x2e" b"172.16.0.10:40114 " + numbered(i, 10))
    sender.join(30 * launcher.slowdown)
    reader.join(70 * launcher.slowdown)
    assert not sender.is_alive() and not reader.is_alive()
    assert not failures, failures

    # Every frame b got is whole, in order, with nothing between frames.
    size, last, at = 1025, -1, 0
    while at < len(got):
        piece = bytes(got[at:at + size])
        assert piece[:19] == b"\x03\xfd\x01\x2c" b"10.1.2.9:40111 ", (at, piece[:40])
        number = int(piece[19:25])
        assert piece == b"\x03\xfd\x01\x2c" b"10.1.2.9:40111 " + numbered(number, 1006), at
        assert number > last, (at, number, last)
        last, at = number, at + size
    assert last >= 0, "b got none of the flood"
    # And the last of the flood, sent once b has caught up, is relayed.
    a.send(300, b"172.16.0.10:40112 " + numbered(count, 1006))
    assert b.recv_frame(timeout=5 * launcher.slowdown) == (
        b"\x03\xfd\x01\x2c" b"10.1.2.9:40111 " + numbered(count, 1006))



WAIT_OR_READ = re.compile(r"^(?:\d+ +)?(ppoll|recvfrom)\((\d+)?", re.M)


def flood_reads(trace: str) -> int:
    """How often the trace shows the flood ("zzz...") read so far."""
    fds = set(re.findall(r"^(?:\d+ +)?recvfrom\((\d+), \"zzz", trace, re.M))
    if len(fds) != 1:
        return 0
    fd = fds.pop()
    return sum(1 for call, got in WAIT_OR_READ.findall(trace) if call == "recvfrom" and got == fd)


def test_a_stalled_peer_that_keeps_sending_is_read_one_share_per_pass(topo, gateway, launcher,
                                                                       tmp_path):
    """s stalls its connection with a frame larger than the input buffer and never reads;
    everything it sends after that is read and thrown away. While it sends as fast as it
    can, b and c keep relaying to each other, and the gateway's system calls show s read at
    most once between two waits, as every other peer: it used to be read until its socket
    was empty, which a fast sender put off for up to 0.8 s while everyone else waited. The
    trace slows the gateway, so here s always outpaces it."""
    if isinstance(launcher, WineLauncher) or launcher.name == "wine":
        pytest.skip("the gateway's own system calls are traced with strace")
    s = topo.tcp_client(source=(DEV1, 40121))
    b = topo.tcp_client(source=(DEV2, 40122), host=GW2)
    c = topo.tcp_client(source=(DEV1, 40123))
    # A header that announces 2048 bytes of payload: 2052 in all, more than a buffer holds.
    s.send_raw(b"\x08\x00\x01\x2c" + b"s" * 2044)

    log = tmp_path / "reads.strace"
    tracer = subprocess.Popen(["strace", "-e", "trace=ppoll,recvfrom", "-o", str(log), "-p",
                               str(gateway.pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    failures = []
    flooding = threading.Event()
    flooding.set()

    def flood():
        piece = b"z" * 65536
        ends = time.monotonic() + 60 * launcher.slowdown
        try:
            while flooding.is_set() and time.monotonic() < ends:
                s.send_raw(piece, timeout=20 * launcher.slowdown)
        except Exception as e:  # reported by the main thread
            failures.append(e)

    sender = None
    try:
        # strace says it has attached a moment before it traces: relay until it shows.
        def traced() -> bool:
            if log.exists() and "recvfrom(" in log.read_text():
                return True
            b.send(301, b"10.1.2.9:40123 warm-up")
            assert c.recv_frame() == b"\x00\x19\x01\x2d" b"172.16.0.10:40122 warm-up"
            return False

        wait_until("strace seeing the gateway read", traced, 10 * launcher.slowdown, 0.05)
        sender = threading.Thread(target=flood, daemon=True)
        sender.start()
        rounds = 0

        def relay_round() -> None:
            nonlocal rounds
            i = rounds % 10
            b.send(301, b"10.1.2.9:40123 " + numbered(i, 10))
            assert c.recv_frame(timeout=10 * launcher.slowdown) == (
                b"\x00\x1c\x01\x2d" b"172.16.0.10:40122 " + numbered(i, 10))
            c.send(302, b"172.16.0.10:40122 " + numbered(i, 10))
            assert b.recv_frame(timeout=10 * launcher.slowdown) == (
                b"\x00\x19\x01\x2e" b"10.1.2.9:40123 " + numbered(i, 10))
            rounds += 1

        # Ten rounds at least, and on until the flood has been read a few times: on a busy
        # machine the flood's sender may get the processor less often than the relays.
        def enough() -> bool:
            relay_round()
            return rounds >= 10 and flood_reads(log.read_text()) >= 3

        wait_until("the flood read a few times beside the relays", enough, 30 * launcher.slowdown,
                   0)
        assert sender.is_alive(), "s stopped sending before the relays were done"
    finally:
        flooding.clear()
        if sender is not None:
            sender.join(30 * launcher.slowdown)
        tracer.send_signal(subprocess.signal.SIGINT)
        tracer.wait(timeout=10)
    assert not failures, failures

    trace = log.read_text()
    flood_fds = set(re.findall(r"^(?:\d+ +)?recvfrom\((\d+), \"zzz", trace, re.M))
    assert len(flood_fds) == 1, flood_fds
    flood_fd = flood_fds.pop()
    reads_since_wait, most, reads = 0, 0, 0
    for call, fd in WAIT_OR_READ.findall(trace):
        if call == "ppoll":
            reads_since_wait = 0
        elif fd == flood_fd:
            reads += 1
            reads_since_wait += 1
            most = max(most, reads_since_wait)
    assert reads >= 3, f"the flood was read only {reads} times: too few to tell"
    assert most == 1, f"s was read {most} times between two waits"
    # Still stalled, not cut off: once s closes, b and c go on as before.
    s.close()
    b.send(301, b"10.1.2.9:40123 after")
    assert c.recv_frame(timeout=10 * launcher.slowdown) == (
        b"\x00\x17\x01\x2d" b"172.16.0.10:40122 after")
    b.assert_quiet(via=c)
