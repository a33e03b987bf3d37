"""Peak resident memory: a bare C++ program, the gateway just started, and the gateway
with 61 peers relaying."""

from __future__ import annotations

import json
import subprocess
import time

from rig import GATEWAY_PORT, MESH_INFLIGHT, MESH_PEERS, Rig


def measure(rig: Rig) -> dict:
    bare = rig.process([rig.binaries["bare"]], stdin=subprocess.PIPE, name="bare")
    rig.note([rig.binaries["bare"]])
    time.sleep(0.3)
    bare_kib = bare.memory_kib()
    bare.stop()

    gw = rig.start_gateway()
    time.sleep(0.3)
    idle = gw.memory_kib()
    full = [rig.binaries["load"], "mesh", "--connect", f"127.0.0.1:{GATEWAY_PORT}",
            "--peers", MESH_PEERS, "--size", 1024, "--inflight", MESH_INFLIGHT,
            "--seconds", rig.args.seconds]
    rig.note(full)
    mesh = rig.process(full, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                       name="bench_load mesh")
    result = json.loads(mesh.read_line(120))
    loaded = gw.memory_kib()  # every peer still connected
    mesh.proc.stdin.write(b"\n")
    mesh.proc.stdin.flush()
    mesh.proc.wait(10)
    if mesh.proc.returncode != 0:
        raise RuntimeError(f"mesh failed: {mesh.errors()}")
    mesh.stop()
    gw.stop()
    return {"bare": bare_kib, "idle": idle, "loaded": loaded, "mesh": result}
