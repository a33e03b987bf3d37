"""What one hostile host on the LAN can do to everyone else, tried from the device
namespace: hold every connection, steer an endpoint's announcements into failure with
forged datagrams, and flood the console with failing searches. After each attack the
other peers are still served."""

import contextlib
import json
import re
import socket
import struct
import threading
import time

import pytest

from harness import DEV1, DEV2, DEVICE, GATEWAY, GW1, GW2, HarnessError, in_netns, wait_until

BROADCAST = "255.255.255.255"


def registers(client, name: bytes, timeout=3.0):
    client.send(25, b"0")
    assert client.recv_frame(timeout) == b"\x00%c\x00\x18" % len(name) + name


def closed_by_gateway(clients, expected, timeout):
    """The clients the gateway closes within the time-out, polled together; returns once
    `expected` of them are closed, or at the time-out."""
    closed = set()

    def enough() -> bool:
        for i, c in enumerate(clients):
            if i not in closed and c.wait_closed(0.001):
                closed.add(i)
        return len(closed) >= expected

    with contextlib.suppress(HarnessError):
        wait_until("closed clients", enough, timeout, 0.01)
    return closed


def endpoint_status(gateway, address: str) -> dict:
    """The status channel's record of the endpoint on `address` (Linux builds only)."""
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(3)
    try:
        s.connect(str(gateway.status_path))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    finally:
        s.close()
    return next(e for e in json.loads(data)["endpoints"] if e["address"] == address)


def test_one_address_cannot_take_every_connection(topo, gateway, launcher):
    wait = 3 * launcher.slowdown
    attack = [topo.tcp_client(source=(DEV1, 43001 + i), timeout=wait) for i in range(70)]
    # Sixteen stay (the first accepted); every one after them is closed at once.
    closed = closed_by_gateway(attack, 54, 5 * launcher.slowdown)
    assert len(closed) == 54, f"{70 - len(closed)} connections from one address kept"
    assert closed == set(range(16, 70))
    assert not attack[0].wait_closed(0.2)

    other = topo.tcp_client(source=(DEV2, 43101), host=GW2, timeout=wait)
    registers(other, b"172.16.0.10:43101", wait)
    local = topo.tcp_client(GATEWAY, "127.0.0.1", timeout=wait)
    registers(local, local.name.encode(), wait)
    registers(attack[15], b"10.1.2.9:43016", wait)


def test_other_addresses_cannot_take_the_places_kept_for_loopback(topo, gateway, launcher):
    """Remote addresses together stop at 56 places (the listener and two endpoints take
    three), so of 64 remote clients, 16 from each of four addresses, exactly 53 stay and
    the local configuration client still gets in."""
    wait = 3 * launcher.slowdown
    extra = ["10.1.2.%d" % n for n in range(10, 13)]
    for address in extra:
        topo.add_address(DEVICE, address)
    remote = [topo.tcp_client(source=(a, 0), timeout=wait)
              for a in [DEV1] + extra for _ in range(16)]
    closed = closed_by_gateway(remote, 11, 5 * launcher.slowdown)
    assert closed == set(range(53, 64)), f"{64 - len(closed)} remote clients kept, not 53"
    registers(remote[52], remote[52].name.encode(), wait)
    # Under Wine a Linux client is never the gateway's own user (its socket has no Windows
    # owner), so only the gateway's own build shows the local client in a kept place.
    if launcher.name != "wine":
        local = topo.tcp_client(GATEWAY, "127.0.0.1", timeout=wait)
        registers(local, local.name.encode(), wait)
    assert closed_by_gateway(remote[:53], 1, 0.2) == set()


def forged_udp(source, sport, destination, dport, payload=b"\x00\x00\x00\x16"):
    """An IPv4 datagram with a source of our choosing (checksums: the kernel fills the IP
    header's, and 0 in UDP means none)."""
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(source), socket.inet_aton(destination))
    return ip + udp


@pytest.mark.slow
def test_forged_senders_leave_every_endpoint_announcing(topo, gateway, launcher):
    """A datagram from port 0, one from a subnet's broadcast address and one from an
    address the gateway has no route to: none of them ends an endpoint or turns its
    announcements away from the broadcast. A send to port 0 fails and falls back to the
    broadcast unseen on the wire, so the endpoint's own count of failed sends shows it."""
    # Reverse-path filtering would drop the unroutable source before the gateway sees it;
    # the attack is about a host that does not filter.
    with in_netns(topo.gw):
        for conf in ("all", "default", "gw0", "gw1"):
            with open(f"/proc/sys/net/ipv4/conf/{conf}/rp_filter", "w") as f:
                f.write("0\n")
    bound = dict(gateway.udp_bound())
    p1, p2 = bound[GW1], bound[GW2]
    rx = topo.udp_socket()
    with in_netns(topo.dev):
        raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    try:
        raw.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)
        forged = [(DEV2, 0, GW2, p2), ("10.1.2.255", 5000, GW1, p1)]
        # Under Wine a send to the unroutable sender does not come back to the gateway as
        # a failure, so the endpoint cannot tell; that case is for the native builds.
        if not launcher.sends_from_interface:
            forged.append(("10.99.0.1", 5000, GW1, p1))
        for source, sport, dest, dport in forged:
            raw.sendto(forged_udp(source, sport, dest, dport), (dest, 0))
    finally:
        raw.close()
    time.sleep(0.1)
    gateway.poke()

    got = {}
    for d in rx.collect(13 * launcher.slowdown, until=lambda g: {x.src[1] for x in g} >= {p1, p2}):
        got.setdefault(d.src[1], d)
    assert set(got) >= {p1, p2}, f"announcements only from {sorted(got)}"
    assert (got[p1].data, got[p1].dst) == (b"\x00\x08\x00\x17" b"10.1.2.3", BROADCAST)
    assert (got[p2].data, got[p2].dst) == (b"\x00\x0a\x00\x17" b"172.16.0.9", BROADCAST)
    # The same endpoints, never closed and opened again.
    assert {p for _a, p in gateway.udp_bound()} >= {p1, p2}
    if launcher.name != "wine":  # the Windows build has no status channel
        assert endpoint_status(gateway, GW2)["send_failures"] == 0
    c = topo.tcp_client(source=(DEV1, 43201))
    registers(c, b"10.1.2.9:43201")


@pytest.mark.slow
def test_search_flood_prints_ten_lines_and_relays_keep_flowing(topo, gateway, launcher):
    a = topo.tcp_client(source=(DEV1, 43301))
    b = topo.tcp_client(source=(DEV2, 43302), host=GW2)
    registers(a, b"10.1.2.9:43301")
    registers(b, b"172.16.0.10:43302")
    endpoint = dict(gateway.udp_bound())[GW1]
    flooder = topo.udp_socket(bind=(DEV1, 43303))
    search = b"\x00\x06\x00\x16" b"nohost"  # not an address: every send is refused
    stop = threading.Event()

    # About 4000 searches a second, each worth six refused sends. Under Wine a refused send
    # costs milliseconds of the Wine server's time, so there the flood is 100 a second:
    # what is measured is the gateway's fairness, not Wine's speed.
    burst = 40 if launcher.slowdown == 1.0 else 1

    def flood():
        while not stop.is_set():
            for _ in range(burst):
                flooder.send_to(search, (GW1, endpoint))
            time.sleep(0.01)

    started = time.monotonic()
    thread = threading.Thread(target=flood, daemon=True)
    thread.start()
    try:
        latencies = []
        # Three seconds of flood, and at least three relays through it (a slow build may
        # need longer for them); within the first ten seconds, whose lines are counted below.
        while (time.monotonic() - started < 3 or len(latencies) < 3) and \
                time.monotonic() - started < 8:
            sent = time.monotonic()
            a.send(300, b"172.16.0.10:43302 ping")
            assert b.recv_frame(3 * launcher.slowdown) == b"\x00\x13\x01\x2c" b"10.1.2.9:43301 ping"
            latencies.append(time.monotonic() - sent)
    finally:
        stop.set()
        thread.join(5)
    assert len(latencies) >= 3 and max(latencies) < 1.0 * launcher.slowdown, latencies

    line = rb"Specify By Search error = [0-9a-f]+\r\n"
    time.sleep(0.5)
    assert re.fullmatch(line * 10, gateway.stdout()), gateway.stdout()[:2000]

    # Once the ten seconds are over, the next line is preceded by the count of the others.
    time.sleep(max(0.0, started + 10.5 - time.monotonic()))
    a.send(22, b"nohost")
    wait_until("twelve console lines", lambda: gateway.stdout().count(b"\n") >= 12,
               3 * launcher.slowdown, 0.05)
    more = gateway.stdout().split(b"\r\n")[10]
    held = re.fullmatch(rb"\.\.\. ([0-9]+) more lines like it were not printed", more)
    assert held and int(held.group(1)) > 100, more
    registers(a, b"10.1.2.9:43301")
