"""quorvel-client announcements: what the device namespace hears of the gateway across the
veth (its broadcasts, and a device search sent to it), the time-out with nothing heard,
the interruption however it was started, and the port shared with the gateway's search
socket on the same host."""

import json
import re
import signal
import subprocess
import time

import pytest

from harness import DEV1, DEVICE, GATEWAY, GW1, GW2, wait_until
from test_client import client_program, read_line

CLOCK = rb"\d\d:\d\d:\d\d"


def start(topo, program, side, *args, ignore_sigint=False):
    def ignore():
        signal.signal(signal.SIGINT, signal.SIG_IGN)

    return subprocess.Popen(["ip", "netns", "exec", topo.ns(side), str(program), "announcements",
                             *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=ignore if ignore_sigint else None)


def finish(p, timeout=20):
    try:
        out, err = p.communicate(timeout=timeout)
    finally:
        if p.poll() is None:
            p.kill()
            p.wait(5)
    assert b"Sanitizer" not in err and b"runtime error" not in err, err
    return p.returncode, out, err


def search(topo, target):
    """A device search sent by a peer in the gateway's namespace, dispatched on return."""
    finder = topo.tcp_client(side=GATEWAY, host="127.0.0.1")
    finder.send(22, target)
    finder.send(25, b"0")
    assert finder.recv_frame()[2:4] == b"\x00\x18"


@pytest.mark.slow
def test_the_device_side_hears_broadcasts_and_searches(topo, gateway, launcher):
    program = client_program(launcher)
    text = start(topo, program, DEVICE, "--once", "--timeout", "15")
    as_json = start(topo, program, DEVICE, "--json", "--timeout", "12")
    status, out, err = finish(text)
    assert status == 0, err
    m = re.fullmatch(CLOCK + rb" (\S+):(\d+) (\S+) broadcast\n", out)
    assert m and m.group(1) == m.group(3) and m.group(1) in (GW1.encode(), GW2.encode()), out

    # A device search for this side's address comes to it alone, from port 12390.
    search(topo, DEV1.encode())
    status, out, err = finish(as_json)
    assert status == 0, err
    heard = [json.loads(line) for line in out.splitlines()]
    kinds = {(h["sender"], h["port"] == 12390, h["address"], h["to"], h["kind"]) for h in heard}
    assert (GW1, True, GW1, DEV1, "search") in kinds, heard
    assert any(h["kind"] == "broadcast" and h["to"] == "255.255.255.255" for h in heard), heard
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", h["time"]) for h in heard)


def test_nothing_heard_and_interrupted(topo, launcher):
    program = client_program(launcher)
    status, out, err = finish(start(topo, program, DEVICE, "--timeout", "0.5"))
    assert (status, out) == (1, b""), err
    assert err == (b"quorvel-client: announcements: no announcement heard on UDP 12390 "
                   b"within 0.5 s\n")
    for sig, expected in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
        p = start(topo, program, DEVICE, ignore_sigint=True)
        time.sleep(0.3)  # no line tells that it listens; the signal works at any point
        p.send_signal(sig)
        assert finish(p)[0] == expected


def test_beside_a_gateway_a_device_search_still_works(topo, gateway, launcher):
    # The listener holds UDP 12390 in the gateway's namespace, as a device on the same
    # host would; the gateway's search socket shares it and its datagrams still go out.
    beside = start(topo, client_program(launcher), GATEWAY)
    try:
        def bound() -> bool:
            assert beside.poll() is None, "the listener ended"
            return ":12390 " in subprocess.run(topo.command(GATEWAY, "ss", "-H", "-u", "-a", "-n"),
                                               capture_output=True, text=True).stdout

        wait_until("the listener on UDP 12390", bound, 5, 0.05)
        rx = topo.udp_socket(DEVICE)
        search(topo, DEV1.encode())
        got = rx.collect(3, until=lambda d: len(d) >= 2)
        assert sorted((d.data, d.src[1], d.dst) for d in got) == [
            (b"\x00\x08\x00\x17" + GW1.encode(), 12390, DEV1),
            (b"\x00\x0a\x00\x17" + GW2.encode(), 12390, DEV1)], got
        assert gateway.stdout() == b""  # no "Specify By Search error" line
    finally:
        beside.send_signal(signal.SIGINT)
        assert finish(beside)[0] == 130
