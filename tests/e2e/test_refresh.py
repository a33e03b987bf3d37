"""The host's address list and the interface refresh, with real changes to the links of
the gateway namespace while the gateway runs. Announcements show which endpoints exist
and what their slots hold.

The gateway namespace has a stock hosts file (its host name at 127.0.1.1), which plays no
part. Start-up sees 10.1.2.3 (link 1, route metric 10, slot 0), then 172.16.0.9 (link 2,
metric 20, slot 1). A further link with a lower metric comes first in the list, one with
a higher metric last. The same scenarios hold for the Windows build under Wine, except
where Wine's own list differs: it names the first address of each interface that has a
route, with carrier or without, and with no such interface it resolves the host name
through the hosts file."""

import dataclasses

import pytest

import harness
from harness import DEV1, GATEWAY, GW1, GW2

NEW, NEW_DEV = "192.168.1.4", "192.168.1.9"
BROADCAST = "255.255.255.255"


def by_port(datagrams):
    out = {}
    for d in datagrams:
        out.setdefault(d.src[1], d)
    return out


def announcements(rx, ports, timeout=14):
    """The first announcement from each endpoint port in `ports`."""
    got = by_port(rx.collect(timeout, until=lambda g: set(by_port(g)) >= set(ports)))
    assert set(got) >= set(ports), got
    return {port: got[port] for port in ports}


def endpoint_ports(gw, addresses):
    bound = dict(gw.udp_bound())
    assert set(addresses) <= set(bound), bound
    return [bound[a] for a in addresses]


def search_datagrams(topo, rx, count, port=40073):
    """Sends a search for 10.1.2.9 from a new client; the (data, source) of the search
    datagrams that reach the device, one per address of the gateway's list."""
    c = topo.tcp_client(source=(DEV1, port))
    c.send(22, b"10.1.2.9")
    got = rx.collect(3, until=lambda g: len(g) >= count)
    return [(d.data, d.src) for d in got]


@pytest.fixture
def started(topo, start_gateway):
    rx = topo.udp_socket()
    gw = start_gateway()
    return gw, rx


@pytest.mark.slow
def test_new_link_at_the_head_gets_an_endpoint_and_slots_shift(topo, started):
    gw, rx = started
    r3 = topo.tcp_client(source=(DEV1, 40071))
    r3.send(25, b"3")
    assert r3.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40071"
    r3.send(22, b"10.1.2.9")
    assert len(rx.collect(3, until=lambda g: len(g) >= 2)) == 2

    topo.add_link(NEW, NEW_DEV, metric=5)
    gw.poke()
    p1, p2, pn = endpoint_ports(gw, [GW1, GW2, NEW])
    # The new endpoint cleared the pending search.
    d = topo.tcp_client(source=(DEV1, 40072))
    d.send(25, b"2 0 02:00:00:00:00:72 10.1.2.9")
    assert d.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40072"
    assert r3.recv_frame() == b"\x00\x10\x00\x1a" b"10.1.2.9:40072 0"

    got = announcements(rx, [p1, p2, pn])
    assert (got[pn].data, got[pn].src[0]) == (b"\x00\x0b\x00\x17" b"192.168.1.4", NEW)
    assert got[p1].data == b"\x00\x0b\x00\x17" b"192.168.1.4"  # slot 0 now holds NEW
    assert got[p2].data == b"\x00\x08\x00\x17" b"10.1.2.3"  # slot 1 now holds GW1
    assert {x.dst for x in got.values()} == {BROADCAST}
    assert pn not in (12390, p1, p2)


@pytest.mark.slow
def test_new_link_at_the_tail_gets_none(topo, started):
    gw, rx = started
    topo.add_link(NEW, NEW_DEV, metric=30)
    gw.poke()
    # The gateway does see the new link: the search sends from all three addresses.
    assert search_datagrams(topo, rx, 3) == [
        (b"\x00\x08\x00\x17" b"10.1.2.3", (GW1, 12390)),
        (b"\x00\x0a\x00\x17" b"172.16.0.9", (GW1, 12390)),
        (b"\x00\x0b\x00\x17" b"192.168.1.4", (GW1, 12390)),
    ]
    # A whole announcement period later: still only the two first endpoints.
    later = rx.collect(11.5)
    assert {d.src[0] for d in later} == {GW1, GW2}, later
    assert NEW not in {a for a, _p in gw.udp_bound()}
    first = {d.src[0]: d.data for d in reversed(later)}
    assert first == {GW1: b"\x00\x08\x00\x17" b"10.1.2.3",
                     GW2: b"\x00\x0a\x00\x17" b"172.16.0.9"}


@pytest.mark.slow
def test_removed_address_keeps_its_endpoint_until_a_send_fails(topo, started, launcher):
    """GW1 taken off link 1: the refresh closes nothing, and slot 0 now holds GW2. The
    endpoint bound to GW1 announces what its slot holds, but a datagram from an address
    the host no longer has is refused, and the failed send ends the endpoint. Wine binds
    an endpoint to its interface rather than its address, so its sends go on working."""
    gw, rx = started
    p1, p2 = endpoint_ports(gw, [GW1, GW2])
    topo.del_address(GATEWAY, GW1, link=1)
    gw.poke()
    assert {p for _a, p in gw.udp_bound()} >= {p1, p2}
    if launcher.sends_from_interface:
        got = announcements(rx, [p1, p2])
        assert got[p1].data == b"\x00\x0a\x00\x17" b"172.16.0.9"
    else:
        got = announcements(rx, [p2])
        rx.collect(12, until=lambda _g: p1 not in {p for _a, p in gw.udp_bound()})
        assert p1 not in {p for _a, p in gw.udp_bound()}
    assert got[p2].data == b"\x00\x0a\x00\x17" b"172.16.0.9"
    assert got[p2].dst == BROADCAST
    assert p2 in {p for _a, p in gw.udp_bound()}


@pytest.mark.slow
def test_link_without_carrier_gets_its_endpoint_when_carrier_comes(topo, started, launcher):
    if launcher.wine_address_list:
        pytest.skip(f"{launcher.name} lists an interface without carrier")
    gw, rx = started
    link = topo.add_link(NEW, NEW_DEV, metric=5, carrier=False)
    gw.poke()
    assert NEW not in {a for a, _p in gw.udp_bound()}
    topo.set_carrier(link)
    gw.poke()
    (pn,) = endpoint_ports(gw, [NEW])
    got = announcements(rx, [pn])
    assert (got[pn].data, got[pn].src[0]) == (b"\x00\x0b\x00\x17" b"192.168.1.4", NEW)


@pytest.mark.slow
def test_secondary_address_gets_its_own_endpoint_and_slot(topo, start_gateway, launcher):
    if launcher.wine_address_list:
        pytest.skip(f"{launcher.name} lists the first address of an interface only")
    topo.add_address(GATEWAY, "10.1.2.4", link=1)  # same subnet as GW1: a secondary
    rx = topo.udp_socket()
    gw = start_gateway()
    p1, ps, p2 = endpoint_ports(gw, [GW1, "10.1.2.4", GW2])
    got = announcements(rx, [p1, ps, p2])
    assert got[p1].data == b"\x00\x08\x00\x17" b"10.1.2.3"
    assert got[ps].data == b"\x00\x08\x00\x17" b"10.1.2.4"
    assert got[p2].data == b"\x00\x0a\x00\x17" b"172.16.0.9"
    assert search_datagrams(topo, rx, 3)[1] == (b"\x00\x08\x00\x17" b"10.1.2.4", (GW1, 12390))


def test_loopback_alone_gives_an_endpoint_on_127_0_0_1(topo, start_gateway, launcher):
    if launcher.wine_address_list:
        pytest.skip(f"{launcher.name} resolves the host name through the hosts file here")
    topo.del_links()
    gw = start_gateway()
    assert [a for a, _p in gw.udp_bound()] == ["127.0.0.1"]
    c = topo.tcp_client(GATEWAY, "127.0.0.1")
    c.send(25, b"0")
    assert c.recv_frame() == b"\x00%c\x00\x18" % len(c.name) + c.name.encode()


def test_host_name_listed_nowhere_starts_and_serves(topo, start_gateway):
    topo.hostname = "unlisted"
    gw = start_gateway()
    assert {a for a, _p in gw.udp_bound()} == {GW1, GW2}
    c = topo.tcp_client(source=(DEV1, 40081))
    c.send(25, b"0")
    assert c.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40081"


def test_stock_host_announces_on_its_link_and_not_on_127_0_1_1(topo, start_gateway):
    """The reproduction of a stock Debian host: the host name maps to 127.0.1.1 in the
    hosts file, and one veth link carries 10.77.0.1/24."""
    topo.del_links()
    topo.add_link("10.77.0.1", "10.77.0.2", metric=None)
    rx = topo.udp_socket()
    gw = start_gateway()
    bound = {a for a, _p in gw.udp_bound()}
    assert "10.77.0.1" in bound and "127.0.1.1" not in bound, bound
    got = rx.collect(11, until=lambda g: len(g) >= 1)
    assert [(d.data, d.src[0], d.dst) for d in got] == [
        (b"\x00\x09\x00\x17" b"10.77.0.1", "10.77.0.1", BROADCAST)]


@dataclasses.dataclass
class ProcSubsetLauncher(harness.Launcher):
    """The gateway under a /proc that shows processes only, as the systemd unit's
    ProcSubset=pid gives it: no /proc/net."""

    def command(self, gw_ns, hostname, workdir):
        argv = super().command(gw_ns, hostname, workdir)
        at = argv.index("--uts")
        argv.insert(at + 1, "--mount")
        script = at + 4  # after "--uts", "--mount", "sh", "-c"
        argv[script] = "mount -t proc -o subset=pid proc /proc && ls /proc/net 2>/dev/null " \
                       "&& exit 3; " + argv[script]
        return argv


def test_serves_without_proc_net(topo, launcher):
    if type(launcher) is not harness.Launcher:
        pytest.skip("the systemd unit runs the native build")
    gw = topo.start_gateway(ProcSubsetLauncher(**vars(launcher)))
    assert {a for a, _p in gw.udp_bound()} == {GW1, GW2}
    topo.add_link(NEW, NEW_DEV, metric=5)
    gw.poke()
    assert NEW in {a for a, _p in gw.udp_bound()}
    c = topo.tcp_client(source=(DEV1, 40091))
    c.send(25, b"0")
    assert c.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40091"
    assert gw.running() and gw.sanitizer_report() is None
