"""The relay against its peers: round trips (in turns, and again on one core), throughput
and the mesh of 61 clients, in many short rounds with fresh servers."""

from __future__ import annotations

from pathlib import Path

from rig import (MESH_INFLIGHT, MESH_PEERS, MESH_SETUPS, PORTS, PROTOS, SETUPS, SIZES,
                 WARMUP_SECONDS, Rig, cores_busy, cpu_times, log, turned)


def measure(rig: Rig) -> dict:
    """The round trips (round_trips), then many short rounds of throughput and mesh.
    Every round starts every server afresh and runs each setup once per figure, the
    setups interleaved in an order that turns from round to round, so that a ratio of one
    round compares figures taken within seconds of each other and no setup always
    follows the same one."""
    a = rig.args
    latency, samples = round_trips(rig, a.latency_rounds)
    rig.pin = ["taskset", "-c", "0"]
    try:
        pinned, _ = round_trips(rig, a.pinned_rounds)
    finally:
        rig.pin = []
    throughput = {(s, z): [] for s in SETUPS for z in SIZES}
    mesh = {(s, z): [] for s in MESH_SETUPS for z in SIZES}
    broker_memory = {}
    for round_no in range(a.rounds):
        log(f"relay round {round_no + 1} of {a.rounds}")
        procs, name = rig.start_relay_servers()
        order = turned(SETUPS, round_no)
        mesh_order = [s for s in order if s in MESH_SETUPS]
        for size in SIZES:
            for setup, rate in rates(rig, order, size, name).items():
                throughput[(setup, size)].append(rate)
            for setup, rate in mesh_rates(rig, mesh_order, size).items():
                mesh[(setup, size)].append(rate)
        # The brokers' memory after a round, the largest of all rounds.
        for p in procs["brokers"][:2]:
            kib = p.memory_kib()
            old = broker_memory.get(p.name)
            if old is None or kib["VmHWM"] > old["VmHWM"]:
                broker_memory[p.name] = kib
        rig.stop_all(procs)
    return {"latency": latency, "pinned": pinned, "throughput": throughput, "mesh": mesh,
            "samples": samples, "broker_memory": broker_memory}


def rates(rig: Rig, order: tuple, size: int, name: str) -> dict:
    """Each setup's throughput of one round, from --parts-rate load generators in turn
    (one by default: a connection's rate grows over its first few hundred milliseconds on
    some setups, so shorter runs are not the same measurement), the setups interleaved;
    the first WARMUP_SECONDS of each are not counted."""
    a = rig.args
    runs = {setup: [] for setup in order}
    for _part in range(a.parts_rate):
        for setup in order:
            before = cpu_times()
            r = rig.load(["throughput", *rig.target(setup, name), "--size", size,
                          "--inflight", 32, "--seconds", a.seconds / a.parts_rate,
                          "--warmup-seconds", WARMUP_SECONDS])
            r["cores_busy"] = cores_busy(before, cpu_times())
            runs[setup].append(r)
    return {setup: pooled_rate(runs[setup], size) for setup in order}


def mesh_rates(rig: Rig, order: list, size: int) -> dict:
    """Each router's mesh rate of one round, as rates() takes its figures."""
    a = rig.args
    runs = {setup: [] for setup in order}
    for _part in range(a.parts_rate):
        for setup in order:
            argv = ["mesh", "--connect", f"127.0.0.1:{PORTS[setup]}", "--proto",
                    PROTOS[setup], "--size", size, "--inflight", MESH_INFLIGHT,
                    "--seconds", a.seconds / a.parts_rate,
                    "--warmup-seconds", WARMUP_SECONDS]
            if setup == "socat":
                # Every sending client of the mesh as a connection of its own through
                # socat to the echo server.
                argv += ["--peers", (MESH_PEERS + 1) // 2, "--forwarder", 1]
            else:
                argv += ["--peers", MESH_PEERS]
            runs[setup].append(rig.load(argv))
    return {setup: pooled_rate(runs[setup], size) for setup in order}


def round_trips(rig: Rig, rounds: int) -> tuple[dict, dict]:
    """The round trip with one message in flight, in many short rounds, each with every
    server started afresh. Within a round one load generator measures every setup in
    turns of a hundred round trips: on a 2-core machine each process's wake-ups land on
    one core or the other as the scheduler places them, which shifts every figure of a
    setup by up to four times from one start of its processes to the next, and the
    machine's state drifts from minute to minute besides. Turns of milliseconds put all
    setups in the same stretch of time; many fresh starts give the median its footing.
    With rig.pin set, every process runs on one core: the path's own cost, without the
    placement."""
    a = rig.args
    what = "on one core" if rig.pin else "in turns"
    latency = {(s, z): [] for s in SETUPS for z in SIZES}
    samples = {(s, z): [] for s in SETUPS for z in SIZES}
    for round_no in range(rounds):
        if round_no % 10 == 0:
            log(f"round trips {what}: rounds {round_no + 1}-{min(rounds, round_no + 10)} "
                f"of {rounds}")
        procs, name = rig.start_relay_servers(quiet=True)
        order = turned(SETUPS, round_no)
        targets = ",".join(
            f"{s}=127.0.0.1:{PORTS[s]}/{PROTOS[s]}" + (f"/{name}" if PROTOS[s] == "frames"
                                                      else "") for s in order)
        for size in SIZES:
            # A fresh load generator for each part: new connections, and so new socat
            # children and new gateway peers, each placed anew.
            got = {setup: [] for setup in order}
            for _part in range(a.parts):
                file = rig.tmp / f"lat-{size}.txt"
                count = a.count // a.parts
                rig.load(["latency", "--targets", targets, "--size", size,
                          "--count", count, "--warmup", count // 10,
                          "--batch", a.batch, "--samples", file])
                for setup in order:
                    got[setup] += [float(x) for x in
                                   Path(f"{file}.{setup}").read_text().split()]
            for setup in order:
                latency[(setup, size)].append(summary(got[setup]))
                samples[(setup, size)] += got[setup]
        rig.stop_all(procs)
    return latency, samples


def pooled_rate(runs: list, size: int) -> dict:
    """One figure of several rate runs: all their frames over all their time."""
    frames = sum(r["frames"] for r in runs)
    seconds = sum(r["seconds"] for r in runs)
    pooled = {"frames": frames, "seconds": seconds, "frames_per_s": frames / seconds,
              "mib_per_s": frames / seconds * size / 1048576}
    if all("cores_busy" in r for r in runs):
        pooled["cores_busy"] = sum(r["cores_busy"] * r["seconds"] for r in runs) / seconds
    return pooled


def summary(us: list) -> dict:
    """p50, p99 and mean of round-trip times, as bench_load reports them."""
    us = sorted(us)
    at = lambda p: us[min(len(us) - 1, int(p * len(us)))]  # noqa: E731
    return {"count": len(us), "p50_us": at(0.50), "p99_us": at(0.99),
            "mean_us": sum(us) / len(us)}
