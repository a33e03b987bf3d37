"""Start-up, the announcements on both links, and what datagrams sent to an endpoint do."""

import re
import socket
import subprocess

import pytest

from harness import (DEV1, DEV2, GATEWAY, GATEWAY_PORT, GW1, GW2, PreparedLauncher,
                     WineLauncher, frame, run, wait_until, wrapped)


def ended_with_one_line(gw, launcher):
    """Waits for the gateway to end by itself; its status and the lines it printed."""
    gw.expect_exit = True
    status = gw.wait_exit(10 * launcher.slowdown)
    assert status is not None, "the gateway did not end"
    return status, gw.stderr().replace(b"\r\n", b"\n").splitlines()


def test_port_taken_ends_the_program_with_status_1_and_says_why(topo, start_gateway, launcher):
    holder = topo.socket(GATEWAY)
    holder.bind(("0.0.0.0", GATEWAY_PORT))
    holder.listen(1)
    rx = topo.udp_socket()

    gw = start_gateway(wait=False)
    status, lines = ended_with_one_line(gw, launcher)
    assert status == 1
    assert len(lines) == 1, lines
    assert lines[0].startswith(b"Quorvel: cannot listen on TCP port 52554: "), lines
    if launcher.name in ("default", "asan"):
        assert lines[0] == b"Quorvel: cannot listen on TCP port 52554: Address already in use"
    assert gw.stdout() == b""
    assert rx.collect(0.3) == []
    holder.close()


def test_an_address_that_cannot_be_bound_ends_the_program_with_status_1(
        topo, start_gateway, launcher):
    """The namespace lends one port to automatic binds, and that port is taken on every
    address: the first endpoint cannot be bound, and the line names its address."""
    subprocess.run(["ip", "netns", "exec", topo.gw, "sysctl", "-qw",
                    "net.ipv4.ip_local_port_range=40000 40000"], check=True, timeout=10)
    holder = topo.socket(GATEWAY, socket.SOCK_DGRAM)
    holder.bind(("0.0.0.0", 40000))

    gw = start_gateway(wait=False)
    status, lines = ended_with_one_line(gw, launcher)
    assert status == 1
    assert len(lines) == 1, lines
    assert re.fullmatch(rb"Quorvel: cannot open a UDP endpoint on (10\.1\.2\.3|172\.16\.0\.9): .+",
                        lines[0]), lines
    if launcher.name in ("default", "asan"):
        assert lines[0].endswith(b": Address already in use"), lines
    holder.close()


AS_OTHER_USER = "setpriv --reuid=1501 --regid=1501 --clear-groups"
OTHERS_CAN_WRITE = (b"Quorvel: the working directory can be written by group or others; make it "
                    b"writable by its owner alone (chmod go-w)")
NOT_ITS_OWN = (b"Quorvel: the working directory belongs to another user; run the gateway as "
               b"that user or in a directory of its own")


@pytest.mark.parametrize("prologue, exec_prefix, refusal", [
    ('chmod 775 "$2"', "", OTHERS_CAN_WRITE),
    ('chmod 757 "$2"', "", OTHERS_CAN_WRITE),
    ('chmod 1777 "$2"', "", OTHERS_CAN_WRITE),
    ('chown 1501:1501 "$2" && chmod 775 "$2"', "", OTHERS_CAN_WRITE),
    ("true", AS_OTHER_USER, NOT_ITS_OWN),  # user 1501 in root's directory
    ('chown 1501:1501 "$2"', "", None),  # root may serve another user's directory
    ('chown 1501:1501 "$2"', AS_OTHER_USER, None),
])
def test_a_working_directory_that_others_can_write_is_refused(topo, launcher, prologue,
                                                              exec_prefix, refusal):
    """Whoever else can write in the working directory could swap a name between the file
    service's open and its checks: the gateway does not start there (status 1, the cause
    on standard error, nothing sent)."""
    if isinstance(launcher, WineLauncher):
        pytest.skip("the POSIX check (the Windows one has its own test)")
    rx = topo.udp_socket()
    gw = topo.start_gateway(wrapped(launcher, prologue=prologue, exec_prefix=exec_prefix),
                            wait=refusal is None)
    try:
        if refusal is None:
            topo.registered((DEV1, 40011), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40011")
            return
        status, lines = ended_with_one_line(gw, launcher)
        assert (status, lines) == (1, [refusal])
        assert gw.stdout() == b""
        assert rx.collect(0.3) == []
    finally:
        gw.stop()
        report = gw.sanitizer_report()
        assert report is None, report[-4000:]


OTHERS_CAN_WRITE_WINDOWS = (b"Quorvel: the working directory can be written by other users; let "
                            b"only its owner write there")


@pytest.mark.parametrize("prepare, refusal", [
    ('chmod 757 "$0"', OTHERS_CAN_WRITE_WINDOWS),  # Everyone may add files
    ('chmod 1777 "$0"', OTHERS_CAN_WRITE_WINDOWS),
    ('chown 1501:1501 "$0"', NOT_ITS_OWN),  # Wine names no Windows user for uid 1501
    ('chmod 775 "$0"', None),  # Wine shows the Unix group's bits to nobody
])
def test_under_wine_a_working_directory_that_others_can_write_is_refused(topo, launcher, prepare,
                                                                         refusal):
    """Windows judges the directory's owner and access list as Wine makes them from the
    Unix owner and mode."""
    if not isinstance(launcher, WineLauncher):
        pytest.skip("the Windows check, under Wine")
    gw = topo.start_gateway(PreparedLauncher(launcher, prepare), wait=refusal is None)
    try:
        if refusal is None:
            topo.registered((DEV1, 40021), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40021")
            return
        status, lines = ended_with_one_line(gw, launcher)
        assert (status, lines) == (1, [refusal])
    finally:
        gw.stop()


def time_wait_on_gateway_port(topo) -> bool:
    out = run("ip", "netns", "exec", topo.gw, "ss", "-Htan", "state", "time-wait",
              "sport", f"= :{GATEWAY_PORT}").stdout
    return out.strip() != ""


def test_a_restart_right_after_a_run_with_peers_listens_and_answers(topo, start_gateway):
    """The gateway ended first, so its side of a peer's connection lingers in TIME_WAIT on
    port 52554 once the peer has closed too; the next run in the namespace, started at
    once, must still listen there."""
    first = start_gateway()
    c = topo.registered((DEV1, 40001), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40001")
    first.expect_exit = True
    first.stop()
    assert c.wait_closed()
    c.close()
    wait_until("a connection of the first run in TIME_WAIT",
               lambda: time_wait_on_gateway_port(topo), 3)

    start_gateway()
    topo.registered((DEV1, 40002), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40002")


def test_a_point_to_point_address_gets_its_endpoint_on_its_own_end(topo, start_gateway):
    """An address with a peer (`ip addr add 10.50.0.1 peer 10.50.0.2`): the gateway's
    endpoint is bound to its own end, and a search that arrives there is answered."""
    topo.add_link("10.50.0.1", "10.50.0.2", metric=30, point_to_point=True)
    gw = start_gateway()  # waits for an endpoint on every connected address
    bound = gw.udp_bound()
    assert {a for a, _p in bound} == {GW1, GW2, "10.50.0.1"}, bound
    endpoint = next(b for b in bound if b[0] == "10.50.0.1")

    rx = topo.udp_socket()
    sender = topo.udp_socket(bind=("10.50.0.2", 41000))
    sender.send_to(b"\x00\x09\x00\x16" b"10.50.0.2", endpoint)
    search = rx.collect(3, until=lambda got: len(got) >= 3)
    assert [(d.data, d.src, d.dst) for d in search] == [
        (b"\x00\x08\x00\x17" b"10.1.2.3", ("10.50.0.1", 12390), "10.50.0.2"),
        (b"\x00\x0a\x00\x17" b"172.16.0.9", ("10.50.0.1", 12390), "10.50.0.2"),
        (b"\x00\x09\x00\x17" b"10.50.0.1", ("10.50.0.1", 12390), "10.50.0.2"),
    ]


@pytest.mark.slow
def test_announcements_go_broadcast_then_to_the_last_sender(topo, gateway):
    """Both endpoints broadcast their address; an endpoint that has received a datagram
    announces to that sender only. Datagrams to an endpoint run command 22 like TCP
    does, and every other frame arriving there is dropped."""
    rx = topo.udp_socket()  # device, port 12390
    watcher = topo.tcp_client(source=(DEV1, 40001))
    watcher.send(25, b"3")
    assert watcher.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40001"

    first = rx.collect(13, until=lambda got: len({d.src[0] for d in got}) >= 2)
    by_addr = {d.src[0]: d for d in first}
    assert set(by_addr) == {GW1, GW2}, first
    a1, a2 = by_addr[GW1], by_addr[GW2]
    assert a1.data == b"\x00\x08\x00\x17" b"10.1.2.3"
    assert a2.data == b"\x00\x0a\x00\x17" b"172.16.0.9"
    assert a1.dst == a2.dst == "255.255.255.255"
    assert a1.src[1] != 12390 and a2.src[1] != 12390 and a1.src[1] != a2.src[1]

    # Frames that only a TCP peer may send, arriving as datagrams on the GW1 endpoint.
    sender = topo.udp_socket(bind=(DEV1, 41000))
    for code, payload in [(25, b"3"),
                          (191, b'10.1.2.9:40001 "a" "b" 0'),
                          (202, b"10.1.2.9:40001 a b x"),
                          (300, b"10.1.2.9:40001 relayed?"),
                          (193, b'10.1.2.9:40001 "a" "b" 1 0 0 0 1024')]:
        sender.send_to(frame(code, payload), a1.src)
    # Command 22 as a datagram: one search datagram per local address, from port 12390.
    sender.send_to(b"\x00\x08\x00\x16" b"10.1.2.9", a1.src)

    search = rx.collect(3, until=lambda got: len(got) >= 2)
    assert [(d.data, d.src, d.dst) for d in search] == [
        (b"\x00\x08\x00\x17" b"10.1.2.3", (GW1, 12390), DEV1),
        (b"\x00\x0a\x00\x17" b"172.16.0.9", (GW1, 12390), DEV1),
    ]
    # The datagram search set the target like a TCP one: a role-2 peer naming it matches.
    dev = topo.tcp_client(source=(DEV2, 40002), host=GW2)
    dev.send(25, b"2 0 02:00:00:00:00:01 10.1.2.9")
    assert dev.recv_frame() == b"\x00\x11\x00\x18" b"172.16.0.10:40002"
    assert watcher.recv_frame() == b"\x00\x13\x00\x1a" b"172.16.0.10:40002 1"
    assert watcher.drain(0.5) == b""
    assert sorted(p.name for p in topo.gateways[0].workdir.iterdir()) == []

    # Next period: GW1's endpoint announces to the sender only, GW2's still broadcasts.
    to_sender = sender.recv(12)
    assert to_sender is not None, "no announcement reached the last sender"
    assert (to_sender.data, to_sender.src, to_sender.dst) == (
        b"\x00\x08\x00\x17" b"10.1.2.3", a1.src, DEV1)
    later = rx.collect(3, until=lambda got: any(d.src == a2.src for d in got))
    assert [(d.data, d.src, d.dst) for d in later] == [
        (b"\x00\x0a\x00\x17" b"172.16.0.9", a2.src, "255.255.255.255")]
    assert rx.collect(0.5) == []
    assert sender.collect(0.5) == [], "the sender got something besides the announcement"
