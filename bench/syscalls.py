"""System calls per relayed message of each router, and the gateway's per chunk of a
lock-step download, counted with strace -c."""

from __future__ import annotations

import os
import signal
import subprocess
import time

from parsers import parse_strace
from rig import PORTS, PROTOS, Rig

# System calls are counted over a fixed number of relays, so that figures of different
# versions compare: (label, bench_load mode, frame size, messages, messages in flight).
RUNS = (("one in flight, 64 B", "latency", 64, 2000, 1),
        ("32 in flight, 64 B", "throughput", 64, 20000, 32),
        ("32 in flight, 1024 B", "throughput", 1024, 20000, 32))
# The file service's calls are counted over a lock-step download of this many bytes.
DOWNLOAD_BYTES = 1024 * 1024
DOWNLOAD_LABEL = "one chunk in flight, 1 MiB"


def measure(rig: Rig) -> list:
    """strace -c on each router over fixed numbers of relays: calls per relayed message,
    as rows [router, label, messages relayed, {call: calls per message}]."""
    gw = rig.start_gateway()
    peer, name = rig.start_relay_peer()
    brokers = rig.start_brokers()
    routers = {"gateway": gw, "mosquitto": brokers[0], "nats": brokers[1]}
    rows = []
    for label, mode, size, count, inflight in RUNS:
        for setup, router in routers.items():
            out = rig.tmp / f"strace-{setup}-{mode}-{size}.txt"
            tracer = trace(rig, router, out)
            argv = [mode, "--connect", f"127.0.0.1:{PORTS[setup]}", "--proto",
                    PROTOS[setup], "--size", size, "--count", count]
            argv += ["--name", name] if setup == "gateway" else []
            argv += ["--warmup", 0] if mode == "latency" else ["--inflight", inflight]
            rig.load(argv)
            calls = untrace(tracer, out)
            relayed = 2 * count  # there and back
            rows.append([setup, label, relayed, {k: v / relayed for k, v in calls.items()}])
    rows.append(download_calls(rig, gw))
    for p in (*brokers, peer, gw):
        p.stop()
    return rows


def trace(rig: Rig, router, out):
    # -f: nats-server runs several threads, all of which are counted.
    tracer = rig.start(["strace", "-c", "-f", "-o", out, "-p", router.pid], name="strace")
    deadline = time.monotonic() + 10
    while "attached" not in tracer.errors():
        if time.monotonic() > deadline or not tracer.running():
            raise RuntimeError(f"strace did not attach: {tracer.errors()}")
        time.sleep(0.02)
    return tracer


def untrace(tracer, out) -> dict:
    tracer.proc.send_signal(signal.SIGINT)  # detaches and writes the summary
    tracer.proc.wait(10)
    tracer.stop()
    return parse_strace(out.read_text())


def download_calls(rig: Rig, gw) -> list:
    """The gateway's calls per chunk of a lock-step download (one chunk in flight), as
    a row like the relays' with the chunks served in place of the frames relayed."""
    data = os.urandom(DOWNLOAD_BYTES)
    rig.put_gateway_file("syscalls.bin", data)
    out = rig.tmp / "strace-gateway-download.txt"
    got = rig.tmp / "syscalls-downloaded.bin"
    tracer = trace(rig, gw, out)
    argv = [rig.binaries["client"], "get", "syscalls.bin", got, "--quiet", "--window", "1"]
    rig.note(argv)
    r = subprocess.run(rig.ns.command(argv), capture_output=True, timeout=300)
    calls = untrace(tracer, out)
    if r.returncode != 0 or got.read_bytes() != data:
        raise RuntimeError(f"traced download failed or differs: {r.stderr!r}")
    # The last request, at the end of the file, is answered with no bytes and the end flag.
    chunks = DOWNLOAD_BYTES // 1024 + 1
    return ["gateway-download", DOWNLOAD_LABEL, chunks, {k: v / chunks for k, v in calls.items()}]
