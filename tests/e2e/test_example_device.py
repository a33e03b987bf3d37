"""examples/device.c, the reference device, against the real gateway: it finds the gateway
by its announcements across the veth links from the device namespace, registers as a
device (an observer sees it), registers again after the gateway restarts, and echoes what
is relayed to it. Datagrams that are no announcements and a gateway that answers nothing
neither stop it nor make it spin.
"""

import os
import re
import select
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

import harness
from harness import DEV1, DEVICE, GATEWAY, GW1, GW2
from harness.processes import Process

NAME = rb"(?:10\.1\.2\.9|172\.16\.0\.10):\d+"


def device_program(launcher) -> Path:
    """The device of the build under test; the native default build's for a gateway that
    comes without one (the Windows build)."""
    own = launcher.program.parent.parent / "examples" / "device"
    fallback = harness.REPO_ROOT / "build/default/examples/device"
    for candidate in (own, fallback):
        if os.access(candidate, os.X_OK):
            return candidate
    pytest.fail(f"the example device is missing ({own}); build it first", pytrace=False)


@pytest.fixture
def start_device(topo, launcher, tmp_path):
    started = []

    def start(*args, sigint_ignored=False):
        """sigint_ignored: started as a shell starts a job with '&'."""
        prefix = ["sh", "-c", 'trap "" INT; exec "$@"', "sh"] if sigint_ignored else []
        p = Process(topo.command(DEVICE, *prefix, str(device_program(launcher)), *args),
                    tmp_path / f"device{len(started)}.err", stdout=subprocess.PIPE,
                    name="device")
        started.append(p)
        return p

    yield start
    for p in started:
        p.stop()
        assert b"ERROR: AddressSanitizer" not in p.stderr()
        assert b"runtime error:" not in p.stderr()


def wait_line(device, pattern: bytes, timeout: float) -> re.Match:
    """The next line of the device's output; it must match pattern."""
    line = device.read_line(timeout).encode()
    m = re.fullmatch(pattern, line)
    assert m, line
    return m


def wake_ups(pid: int) -> int:
    """Context switches of a process so far: a process that sleeps in its waits makes
    few, a busy loop thousands a second."""
    fields = dict(line.split(":", 1) for line in
                  Path(f"/proc/{pid}/status").read_text().splitlines())
    return int(fields["voluntary_ctxt_switches"]) + int(fields["nonvoluntary_ctxt_switches"])


def test_finds_registers_echoes_and_comes_back_after_a_restart(topo, start_gateway,
                                                              start_device):
    gateway = start_gateway()
    observer = topo.tcp_client(source=(DEV1, 40301))
    observer.send(25, b"3")
    assert observer.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40301"

    device = start_device("--hwaddr", "02:00:00:00:03:01")
    wait_line(device, rb"device: waiting for the gateway's announcement on UDP port 12390", 5)
    # The gateway's endpoints announce every 10 seconds, on both links.
    address = wait_line(device, rb"device: the gateway announces itself at (\S+)",
                        15).group(1)
    assert address in (GW1.encode(), GW2.encode())
    # Its address text is the connection's local address, on the link it announced on.
    local = DEV1 if address == GW1.encode() else harness.DEV2
    name = wait_line(device, rb"device: registered as (" + NAME + rb") \(2 0 "
                     rb"02:00:00:00:03:01 " + re.escape(local.encode()) + rb"\)", 5).group(1)
    assert name.startswith(local.encode() + b":")
    assert observer.recv_frame() == b"\x00%c\x00\x1a" % (len(name) + 2) + name + b" 0"

    # A frame relayed to the device comes back to its sender byte for byte, whatever the
    # bytes (NUL, CR, LF, high bytes), up to the largest frame the gateway relays.
    peer = topo.tcp_client(source=(DEV1, 40302))
    peer.send(25, b"0")
    assert peer.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40302"
    for code, text in ((300, b" hello"), (65535, b""),
                       (7, b" all " + bytes(range(256)) * 4),
                       (301, b" " + b"x" * (2044 - len(name) - 1))):
        sent = name + text
        peer.send(code, sent)
        header = len(sent).to_bytes(2, "big") + code.to_bytes(2, "big")
        assert peer.recv_frame() == header + sent

    # The gateway goes away and comes back: the device registers again within its back-off.
    gateway.stop()
    gateway.expect_exit = True
    wait_line(device, rb"device: " + re.escape(address) + rb":52554: the gateway closed the "
              rb"connection; connecting again in 0\.5 s", 5)
    start_gateway()
    again = topo.tcp_client(source=(DEV1, 40303))
    again.send(25, b"3")
    assert again.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40303"
    # Attempts while the gateway was still away, and an announcement of its other address
    # heard meanwhile, may come first.
    deadline = time.monotonic() + 20
    while True:
        line = device.read_line(max(0.1, deadline - time.monotonic())).encode()
        m = re.fullmatch(rb"device: registered as (" + NAME + rb") .*", line)
        if m:
            break
        assert re.fullmatch(rb"device: the gateway announces itself at .*|"
                            rb"device: .*: Connection refused; connecting again in .*", line), line
    name = m.group(1)
    notice = again.recv_frame(timeout=20)
    assert notice == b"\x00%c\x00\x1a" % (len(name) + 2) + name + b" 0"

    device.proc.send_signal(signal.SIGTERM)
    assert device.wait_exit(5) == 143
    assert device.read_line(1) == "device: terminated"


def test_ignores_what_is_no_announcement_and_outlasts_a_silent_gateway(topo, start_device):
    """No gateway runs: the datagrams come from a test socket in the gateway namespace,
    and a listener there that accepts and never answers stands in for the gateway."""
    silent = topo.socket(GATEWAY)
    silent.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    silent.bind((GW1, 52554))
    silent.listen(4)
    sender = topo.socket(GATEWAY, socket.SOCK_DGRAM)

    # Started with SIGINT ignored, as a job in the background is.
    device = start_device(sigint_ignored=True)
    wait_line(device, rb"device: waiting for the gateway's announcement on UDP port 12390", 5)
    garbage = [
        b"",                                          # empty
        b"\x00",                                      # shorter than a header
        b"\x00\x08\x00\x18" b"10.1.2.3",              # another code
        b"\x00\x09\x00\x17" b"10.1.2.3",              # a length that does not fit
        b"\x00\x09\x00\x17" b"999.1.2.3",             # no address
        b"\x00\x08\x00\x17" b"10.1.2.\x00",           # a NUL in the text
        b"\x00\x07\x00\x17" b"0.0.0.0",               # no one's address
        b"\x00\x0f\x00\x17" b"255.255.255.255",       # everyone's
        b"\x00\x10\x00\x17" b"10.1.2.3.4.5.6.7",      # too long for an address
        b"\x05\xdc\x00\x17" + b"1" * 1500,            # large
    ]
    for data in garbage:
        sender.sendto(data, (DEV1, 12390))
    err = device.stderr_path
    harness.wait_until("the garbage told apart",
                       lambda: err.read_bytes().count(b"not an announcement\n") >= len(garbage), 5)
    assert device.running()

    # A real announcement: the device connects, gets no answer, and waits to try again,
    # asleep meanwhile.
    sender.sendto(b"\x00\x08\x00\x17" b"10.1.2.3", (DEV1, 12390))
    wait_line(device, rb"device: the gateway announces itself at 10\.1\.2\.3", 5)
    silent.settimeout(5)
    first, _ = silent.accept()
    before = wake_ups(device.pid)
    wait_line(device, rb"device: 10\.1\.2\.3:52554: no answer to the registration within 5 s; "
              rb"connecting again in 0\.5 s", 8)
    # The registration it sent: role 2, its hardware address made from the host name, and
    # the address it connected from.
    first.settimeout(1)
    registration = first.recv(100)
    assert re.fullmatch(rb"\x00\x1e\x00\x19" rb"2 0 02:00(?::[0-9a-f]{2}){4} 10\.1\.2\.9",
                        registration), registration
    second, _ = silent.accept()
    assert wake_ups(device.pid) - before < 100

    device.proc.send_signal(signal.SIGINT)
    assert device.wait_exit(5) == 130
    assert device.read_line(1) == "device: interrupted"
    first.close()
    second.close()


def test_a_given_address_skips_discovery_and_bad_arguments_are_usage_errors(
        topo, gateway, launcher, start_device):
    program = str(device_program(launcher))
    for args in (["--bogus"], ["-g"], ["-g", "10.1.2.3:0"], ["-g", "10.1.2.3:x"],
                 ["-a", "02:00:00:00:00"], ["-a", "02:00:00:00:00:1ff"]):
        r = subprocess.run(topo.command(DEVICE, program, *args), capture_output=True,
                           timeout=10)
        assert (r.returncode, r.stdout) == (2, b""), (args, r)
        assert r.stderr.startswith(b"device: ") and b"\nUsage: device " in r.stderr, r.stderr

    # Registered at once: no announcement is waited for (the first comes 10 s after start).
    device = start_device("-g", GW1, "-a", "02:00:00:00:03:0A")
    wait_line(device, rb"device: registered as 10\.1\.2\.9:\d+ \(2 0 02:00:00:00:03:0a "
              rb"10\.1\.2\.9\)", 5)


def test_the_name_a_hostile_gateway_gives_is_printed_escaped(topo, launcher, start_device):
    from test_device import FakeGateway
    fake = FakeGateway(topo)
    try:
        device = start_device("--gateway", GW1)
        name = (b"\x1b[2J\x07\x7f" b"\xc2\x9b" b"\x9b\xff\x00\t\\" + "é".encode() +
                b"\xe0\x80\x80ok")
        fake.accept(name)
        # C0, DEL and C1 (raw and in UTF-8), invalid UTF-8 (an overlong form too): visible
        # escapes; printable UTF-8 as it is.
        shown = (rb"\x1b[2J\x07\x7f\u009b\x9b\xff\x00\t\\" + "é".encode() + rb"\xe0\x80\x80ok")
        # Raw bytes: whatever the device writes, before any decoding.
        fd = device.proc.stdout.fileno()
        out = b""
        deadline = time.monotonic() + 10
        while b"device: registered as " not in out or not out.endswith(b"\n"):
            assert select.select([fd], [], [], max(0.0, deadline - time.monotonic()))[0], out
            chunk = os.read(fd, 4096)
            assert chunk, out
            out += chunk
        line = out[out.index(b"device: registered as "):].split(b"\n")[0]
        assert line.startswith(b"device: registered as " + shown + b" (2 0 "), line
    finally:
        fake.close()
