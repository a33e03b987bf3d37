"""Peers over TCP: registration and its notices, eviction by hardware address, departures,
the relay's exact bytes, several clients from one address, the 64-connection limit, and
peers that misbehave."""

import select
import socket
import struct
import subprocess
import sys
import threading
import time

import pytest

from harness import (DEV1, DEV2, DEVICE, GATEWAY, GW1, GW2, ConnectionClosed, HarnessError, frame,
                     run, wait_until)


# Under Wine a Linux process's socket has no Windows owner: the test's loopback clients are
# held like another user's, so what only the gateway's own user can do is shown natively.
NOT_OWN_USER_UNDER_WINE = ("under Wine a Linux client's socket has no Windows owner: it cannot "
                           "be the gateway's own user, whose clients alone fill the table")


def local_client(topo, port, timeout):
    """A loopback peer of the gateway from a fixed port: only loopback peers may take the
    table's last places, so the tests that fill it use them."""
    return topo.tcp_client(GATEWAY, "127.0.0.1", source=("127.0.0.1", port), timeout=timeout)


def serve_once_a_place_is_free(topo, first_port, why, slowdown=1.0):
    """Connects new loopback clients until one is registered (the gateway may take a pass
    or two to notice the place that came free); returns it."""
    ports = iter(range(first_port, first_port + 1000))

    def served():
        port = next(ports)
        c = local_client(topo, port, 3 * slowdown)
        c.send(25, b"0")
        try:
            assert c.recv_frame(slowdown) == b"\x00\x0f\x00\x18" + b"127.0.0.1:%d" % port
            return c
        except AssertionError:
            c.close()
            return None

    try:
        return wait_until("a free place", served, 5 * slowdown, 0)
    except HarnessError:
        raise AssertionError(why) from None


def system_calls(gateway, peer, seconds=1.5):
    """How many system calls the gateway makes in `seconds` (strace -c, all threads): a
    loop that sleeps in its wait makes a few per wake-up, one that spins makes thousands.
    Meanwhile `peer` has a frame relayed back to itself, so that a gateway that sleeps
    still has a wake-up to count: a read and a write at least (strace leaves out the wait
    it found under way and the one still under way when it detaches)."""
    proc = subprocess.Popen(["strace", "-c", "-f", "-p", str(gateway.pid)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        seen, deadline = "", time.monotonic() + 5
        while "attached" not in seen and time.monotonic() < deadline:
            line = proc.stderr.readline()
            if not line:
                break
            seen += line
        assert "attached" in seen, seen
        peer.assert_quiet()
        time.sleep(seconds)
    finally:
        proc.send_signal(subprocess.signal.SIGINT)
        _out, err = proc.communicate(timeout=10)
    totals = [line.split() for line in err.splitlines() if line.split()[-1:] == ["total"]]
    assert totals, f"no count from strace: {err[-2000:]}"
    return int(totals[-1][3])


def test_registration_replies_notices_and_departures(topo, gateway):
    r3a = topo.registered((DEV1, 40001), b"3", b"\x00\x0e\x00\x18" b"10.1.2.9:40001")
    assert r3a.drain() == b""

    p2a = topo.registered((DEV2, 40002), b"2", b"\x00\x11\x00\x18" b"172.16.0.10:40002", host=GW2)
    assert r3a.recv_frame() == b"\x00\x13\x00\x1a" b"172.16.0.10:40002 0"
    # 18 keeps its low four bits: role 2.
    p2b = topo.registered((DEV1, 40003), b"18", b"\x00\x0e\x00\x18" b"10.1.2.9:40003")
    assert r3a.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:40003 0"
    # -13 is role 3: it hears of every role-2 peer, in list order.
    r3b = topo.tcp_client(source=(DEV1, 40004))
    r3b.send(25, b"-13")
    assert r3b.recv_frames(3) == [
        b"\x00\x0e\x00\x18" b"10.1.2.9:40004",
        b"\x00\x13\x00\x1a" b"172.16.0.10:40002 0",
        b"\x00\x10\x00\x1a" b"10.1.2.9:40003 0",
    ]
    # Other roles take part in nothing; a text without a number is role 0.
    p5 = topo.registered((DEV1, 40005), b"5", b"\x00\x0e\x00\x18" b"10.1.2.9:40005")
    p0 = topo.registered((DEV1, 40006), b"x", b"\x00\x0e\x00\x18" b"10.1.2.9:40006")
    # Registering again overwrites the role: p2b is no longer role 2.
    p2b.send(25, b"5")
    assert p2b.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40003"
    for c in (r3a, r3b, p2a, p2b, p5, p0):
        c.assert_quiet()

    # A role-2 peer leaving is announced to every role-3 peer, and to no one else.
    p2a.close()
    assert r3a.recv_frame() == b"\x00\x11\x00\xae" b"172.16.0.10:40002"
    assert r3b.recv_frame() == b"\x00\x11\x00\xae" b"172.16.0.10:40002"
    p2b.close()  # role 5 by now
    r3a.close()  # role 3
    for c in (r3b, p5, p0):
        assert c.drain(0.3) == b""


def test_a_peer_whose_link_goes_down_is_announced_as_gone(topo, start_gateway, launcher):
    """A role-2 peer that vanishes without a close (its link goes down: no FIN, no reset)
    is found out by keep-alive probes. With the gateway namespace's keep-alive at 1 s
    idle, 1 s between probes and 2 probes, the role-3 watcher on the other link hears of
    the departure within 5 s."""
    for name, value in (("time", 1), ("intvl", 1), ("probes", 2)):
        run("ip", "netns", "exec", topo.gw, "sysctl", "-qw", f"net.ipv4.tcp_keepalive_{name}={value}")
    start_gateway()
    watcher = topo.registered((DEV2, 40091), b"3", b"\x00\x11\x00\x18" b"172.16.0.10:40091", host=GW2)
    device = topo.registered((DEV1, 40092), b"2", b"\x00\x0e\x00\x18" b"10.1.2.9:40092")
    assert watcher.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:40092 0"

    topo.set_carrier(1, on=False)
    assert watcher.recv_frame(5 * launcher.slowdown) == b"\x00\x0e\x00\xae" b"10.1.2.9:40092"
    watcher.assert_quiet()
    device.close()


def test_eviction_by_hardware_address(topo, gateway):
    r3 = topo.registered((DEV1, 40010), b"3", b"\x00\x0e\x00\x18" b"10.1.2.9:40010")
    a = topo.registered((DEV1, 40011), b"2 0 02:00:00:12:34:56 10.0.0.5",
                   b"\x00\x0e\x00\x18" b"10.1.2.9:40011")
    assert r3.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:40011 0"

    # The same address from a new connection (single hex digits) replaces the old one;
    # the notice about the newcomer comes before the departure of the old one.
    b = topo.registered((DEV1, 40012), b"2 0 2:0:0:12:34:56 x", b"\x00\x0e\x00\x18" b"10.1.2.9:40012")
    assert r3.recv_frames(2) == [
        b"\x00\x10\x00\x1a" b"10.1.2.9:40012 0",
        b"\x00\x0e\x00\xae" b"10.1.2.9:40011",
    ]
    assert a.wait_closed()

    # The all-zero address evicts nothing (not the listener, endpoints or other peers),
    # also when another peer recorded it before.
    c = topo.registered((DEV1, 40013), b"2 0 00:00:00:00:00:00 y", b"\x00\x0e\x00\x18" b"10.1.2.9:40013")
    assert r3.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:40013 0"
    z = topo.registered((DEV1, 40014), b"0 0 0:0:0:0:0:0 y", b"\x00\x0e\x00\x18" b"10.1.2.9:40014")
    # A hardware address cut short records nothing and evicts nothing.
    d = topo.registered((DEV1, 40015), b"2 0 02:00:00:12", b"\x00\x0e\x00\x18" b"10.1.2.9:40015")
    assert r3.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:40015 0"
    d.send(25, b"0 0 02:00:00:12")
    assert d.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40015"

    # Registering one's own address again (other letter case) ends one's own connection
    # after the answer.
    e = topo.registered((DEV1, 40016), b"0 0 0a:0b:0c:0d:0e:0f z", b"\x00\x0e\x00\x18" b"10.1.2.9:40016")
    e.send(25, b"0 0 A:B:C:D:E:F z")
    assert e.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40016"
    assert e.wait_closed()

    for peer in (b, c, z, d):
        assert not peer.wait_closed(0.2)
    assert {a for a, _p in gateway.udp_bound()} == {GW1, GW2}
    r3.send(300, b"10.1.2.9:40012 hi")
    assert b.recv_frame() == b"\x00\x11\x01\x2c" b"10.1.2.9:40010 hi"
    late = topo.registered((DEV1, 40017), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40017")
    assert r3.drain(0.2) == b""
    late.close()


# (code, payload A sends, what B receives or None). A is 10.1.2.9:40021, B 172.16.0.10:40022.
RELAY_CASES = [
    (300, b"172.16.0.10:40022 a b", b"\x00\x12\x01\x2c" b"10.1.2.9:40021 a b"),
    (300, b"172.16.0.10:40022  \t a b", b"\x00\x12\x01\x2c" b"10.1.2.9:40021 a b"),
    (0, b"172.16.0.10:40022\r\n", b"\x00\x0e\x00\x00" b"10.1.2.9:40021"),
    (65535, b"172.16.0.10:40022", b"\x00\x0e\xff\xff" b"10.1.2.9:40021"),
    (23, b'"172.16.0.10:40022" q "r s"\r\n\x00z', b"\x00\x1a\x00\x17" b'10.1.2.9:40021 q "r s"\r\n\x00z'),
    (300, b'"172.16.0.10:40022"x', b"\x00\x10\x01\x2c" b"10.1.2.9:40021 x"),
    (24, b"172.16.0.10:40022 x\x00\x01\xff\x00", b"\x00\x14\x00\x18" b"10.1.2.9:40021 x\x00\x01\xff\x00"),
    (300, b"172.16.0.10:40022\x00 tail", b"\x00\x0e\x01\x2c" b"10.1.2.9:40021"),
    (300, b"172.16.0.10:40022 \x00tail", b"\x00\x0e\x01\x2c" b"10.1.2.9:40021"),
    (300, b"172.16.0.10:40099 nobody", None),
    (300, b"172.16.0.10:4002 prefix", None),
    (300, b'"172.16.0.10:40022 unclosed', None),
    (300, b"", None),
    (300, b" \t\r\n", None),
]


def test_relay_bytes(topo, gateway):
    a = topo.tcp_client(source=(DEV1, 40021))
    b = topo.tcp_client(source=(DEV2, 40022), host=GW2)
    for code, payload, expected in RELAY_CASES:
        a.send(code, payload)
        if expected is not None:
            assert b.recv_frame() == expected, payload
    b.assert_quiet(via=a)
    a.assert_quiet()

    # Back the other way, and to oneself.
    b.send(300, b"10.1.2.9:40021 back")
    assert a.recv_frame() == b"\x00\x16\x01\x2c" b"172.16.0.10:40022 back"
    a.send(301, b"10.1.2.9:40021 me")
    assert a.recv_frame() == b"\x00\x11\x01\x2d" b"10.1.2.9:40021 me"

    # A frame cut into pieces across segments, and two frames in one segment.
    a.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    whole = frame(300, b"172.16.0.10:40022 split")
    for piece in (whole[:1], whole[1:9], whole[9:]):
        a.send_raw(piece)
        time.sleep(0.05)
    assert b.recv_frame() == b"\x00\x14\x01\x2c" b"10.1.2.9:40021 split"
    a.send_raw(frame(300, b"172.16.0.10:40022 one") + frame(302, b"172.16.0.10:40022 two"))
    assert b.recv_frames(2) == [b"\x00\x12\x01\x2c" b"10.1.2.9:40021 one",
                                b"\x00\x12\x01\x2e" b"10.1.2.9:40021 two"]

    # The longest frame a peer can send: relayed when the result fits 2044 bytes, dropped
    # whole when the sender's longer name would push it past that.
    b.send(300, b"10.1.2.9:40021 " + b"y" * 2029)
    b.send(300, b"10.1.2.9:40021 " + b"y" * 2026)
    assert a.recv_frame() == b"\x07\xfc\x01\x2c" b"172.16.0.10:40022 " + b"y" * 2026
    b.send(300, b"10.1.2.9:40021 after")
    assert a.recv_frame() == b"\x00\x17\x01\x2c" b"172.16.0.10:40022 after"
    assert a.drain() == b""


def test_several_clients_from_one_address_and_the_factory_address(topo, gateway):
    topo.add_address(GATEWAY, "192.168.1.4")
    topo.add_address(DEVICE, "192.168.1.200")
    x1 = topo.registered((DEV1, 40031), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40031")
    x2 = topo.registered((DEV1, 40032), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40032")
    f1 = topo.registered(("192.168.1.200", 40033), b"0", b"\x00\x13\x00\x18" b"192.168.1.200:40033",
                    host="192.168.1.4")
    f2 = topo.registered(("192.168.1.200", 40034), b"0", b"\x00\x13\x00\x18" b"192.168.1.200:40034",
                    host="192.168.1.4")
    x1.send(300, b"192.168.1.200:40034 hello")
    assert f2.recv_frame() == b"\x00\x14\x01\x2c" b"10.1.2.9:40031 hello"
    f1.send(300, b"10.1.2.9:40032 hi")
    assert x2.recv_frame() == b"\x00\x16\x01\x2c" b"192.168.1.200:40033 hi"
    for c in (x1, x2, f1, f2):
        c.assert_quiet()


def test_connection_limit_and_recovery(topo, gateway, launcher):
    if launcher.name == "wine":
        pytest.skip(NOT_OWN_USER_UNDER_WINE)
    # 64 connections: the listener, two UDP endpoints and 61 clients. The listener's
    # backlog is 5 and it accepts one client per pass: under Wine a pass takes longer, and
    # a connect that finds the backlog full waits for its retry.
    wait = 3 * launcher.slowdown
    clients = []
    for i in range(61):
        port = 41001 + i
        c = local_client(topo, port, wait)
        c.send(25, b"0")
        assert c.recv_frame(wait) == b"\x00\x0f\x00\x18" + b"127.0.0.1:%d" % port
        clients.append(c)

    extra = local_client(topo, 41062, wait)
    assert extra.wait_closed(wait), "a 62nd client was kept"

    clients[0].send(300, b"127.0.0.1:41061 still here")
    assert clients[60].recv_frame() == b"\x00\x1a\x01\x2c" b"127.0.0.1:41001 still here"

    # One client leaves: the next one is served again, and the one after is refused.
    clients[1].close()
    serve_once_a_place_is_free(topo, 41100, "no client served after one left", launcher.slowdown)
    over = local_client(topo, 41200, wait)
    assert over.wait_closed(wait)
    assert not clients[2].wait_closed(0.1)


# A loopback client of another user that opens connections one after another, each
# registering with role 0, and prints how many were answered and how many closed; it keeps
# them until its standard input ends.
_PLACE_TAKER = r"""
import socket, sys
held, closed = [], 0
for _ in range(int(sys.argv[1])):
    s = socket.create_connection(("127.0.0.1", 52554), timeout=3)
    try:
        s.sendall(b"\x00\x01\x00\x19" b"0")
        answered = s.recv(4096)[2:4] == b"\x00\x18"
    except ConnectionError:
        answered = False
    if answered:
        held.append(s)
    else:
        closed += 1
print(len(held), closed, flush=True)
sys.stdin.read()
"""


def test_another_local_user_gets_the_share_of_a_remote_host(topo, gateway, launcher):
    """User 1501 on the gateway's host tries to take every place over loopback: it gets
    16, as one remote host does, and none of the places kept for the gateway's own user;
    a device and the gateway's own user's clients still get in."""
    if launcher.name == "wine":
        pytest.skip(NOT_OWN_USER_UNDER_WINE)
    argv = topo.command(GATEWAY, "setpriv", "--reuid=1501", "--regid=1501", "--clear-groups",
                        sys.executable, "-c", _PLACE_TAKER, "62")
    taker = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                             cwd="/")
    try:
        ready, _, _ = select.select([taker.stdout], [], [], 60)
        assert ready, "the other user's client did not finish"
        assert taker.stdout.readline().split() == ["16", "46"]
        device = topo.registered((DEV1, 43001), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:43001")
        # The gateway's own user fills the rest of the table: 64 less the listener, two
        # endpoints, the 16 and the device. (Ports of the system's choosing: a fixed one
        # may be one the other user's client had.)
        own = []
        for _ in range(44):
            own.append(topo.tcp_client(GATEWAY, "127.0.0.1"))
            own[-1].send(25, b"0")
            assert own[-1].recv_frame() == frame(24, own[-1].name.encode())
        assert topo.tcp_client(GATEWAY, "127.0.0.1").wait_closed(3), "a 65th connection was kept"
        device.assert_quiet()
    finally:
        taker.stdin.close()
        taker.wait(timeout=10)


def test_stalled_peers_that_leave_give_their_places_back(topo, gateway, launcher):
    # Every client place taken by a peer stalled on a frame longer than the input buffer.
    wait = 3 * launcher.slowdown
    stalled = []
    for i in range(61):
        c = local_client(topo, 42001 + i, wait)
        c.send_raw(b"\xff\xff\x01\x2c" + b"s" * 3000)
        stalled.append(c)
    # Connects complete in order, and the listener accepts in that order: the 62nd comes
    # after every stalled peer has its place.
    assert local_client(topo, 42100, wait).wait_closed(wait), \
        "a 62nd client was kept"
    # Stalled peers stay while they are connected, and go when they leave.
    assert not stalled[0].wait_closed(0.1)
    for c in stalled:
        c.close()
    serve_once_a_place_is_free(topo, 42200, "the stalled peers kept their places",
                               launcher.slowdown)


def test_garbage_and_abrupt_disconnects_leave_other_peers_alone(topo, gateway, launcher):
    r3 = topo.registered((DEV1, 40041), b"3", b"\x00\x0e\x00\x18" b"10.1.2.9:40041")
    a = topo.registered((DEV1, 40042), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40042")
    b = topo.registered((DEV2, 40043), b"0", b"\x00\x11\x00\x18" b"172.16.0.10:40043", host=GW2)

    # A role-2 peer that resets its connection is announced as gone.
    gone = topo.registered((DEV1, 40044), b"2", b"\x00\x0e\x00\x18" b"10.1.2.9:40044")
    assert r3.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:40044 0"
    gone.abort()
    assert r3.recv_frame() == b"\x00\x0e\x00\xae" b"10.1.2.9:40044"

    # A frame longer than the input buffer: the peer is never read again, and stays.
    stall = topo.tcp_client(source=(DEV1, 40045))
    stall.send_raw(b"\xff\xff\x01\x2c" + b"s" * 4000)
    # Half a header, then a reset.
    half = topo.tcp_client(source=(DEV1, 40046))
    half.send_raw(b"\x00")
    time.sleep(0.05)
    half.abort()
    # Junk frames: unknown binary target, empty frame, file commands with too little,
    # an open quote, a registration with junk text (still answered), then a cut frame.
    noise = topo.tcp_client(source=(DEV1, 40047))
    noise.send_raw(b"\x00\x05\x01\x2c\xff\xfe\x00\x01\x02" + b"\x00\x00\x00\x00"
                   + frame(194, b"\xff" * 100) + frame(193, b'"unclosed') + frame(191, b"a b")
                   + frame(197, b"only") + frame(25, b"\x01\x02\x03" + b"9" * 200))
    assert noise.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40047"
    noise.send_raw(b"\x00\x10\x01")
    noise.close()
    # A request whose close arrives with it (one segment: corked until the close) is
    # handled all the same: the peer sent it before it closed.
    quick = topo.registered((DEV1, 40048), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40048")
    quick.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    quick.send(300, b"10.1.2.9:40042 bye")
    quick.close()
    assert a.recv_frame() == b"\x00\x12\x01\x2c" b"10.1.2.9:40048 bye"
    assert a.drain(0.5) == b""

    # The stalled peer does not make the gateway spin: it sleeps in its wait (its timers
    # are 10 s apart) instead of waking at once, pass after pass.
    assert 2 <= system_calls(gateway, a) < 300 * launcher.slowdown

    a.send(300, b"172.16.0.10:40043 ping")
    assert b.recv_frame() == b"\x00\x13\x01\x2c" b"10.1.2.9:40042 ping"
    b.send(300, b"10.1.2.9:40042 pong")
    assert a.recv_frame() == b"\x00\x16\x01\x2c" b"172.16.0.10:40043 pong"
    r3.send(25, b"3")
    assert r3.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40041"
    assert r3.drain(0.3) == b""
    assert not stall.wait_closed(0.1)
    assert sorted(p.name for p in gateway.workdir.iterdir()) == []
    assert gateway.stdout() == b""


def test_a_peer_that_never_reads_does_not_hold_up_the_others(topo, gateway, launcher):
    slow = topo.tcp_client(source=(DEV1, 40081),
                           options=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
    a = topo.tcp_client(source=(DEV1, 40082))
    burst = frame(300, b"10.1.2.9:40081 " + b"z" * 985)
    for _ in range(1000):  # the gateway must keep reading the sender
        a.send_raw(burst, timeout=10 * launcher.slowdown)
    c = topo.tcp_client(source=(DEV2, 40083), host=GW2)
    d = topo.tcp_client(source=(DEV1, 40084))
    c.send(300, b"10.1.2.9:40084 through")
    assert d.recv_frame() == b"\x00\x19\x01\x2c" b"172.16.0.10:40083 through"
    a.send(25, b"0")
    assert a.recv_frame(5 * launcher.slowdown) == b"\x00\x0e\x00\x18" b"10.1.2.9:40082"
    # It lost output, not its connection, and what it did get is whole frames.
    got = slow.drain(1.0)
    assert not slow.eof
    assert got and len(got) % 1004 == 0
    assert got == (b"\x03\xe8\x01\x2c" b"10.1.2.9:40082 " + b"z" * 985) * (len(got) // 1004)


RELAY_PREFIX = b"10.1.2.9:40082 "
CHUNK_NAME = b"n" * 1990  # makes a chunk frame of about 3 KiB, more than a buffer holds
FILE_DATA = bytes((i * 7 + i // 251) & 0xFF for i in range(4096))


def relay_payload(i):
    """What the slow peer must receive for relay i: numbered, of a size that varies."""
    return RELAY_PREFIX + b"%06d " % i + bytes([65 + i % 26]) * ((i * 397) % 2000)


def chunk_payload(offset):
    text = b'nobody "%s" "b" data 0 0 0 %d 1024 ' % (CHUNK_NAME, offset)
    return text + FILE_DATA[offset:offset + 1024]


@pytest.mark.parametrize("own_requests", [False, True], ids=["relays", "relays-and-chunks"])
def test_a_peer_that_reads_slowly_gets_every_frame_whole(topo, gateway, launcher, own_requests):
    """Output piles up for a peer that reads a few hundred bytes at a time while another
    peer relays frames of every size to it (and, in the second case, while it asks for
    chunk frames larger than a buffer). Frames may be dropped; the ones it gets are whole,
    in order, and each starts where the one before ended. A connection that ends does so
    after whole frames or inside the last one, never with a frame out of step."""
    (gateway.workdir / "data").write_bytes(FILE_DATA)
    slow = topo.tcp_client(source=(DEV1, 40081),
                           options=[(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)])
    a = topo.tcp_client(source=(DEV1, 40082))
    failures = []

    def relays():
        try:
            for i in range(1, 600):
                a.send(300, b"10.1.2.9:40081 " + relay_payload(i)[len(RELAY_PREFIX):],
                       timeout=10 * launcher.slowdown)
        except Exception as e:  # reported by the main thread
            failures.append(e)

    def requests():
        try:
            for k in range(80):
                slow.send(193, b'nobody "%s" "b" data 0 0 %d 1024' % (CHUNK_NAME, k % 4 * 1024),
                          timeout=10 * launcher.slowdown)
        except (OSError, AssertionError):
            pass  # the gateway may have ended this connection

    # The first relay arrives before anything else is sent: a gateway that answers several
    # chunk requests in its first pass could otherwise fill the slow socket with chunk
    # frames and end the connection (a chunk frame cut on the wire) before the peer has
    # seen a relay; that is allowed, but not what this scenario is about.
    a.send(300, b"10.1.2.9:40081 " + relay_payload(0)[len(RELAY_PREFIX):])
    first = slow.recv_frame(timeout=10 * launcher.slowdown)

    senders = [threading.Thread(target=relays)]
    if own_requests:
        senders.append(threading.Thread(target=requests))
    for t in senders:
        t.start()
    # Read a few hundred bytes at a time with short pauses, until the senders are done and
    # nothing more has come for a second.
    stream, ended = first, False
    deadline = time.monotonic() + 60 * launcher.slowdown
    quiet_since = time.monotonic()
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([slow.sock], [], [], 0.1)
            if ready:
                try:
                    chunk = slow.sock.recv(300)
                except ConnectionResetError:
                    chunk = b""
                if not chunk:
                    ended = True
                    break
                stream += chunk
                quiet_since = time.monotonic()
                time.sleep(0.002)
            elif (not any(t.is_alive() for t in senders)
                  and time.monotonic() - quiet_since > 1.0):
                break
    finally:
        for t in senders:
            t.join(20 * launcher.slowdown)
    assert not failures, failures

    last_relay, relays_seen, chunks_seen, at = -1, 0, 0, 0
    while at + 4 <= len(stream):
        length, code = struct.unpack(">HH", stream[at:at + 4])
        if at + 4 + length > len(stream):
            break
        payload = stream[at + 4:at + 4 + length]
        if code == 300:
            number = int(payload[len(RELAY_PREFIX):len(RELAY_PREFIX) + 6])
            assert payload == relay_payload(number) and number > last_relay, (at, payload[:40])
            last_relay, relays_seen = number, relays_seen + 1
        else:
            assert code == 194 and payload in [chunk_payload(o) for o in range(0, 4096, 1024)], \
                (at, code, payload[:40])
            chunks_seen += 1
        at += 4 + length
    # Bytes after the last whole frame: only the head of a frame the connection ended in.
    assert at == len(stream) or ended, (len(stream) - at, stream[at:at + 40])
    assert relays_seen > 0
    if own_requests:
        assert chunks_seen > 0 or ended
    else:
        assert not ended
