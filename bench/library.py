"""The relay through libzelvanor: the throughput run of the relay (32 frames in flight to
the gateway's echo peer) by bench_load, by bench_lib (the same client on the library's C
interface) and by bench/lib_relay.py (through the Python package), in short rounds with a
fresh gateway and echo peer, the three in an order that turns from round to round."""

from __future__ import annotations

import json
import os
import subprocess
import sys

from rig import GATEWAY_PORT, ROOT, SIZES, WARMUP_SECONDS, Rig, log, turned

# The clients, in the report's order.
CLIENTS = ("bench_load", "bench_lib", "python")
LABELS = {"bench_load": "bench_load (the bench's own client)",
          "bench_lib": "bench_lib (C, through libzelvanor)",
          "python": "lib_relay.py (Python, through the zelvanor package)"}


def measure(rig: Rig) -> dict:
    """{"throughput": {"client/size": [figures of each round]}}."""
    a = rig.args
    lib = rig.build / "libzelvanor" / "libzelvanor.so.1"
    env = {**os.environ, "PYTHONPATH": str(ROOT / "libzelvanor" / "python"),
           "ZELVANOR_LIBRARY": str(lib)}
    throughput = {f"{c}/{z}": [] for c in CLIENTS for z in SIZES}
    for round_no in range(a.rounds):
        log(f"library round {round_no + 1} of {a.rounds}")
        gw = rig.start_gateway()
        peer, name = rig.start_relay_peer(quiet=True)
        for size in SIZES:
            common = ["throughput", "--connect", f"127.0.0.1:{GATEWAY_PORT}", "--name", name,
                      "--size", size, "--inflight", 32, "--seconds", a.seconds,
                      "--warmup-seconds", WARMUP_SECONDS]
            for client in turned(CLIENTS, round_no):
                if client == "bench_load":
                    got = rig.load([*common[:3], "--proto", "frames", *common[3:]])
                else:
                    program = ([rig.binaries["lib"]] if client == "bench_lib" else
                               [sys.executable, ROOT / "bench" / "lib_relay.py"])
                    r = rig.run([*program, *common], timeout=120, capture_output=True,
                                text=True, env=env)
                    if r.returncode != 0:
                        raise RuntimeError(f"{client} failed: {r.stderr.strip()}")
                    got = json.loads(r.stdout)
                throughput[f"{client}/{size}"].append(got)
        peer.stop()
        gw.stop()
    return {"throughput": throughput}
