"""The systemd unit's sandbox, from the source tree: the unit verifies and scores offline
(no systemd needs to run), it closes what the gateway never uses, and the gateway does
get by with what it leaves open (socket families, memory)."""

import os
import re
import shutil
import signal
import subprocess
from pathlib import Path

import pytest

from conftest import REPO

UNIT = REPO / "packaging/linux/quorvel.service"
QUORVEL = REPO / "build/default/app/Quorvel"
# The exposure score that docs/behaviour.md records for the unit.
RECORDED_EXPOSURE = 1.1


def unit_settings() -> dict:
    """Every Key=value of the unit; a key given several times keeps its values in order."""
    settings: dict = {}
    for line in UNIT.read_text().splitlines():
        if "=" in line and not line.startswith(("#", "[")):
            key, value = line.split("=", 1)
            settings.setdefault(key, []).append(value)
    return settings


def run(*argv, timeout=60):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout)


def test_unit_closes_what_the_gateway_never_uses():
    s = unit_settings()
    expected = {
        "RestrictAddressFamilies": ["AF_INET AF_NETLINK AF_UNIX"],
        # Ready once it listens; a stuck loop misses the watchdog; the status channel's
        # directory is the service's own and closed to others.
        "Type": ["notify"],
        "WatchdogSec": ["30s"],
        "RuntimeDirectory": ["zelvanor"],
        "RuntimeDirectoryMode": ["0700"],
        "ProtectHostname": ["yes"],
        "PrivateMounts": ["yes"],
        "MemoryMax": ["32M"],
        "LogRateLimitIntervalSec": ["30s"],
        "LogRateLimitBurst": ["100"],
        # Back soon after a watchdog kill; a loop of failures still stops.
        "Restart": ["on-failure"],
        "RestartSec": ["2s"],
        "StartLimitIntervalSec": ["5min"],
        "StartLimitBurst": ["10"],
    }
    for key, values in expected.items():
        assert s.get(key) == values, key
    # A file-size limit would kill the gateway with SIGXFSZ unless it handles the signal:
    # none is set here.
    assert "LimitFSIZE" not in s


def test_unit_verifies_offline(tmp_path):
    """`systemd-analyze verify` against a root of our own: the unit in place, the program
    it starts, and the system's own units for the default dependencies. A setting it
    cannot parse is only a warning, so any output at all fails."""
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is missing (scripts/install-deps test)")
    root = tmp_path / "root"
    (root / "etc/systemd/system").mkdir(parents=True)
    (root / "usr/bin").mkdir(parents=True)
    (root / "usr/lib/systemd").mkdir(parents=True)
    shutil.copy(UNIT, root / "etc/systemd/system/quorvel.service")
    program = root / "usr/bin/Quorvel"
    program.write_text("#!/bin/sh\n")
    program.chmod(0o755)
    shutil.copytree("/lib/systemd/system", root / "usr/lib/systemd/system", symlinks=True)

    # The manual page named by Documentation= is not in this root (test_deb.py verifies the
    # installed unit with it).
    r = run("systemd-analyze", "verify", "--man=no", f"--root={root}", "quorvel.service")
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr

    # The check sees what is wrong: a misspelt limit.
    unit = root / "etc/systemd/system/quorvel.service"
    unit.write_text(unit.read_text().replace("MemoryMax=32M", "MemoryMax=32MiBs"))
    r = run("systemd-analyze", "verify", "--man=no", f"--root={root}", "quorvel.service")
    assert "32MiBs" in r.stdout + r.stderr


def test_security_exposure_is_the_recorded_one():
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is missing (scripts/install-deps test)")
    r = run("systemd-analyze", "security", "--offline=yes", "--no-pager", str(UNIT))
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr
    found = re.search(r"Overall exposure level for quorvel\.service: ([0-9.]+)", r.stdout)
    assert found, r.stdout[-2000:]
    assert float(found.group(1)) <= RECORDED_EXPOSURE, r.stdout
    for check in ("RestrictAddressFamilies=~AF_PACKET", "RestrictAddressFamilies=~AF_(INET|INET6)",
                  "RestrictAddressFamilies=~AF_UNIX", "ProtectHostname=", "PrivateMounts="):
        line = next((x for x in r.stdout.splitlines() if check in x), "")
        # AF_INET stays open by design: the gateway is a network service; AF_UNIX for the
        # status channel and the service manager's notifications.
        want = "✗" if check.endswith(("AF_(INET|INET6)", "AF_UNIX")) else "✓"
        assert line.startswith(want), (check, line)


def gateway_child(tracer: int) -> int:
    """The process strace started, once it runs the gateway: a child caught between strace's
    fork and its exec is not the gateway yet."""
    from harness import wait_until

    def running_gateway():
        try:
            children = Path(f"/proc/{tracer}/task/{tracer}/children").read_text().split()
        except OSError:
            return None
        for child in children:
            try:
                if os.path.realpath(f"/proc/{child}/exe") == str(QUORVEL.resolve()):
                    return int(child)
            except OSError:
                continue
        return None

    return wait_until("strace running the gateway", running_gateway, 10)


def test_gateway_needs_no_more_than_the_unit_allows(tmp_path):
    """The gateway, under strace in a namespace of its own, starts, serves a registration,
    a device search and an address change: every socket it opens is of a family the unit
    allows, and its peak memory is far below the unit's limit."""
    if os.geteuid() != 0:
        pytest.skip("needs root for network namespaces")
    if not os.access(QUORVEL, os.X_OK) or shutil.which("strace") is None:
        pytest.skip("needs build/default/app/Quorvel and strace")
    from harness import DEV1, Topology, wait_until

    allowed = set(unit_settings()["RestrictAddressFamilies"][0].split())
    trace = tmp_path / "trace"
    work = tmp_path / "work"
    work.mkdir(mode=0o755)  # the gateway refuses a directory others can write
    # Its status channel goes into a runtime directory of the test's, never where a
    # person's own gateway has its channel.
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = {k: v for k, v in os.environ.items()
           if k not in ("RUNTIME_DIRECTORY", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
    env["XDG_RUNTIME_DIR"] = str(runtime)
    topo = Topology.create()
    tracer = gateway = None
    try:
        tracer = subprocess.Popen(
            ["ip", "netns", "exec", topo.gw, "strace", "-f", "-qq", "-e", "trace=socket",
             "-o", str(trace), str(QUORVEL)],
            cwd=work, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        gateway = gateway_child(tracer.pid)
        def connected():
            try:
                return topo.tcp_client(source=(DEV1, 44001))
            except OSError:
                return None

        c = wait_until("the gateway listening", connected, 10, 0.05)
        c.send(25, b"0")
        assert c.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:44001"
        c.send(22, b"10.1.2.9")
        topo.add_link("192.168.1.4", "192.168.1.9", metric=5)
        c.send(25, b"0")
        assert c.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:44001"
        status = Path(f"/proc/{gateway}/status").read_text()
        peak_kib = int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1))
    finally:
        for pid in (gateway, tracer.pid if tracer else None):
            if pid is not None:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if tracer is not None:
            tracer.wait(10)
        topo.destroy()

    families = set(re.findall(r"socket\((AF_\w+)", trace.read_text()))
    assert {"AF_INET", "AF_NETLINK", "AF_UNIX"} <= families and families <= allowed, families
    # MemoryMax is 32 MiB: the gateway stays below a quarter of it.
    assert peak_kib < 8 * 1024, f"peak resident memory {peak_kib} KiB"
