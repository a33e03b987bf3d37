"""Device search (command 22): the datagrams, the pending target and its ageing, and the
console line of a refused send."""

import contextlib
import json
import socket
import subprocess
import time

import pytest

import harness
from harness import (ANNOUNCE_PORT, DEV1, DEV2, GATEWAY, GW1, GW2, HarnessError,
                     wait_until)


def wait_stdout(gw, size, timeout=3.0):
    """The gateway's output once it holds `size` bytes, or as it stands at the time-out."""
    with contextlib.suppress(HarnessError):
        wait_until("gateway output", lambda: len(gw.stdout()) >= size, timeout, 0.05)
    return gw.stdout()


@pytest.mark.slow
def test_search_datagrams_target_match_and_ageing(topo, gateway):
    rx = topo.udp_socket()
    r3 = topo.registered((DEV1, 40001), b"3", b"\x00\x0e\x00\x18" b"10.1.2.9:40001")

    # One datagram per local address, in list order, from port 12390 to the target;
    # routing picks the link. No frame answers the search.
    r3.send(22, b"172.16.0.10")
    got = rx.collect(3, until=lambda g: len(g) >= 2)
    assert [(d.data, d.src, d.dst) for d in got] == [
        (b"\x00\x08\x00\x17" b"10.1.2.3", (GW2, ANNOUNCE_PORT), DEV2),
        (b"\x00\x0a\x00\x17" b"172.16.0.9", (GW2, ANNOUNCE_PORT), DEV2),
    ]
    # A newer search replaces the target; only its first word counts.
    r3.send(22, b" \t10.1.2.9 and more words")
    got = rx.collect(3, until=lambda g: len(g) >= 2)
    assert [(d.data, d.src, d.dst) for d in got] == [
        (b"\x00\x08\x00\x17" b"10.1.2.3", (GW1, ANNOUNCE_PORT), DEV1),
        (b"\x00\x0a\x00\x17" b"172.16.0.9", (GW1, ANNOUNCE_PORT), DEV1),
    ]
    # A first word of 20 characters is ignored: nothing sent, the target stays.
    r3.send(22, b"10.1.2.9.12345678901")
    assert rx.collect(0.5) == []
    assert r3.drain(0.2) == b""

    # Registering with the target's text marks the peer; a longer text does not match.
    a = topo.registered((DEV1, 40003), b"2 0 02:00:00:00:00:0a 10.1.2.9",
                   b"\x00\x0e\x00\x18" b"10.1.2.9:40003")
    assert r3.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:40003 1"
    b = topo.registered((DEV1, 40004), b"2 0 02:00:00:00:00:0b 10.1.2.90",
                   b"\x00\x0e\x00\x18" b"10.1.2.9:40004")
    assert r3.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:40004 0"

    # With two endpoints one announcement period is two ticks: the target is gone.
    rx.collect(13, until=lambda g: {d.src[0] for d in g} >= {GW1, GW2})
    c = topo.registered((DEV1, 40005), b"2 0 02:00:00:00:00:0c 10.1.2.9",
                   b"\x00\x0e\x00\x18" b"10.1.2.9:40005")
    assert r3.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:40005 0"

    # The mark stays with the peer: a fresh role-3 registration lists it with 1.
    r3.send(25, b"3")
    assert r3.recv_frames(4) == [
        b"\x00\x0e\x00\x18" b"10.1.2.9:40001",
        b"\x00\x10\x00\x1a" b"10.1.2.9:40003 1",
        b"\x00\x10\x00\x1a" b"10.1.2.9:40004 0",
        b"\x00\x10\x00\x1a" b"10.1.2.9:40005 0",
    ]
    assert gateway.stdout() == b""
    for peer in (r3, a, b, c):
        peer.assert_quiet()


@pytest.mark.slow
def test_with_one_endpoint_a_search_outlives_its_first_tick_not_its_second(topo, start_gateway):
    """Every endpoint's tick ages the pending search. With two endpoints their ticks come
    together; with one address alone the target is still pending after the first tick
    and gone after the second."""
    topo.del_address(GATEWAY, GW2, link=2)
    gateway = start_gateway()
    rx = topo.udp_socket()
    r3 = topo.registered((DEV1, 40001), b"3", b"\x00\x0e\x00\x18" b"10.1.2.9:40001")
    r3.send(22, b"10.1.2.9")
    got = rx.collect(3, until=lambda g: len(g) >= 1)
    assert [(d.data, d.src) for d in got] == [(b"\x00\x08\x00\x17" b"10.1.2.3",
                                               (GW1, ANNOUNCE_PORT))]

    def next_tick():
        ticks = rx.collect(11, until=lambda g: any(d.src[1] != ANNOUNCE_PORT for d in g))
        assert any(d.src[1] != ANNOUNCE_PORT for d in ticks), "no announcement"

    for port, mark in ((40002, b"1"), (40003, b"0")):
        next_tick()
        peer = topo.registered((DEV1, port), b"2 0 02:00:00:00:00:0a 10.1.2.9",
                               b"\x00\x0e\x00\x18" b"10.1.2.9:%d" % port)
        assert r3.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:%d " % port + mark
        peer.assert_quiet()
    assert gateway.stdout() == b""


def test_search_without_target_prints_the_error_line(topo, gateway, launcher):
    # The code the platform gives for a datagram to 255.255.255.255 from a socket
    # without broadcast permission, in this namespace.
    probe = topo.socket(GATEWAY, socket.SOCK_DGRAM)
    probe.bind(("0.0.0.0", 0))
    with pytest.raises(OSError) as refused:
        probe.sendto(b"x", ("255.255.255.255", ANNOUNCE_PORT))
    probe.close()
    line = b"Specify By Search error = %x\r\n" % launcher.socket_error(refused.value.errno)

    rx = topo.udp_socket()
    c = topo.tcp_client(source=(DEV1, 40001))
    c.send(22, b"")  # no target: three refused attempts for each of the two addresses
    assert wait_stdout(gateway, 6 * len(line)) == line * 6
    c.send(22, b"x")  # one character keeps the (still empty) target
    # Six more refusals, but the console takes ten lines in ten seconds.
    assert wait_stdout(gateway, 12 * len(line)) == line * 10
    assert rx.collect(0.3) == []
    # The answer is the next frame: the searches sent the peer nothing.
    c.send(25, b"0")
    assert c.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40001"


def test_search_with_port_12390_taken_sends_nothing_and_goes_on(topo, gateway):
    holder = topo.socket(GATEWAY, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", ANNOUNCE_PORT))
    rx = topo.udp_socket()
    c = topo.tcp_client(source=(DEV1, 40001))
    c.send(22, b"10.1.2.9")
    assert rx.collect(0.5) == []
    c.send(25, b"0")
    assert c.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40001"
    assert gateway.stdout() == b""
    holder.close()


def test_an_endpoint_recovers_from_a_frame_longer_than_its_buffer(topo, gateway):
    """A datagram announcing a frame that can never fit fills the endpoint's input; the
    endpoint drops it and goes on running searches that arrive as datagrams."""
    endpoint = next(b for b in gateway.udp_bound() if b[0] == GW1)
    rx = topo.udp_socket()
    sender = topo.udp_socket(bind=(DEV1, 41000))
    sender.send_to(b"\xff\xff\x00\x16" + b"x" * 1500, endpoint)
    sender.send_to(b"y" * 544, endpoint)  # the buffer is full now: 2048 bytes
    time.sleep(0.2)
    sender.send_to(b"\x00\x08\x00\x16" b"10.1.2.9", endpoint)
    search = rx.collect(3, until=lambda got: len(got) >= 2)
    assert [(d.data, d.src, d.dst) for d in search] == [
        (b"\x00\x08\x00\x17" b"10.1.2.3", (GW1, 12390), DEV1),
        (b"\x00\x0a\x00\x17" b"172.16.0.9", (GW1, 12390), DEV1),
    ]


SEARCH_FOR_DEV1 = b"\x00\x08\x00\x16" b"10.1.2.9"
ANNOUNCEMENTS_TO_DEV1 = [
    (b"\x00\x08\x00\x17" b"10.1.2.3", (GW1, ANNOUNCE_PORT), DEV1),
    (b"\x00\x0a\x00\x17" b"172.16.0.9", (GW1, ANNOUNCE_PORT), DEV1),
]


def searches_heard(rx, quiet=1.0):
    """The search datagrams (sent from port 12390) that arrive until none has for `quiet`
    seconds; the endpoints' own announcements come from their own ports."""
    got = []
    while True:
        more = rx.collect(quiet)
        if not more:
            return [(d.data, d.src, d.dst) for d in got if d.src[1] == ANNOUNCE_PORT]
        got += more


def test_one_datagram_is_one_search_and_a_peer_gets_a_burst(topo, gateway, launcher):
    endpoint = dict(gateway.udp_bound())[GW1]
    rx = topo.udp_socket()
    # 157 searches in one datagram of 1,884 bytes: one search, one datagram per address.
    sender = topo.udp_socket(bind=(DEV1, 41000))
    sender.send_to(SEARCH_FOR_DEV1 * 157, (GW1, endpoint))
    assert searches_heard(rx, launcher.slowdown) == ANNOUNCEMENTS_TO_DEV1

    # The same in one write over TCP: the peer's burst of ten runs, the rest is dropped.
    # The gateway works through the 157 in a few milliseconds, far from the 200 ms that
    # would earn an eleventh.
    c = topo.tcp_client(source=(DEV1, 40001))
    c.send_raw(SEARCH_FOR_DEV1 * 157)
    heard = searches_heard(rx, launcher.slowdown)
    assert heard == ANNOUNCEMENTS_TO_DEV1 * 10
    c.send(25, b"0")
    assert c.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40001"
    c.assert_quiet()
    if not isinstance(launcher, harness.WineLauncher):
        totals = status_totals(gateway)
        assert (totals["searches"], totals["searches_held_back"]) == (1 + 10, 156 + 147)


def status_totals(gw) -> dict:
    """The totals of the gateway's status snapshot (the native gateway's Unix socket)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(5)
    with s:
        s.connect(str(gw.status_path))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    return json.loads(data)["totals"]


def udp_sent(topo) -> int:
    """Datagrams the gateway's namespace has sent (the gateway is all that sends there)."""
    lines = [line.split() for line in open_snmp(topo) if line.startswith("Udp:")]
    return int(lines[1][lines[0].index("OutDatagrams")])


def open_snmp(topo):
    r = subprocess.run(["ip", "netns", "exec", topo.gw, "cat", "/proc/net/snmp"],
                       capture_output=True, text=True, check=True, timeout=10)
    return r.stdout.splitlines()


@pytest.mark.slow
def test_two_flooding_senders_get_a_few_searches_and_the_announcements_go_on(topo, gateway,
                                                                             launcher):
    """A UDP and a TCP sender, each writing 157 searches per 1,884 bytes for 11 seconds:
    the gateway runs at most a burst and five a second for each, and the flooded endpoint
    still announces itself on its tick (to its last sender, the flooder)."""
    endpoint = dict(gateway.udp_bound())[GW1]
    flooder = topo.udp_socket(bind=(DEV1, 41000))
    c = topo.tcp_client(source=(DEV1, 40001))
    chunk = SEARCH_FOR_DEV1 * 157
    before = udp_sent(topo)
    received = 0
    started = time.monotonic()
    while time.monotonic() - started < 11:
        flooder.send_to(chunk, (GW1, endpoint))
        c.send_raw(chunk, timeout=5 * launcher.slowdown)
        received += 2 * len(chunk)
        time.sleep(0.002)
    elapsed = time.monotonic() - started
    time.sleep(0.5 * launcher.slowdown)
    sent = udp_sent(topo) - before
    # Two rations, each a burst of 10 and 5 a second; two addresses; the endpoints' own
    # announcements (one per endpoint per 10 s) on top.
    most = 2 * 2 * (10 + 5 * elapsed + 1) + 2 * 2
    print(f"\n{received} bytes in {elapsed:.1f} s, {sent} datagrams sent, "
          f"{sent / received:.2e} per byte")
    assert 2 * 2 * 10 <= sent <= most, (sent, most)

    own = [d for d in flooder.collect(0.5) if d.src == (GW1, endpoint)]
    assert own and own[0].data == b"\x00\x08\x00\x17" b"10.1.2.3", own
    c.send(25, b"0")
    assert c.recv_frame(3 * launcher.slowdown) == b"\x00\x0e\x00\x18" b"10.1.2.9:40001"
    if not isinstance(launcher, harness.WineLauncher):
        # What the flood lost is counted: every datagram's 156 others and all that went
        # beyond the rations.
        totals = status_totals(gateway)
        assert totals["searches_held_back"] > 156 * 11
        assert 2 * 10 <= totals["searches"] <= most / 2
