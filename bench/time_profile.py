"""Where the time goes in the figures that are set by the kernel's path rather than by the
gateway's code: the 64-byte relay throughput and the lock-step download, measured with perf
on every run."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time

from parsers import parse_perf_report, parse_perf_stat, perf_shares
from rig import TFTP_BLKSIZE, TFTP_PORT, Process, Rig, cores_busy, cpu_times

from harness.processes import newest_child  # noqa: E402  (tests/harness, put on the path by rig)

# Messages of the 64-byte relay run the profile is taken over, samples per second, and the
# size of the lock-step download it times and profiles.
FRAMES = 1_000_000
HZ = 2999
DOWNLOAD_BYTES = 20 * 1024 * 1024


def measure(rig: Rig) -> dict:
    """The router's CPU time per frame (perf stat -p over a run of a fixed number of
    frames), the share of it in the kernel and in the program (perf record, cpu-clock
    samples by binary) and the kernel's leading functions; how busy the machine was. For
    the download, the same of the gateway per chunk, how busy the machine was, and the
    downloads again with both sides on one core."""
    out = {"relay": {}, "download": {}}
    procs, name = rig.start_relay_servers(quiet=True)
    socat_parent = next(p for p in procs["others"] if p.name == "socat")
    gateway = next(p for p in procs["others"] if p.name == "Quorvel")
    for setup in ("gateway", "socat"):
        figures = {}
        for part, count in (("stat", FRAMES), ("record", FRAMES // 2)):
            argv = [rig.binaries["load"], "throughput", *rig.target(setup, name),
                    "--size", 64, "--inflight", 32, "--count", count]
            rig.note(argv)
            load = rig.process(argv, stdout=subprocess.PIPE, name="bench_load")
            # The router: the gateway, or the socat child forked for this connection.
            pid = gateway.pid if setup == "gateway" else child_of(socat_parent.pid)
            if part == "stat":
                before = cpu_times()
                stat = perf_stat(rig, pid, until=load)
                figures["cores_busy"] = cores_busy(before, cpu_times())
                relayed = 2 * count  # there and back
                figures["cpu_us_per_frame"] = stat["task-clock"] * 1000 / relayed
                figures["switches_per_frame"] = stat["context-switches"] / relayed
            else:
                figures.update(perf_record(rig, pid, f"relay-{setup}", until=load))
            result = json.loads(load.read_line(120))
            load.proc.wait(30)
            if part == "stat":
                figures["frames_per_s"] = result["frames_per_s"]
        out["relay"][setup] = figures
    rig.stop_all(procs)
    out["download"] = download(rig)
    return out


def download(rig: Rig) -> dict:
    data = os.urandom(DOWNLOAD_BYTES)
    tftp_root = rig.tftp_file("profile.bin", data)
    got = rig.tmp / "profiled.bin"
    chunks = DOWNLOAD_BYTES // 1024 + 1
    result = {}
    for pin in ([], ["taskset", "-c", "0"]):
        rig.pin = pin
        try:
            gw = rig.start_gateway()
            rig.put_gateway_file("profile.bin", data)
            tftpd = rig.start_tftpd(tftp_root)
            runs = {"gateway-w1": [rig.binaries["client"], "get", "profile.bin", got,
                                   "--quiet", "--window", "1"],
                    "tftp": [rig.binaries["tftp"], "127.0.0.1", TFTP_PORT, "profile.bin",
                             got, TFTP_BLKSIZE]}
            for kind, argv in runs.items():
                if got.exists():
                    got.unlink()
                rig.note(argv)
                before = cpu_times()
                start = time.perf_counter()
                client = rig.process(argv, name=kind)
                stat = perf_stat(rig, gw.pid, until=client) if not pin and \
                    kind == "gateway-w1" else None
                client.wait_exit(600)
                elapsed = time.perf_counter() - start
                busy = cores_busy(before, cpu_times())
                if client.proc.returncode != 0 or got.read_bytes() != data:
                    raise RuntimeError(f"profiled {kind} download failed or differs")
                key = kind + ("-one-core" if pin else "")
                result[key] = {"seconds": elapsed, "us_per_chunk": elapsed * 1e6 / chunks,
                               "cores_busy": busy}
                if stat:
                    result[key]["gateway_cpu_us_per_chunk"] = stat["task-clock"] * 1000 / chunks
            if pin:
                # The gateway's own profile over one more lock-step download, on one
                # core: what its calls cost, without the wake-ups across cores.
                client = rig.process(runs["gateway-w1"], name="profiled get")
                result["gateway-w1-one-core"].update(perf_record(rig, gw.pid, "download",
                                                                 until=client))
                client.wait_exit(600)
            tftpd.stop()
            gw.stop()
        finally:
            rig.pin = []
    return result


def child_of(pid: int) -> int:
    child = newest_child(pid)
    if child is None:
        raise RuntimeError(f"process {pid} started no child")
    return child


def perf_stat(rig: Rig, pid: int, until: Process) -> dict:
    """perf stat's task-clock (ms) and context switches of a process until another
    process ends."""
    out = rig.tmp / "perf-stat.txt"
    rig.note(["perf", "stat", "-e", "task-clock,context-switches", "-p", "PID"])
    perf_until(["perf", "stat", "-x,", "-o", out, "-e", "task-clock,context-switches",
                "-p", pid], until)
    return parse_perf_stat(out.read_text())


def perf_until(argv: list, until: Process) -> None:
    """Runs perf attached to a process until another one ends (perf writes its figures
    when interrupted)."""
    perf = subprocess.Popen([str(a) for a in argv], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        until.proc.wait(600)
    finally:
        perf.send_signal(signal.SIGINT)
        perf.wait(120)


def perf_record(rig: Rig, pid: int, label: str, until: Process) -> dict:
    """cpu-clock samples of a process until another process ends: the share in the
    kernel and in the program itself (with its C library), and the kernel's leading
    functions."""
    data = rig.tmp / f"perf-{label}.data"
    rig.note(["perf", "record", "-e", "cpu-clock", "-F", HZ, "-p", "PID"])
    perf_until(["perf", "record", "-q", "-g", "-e", "cpu-clock", "-F", HZ, "-p", pid,
                "-o", data], until)
    rows = {}
    for sort, children in (("dso", "--no-children"), ("sym", "--no-children"),
                           ("calls", "--children")):
        r = subprocess.run(["perf", "report", "-i", str(data), children, "--sort",
                            "sym" if sort == "calls" else sort, "--stdio", "-q", "-g",
                            "none"], capture_output=True, text=True, timeout=300)
        rows[sort] = parse_perf_report(r.stdout)
    return perf_shares(rows["dso"], rows["sym"], rows["calls"])
