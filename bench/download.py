"""A 10 MiB download with the client (one chunk in flight, the default window and a window
of 4) against a lock-step TFTP download, in short rounds with fresh servers."""

from __future__ import annotations

import os
import subprocess
import time

from rig import TFTP_BLKSIZE, TFTP_PORT, Rig, log, turned

BYTES = 10 * 1024 * 1024
# The clients timed, in the report's order.
KINDS = ("gateway-w1", "gateway", "gateway-w4", "tftp")


def measure(rig: Rig) -> dict:
    """Short rounds as for the relay: each starts the gateway and the TFTP server afresh
    and downloads once with every client, in an order that turns from round to round."""
    a = rig.args
    data = os.urandom(BYTES)
    tftp_root = rig.tftp_file("download.bin", data)

    out = rig.tmp / "downloaded.bin"
    client = [rig.binaries["client"], "get", "download.bin", out, "--quiet"]
    runs = {
        "gateway-w1": client + ["--window", "1"],
        "gateway": client,
        "gateway-w4": client + ["--window", "4"],
        "tftp": [rig.binaries["tftp"], "127.0.0.1", TFTP_PORT, "download.bin", out,
                 TFTP_BLKSIZE],
    }
    times = {k: [] for k in KINDS}
    for round_no in range(a.download_rounds):
        log(f"download round {round_no + 1} of {a.download_rounds}")
        gw = rig.start_gateway()
        rig.put_gateway_file("download.bin", data)
        tftpd = rig.start_tftpd(tftp_root)
        for kind in turned(KINDS, round_no):
            argv = runs[kind]
            rig.note(argv)
            # A download of a tenth of a second is timed three times a round: the
            # start of its processes is a fair part of it, and varies.
            tries = []
            for _ in range(3 if kind in ("gateway", "gateway-w4") else 1):
                if out.exists():
                    out.unlink()
                start = time.perf_counter()
                r = subprocess.run(rig.ns.command(argv), capture_output=True, timeout=600)
                tries.append(time.perf_counter() - start)
                if r.returncode != 0 or out.read_bytes() != data:
                    raise RuntimeError(f"{kind} download failed or differs: {r.stderr!r}")
            times[kind].append(sorted(tries)[len(tries) // 2])
        tftpd.stop()
        gw.stop()
    return times
