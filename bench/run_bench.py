#!/usr/bin/env python3
"""Runs the benchmarks of the gateway and writes docs/BENCHMARKS.md.

Everything that opens a socket runs inside a private network namespace made here, with
loopback as its only interface: the gateway, the brokers, the echo peers, socat, the TFTP
server and client, and the load generator. The namespace, the processes started here
(ended by PID) and the temporary files are removed on every way out.

    sudo bench/run_bench.py --build build/default            writes docs/BENCHMARKS.md
    sudo bench/run_bench.py --build build/default --quick    every setup briefly, for
                                                             checking that the benchmark works;
                                                             writes build/bench-quick/
    sudo bench/run_bench.py --only syscalls [--gateway PATH]  one part, its raw figures as
                                                             JSON on standard output (to
                                                             compare two builds of the gateway)

The figures of a shared 2-core machine change state from minute to minute, for every
router alike. So the relay and the download run as many short rounds; every round starts
its servers afresh and runs the setups interleaved, and a ratio is the median of the
ratios taken within each round, given with their range.

Setups compared for the relay (every echoed payload checked byte for byte):
    direct     load generator -> TCP echo server                     (the floor)
    socat      load generator -> socat TCP-LISTEN,fork -> echo server (a plain TCP forwarder)
    gateway    load generator -> Quorvel -> echo peer, relayed back by name (frames, code 300)
    mosquitto  load generator -> mosquitto -> echo client, MQTT 3.1.1 QoS 0: the load
               generator publishes to the echo client's topic, which republishes to its own
    nats       load generator -> nats-server -> echo client, the same with core NATS PUB/SUB
A broker's payload is the gateway frame's payload: the frame size less its 4-byte header.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import signal
import sys
from pathlib import Path

import download
import figures
import library
import memory
import microbench
import relay
import syscalls
import time_profile
from report import git_revision, render, write_plot
from rig import PLOT_NAME, ROOT, Rig, log

# The parts of a run, in the order they run; each module's measure(rig) gives its figures.
PARTS = {"relay": relay, "library": library, "syscalls": syscalls, "memory": memory,
         "download": download, "profile": time_profile, "micro": microbench}

# A stopped run still ends its processes and removes its namespace (the clean-up at exit).
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
signal.signal(signal.SIGINT, lambda *_: sys.exit(130))


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build/default")
    p.add_argument("--out", default=None,
                   help="the report (docs/BENCHMARKS.md; build/bench-quick/BENCHMARKS.md "
                        "with --quick)")
    p.add_argument("--gateway", default=None,
                   help="the Quorvel binary to measure (default: the build's)")
    p.add_argument("--only", choices=tuple(PARTS),
                   help="run one part and print its raw figures as JSON")
    p.add_argument("--rounds", type=int, default=16,
                   help="rounds of throughput and mesh")
    p.add_argument("--parts-rate", type=int, default=1,
                   help="fresh load generators per setup and round of throughput and mesh")
    p.add_argument("--latency-rounds", type=int, default=40,
                   help="rounds of round trips, the setups in turns")
    p.add_argument("--pinned-rounds", type=int, default=3,
                   help="rounds of round trips with every process on one core")
    p.add_argument("--count", type=int, default=2000,
                   help="round trips per setup and round")
    p.add_argument("--seconds", type=float, default=0.5)
    p.add_argument("--parts", type=int, default=4,
                   help="fresh load generators per round of round trips")
    p.add_argument("--batch", type=int, default=100,
                   help="round trips per router's turn")
    p.add_argument("--download-rounds", type=int, default=9)
    p.add_argument("--micro-repetitions", type=int, default=5)
    p.add_argument("--micro-min-time", type=float, default=0.2)
    p.add_argument("--quick", action="store_true",
                   help="every setup briefly, for checking that the benchmark works")
    p.add_argument("--render", metavar="FIGURES",
                   help="write the report again from a run's figures (each run leaves them "
                        "in build/bench.figures), e.g. after bench/analysis.md changed")
    args = p.parse_args()
    if args.render:
        return render_again(Path(args.render), args.out)
    if args.quick:
        args.rounds, args.count, args.seconds = 2, 1000, 0.2
        args.latency_rounds, args.pinned_rounds, args.parts, args.parts_rate = 2, 1, 2, 1
        args.download_rounds, args.micro_repetitions, args.micro_min_time = 1, 1, 0.02
    if args.out is None:
        args.out = "build/bench-quick/BENCHMARKS.md" if args.quick else "docs/BENCHMARKS.md"
    if os.geteuid() != 0:
        raise SystemExit("bench: needs root to create the network namespace")

    started = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    load_before = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    rig = Rig(args)
    if args.only:
        log(f"namespace {rig.ns.name}; {args.only}")
        got = PARTS[args.only].measure(rig)
        if args.only == "relay":
            got = {k: {f"{s} {z}": v for (s, z), v in got[k].items()}
                   for k in ("latency", "pinned", "throughput", "mesh")}
        print(json.dumps(got, indent=1))
        return 0
    parts = {}
    for name, part in PARTS.items():
        log(f"namespace {rig.ns.name}; {name}" if name == "relay" else name)
        parts[name] = part.measure(rig)

    out = (ROOT / args.out).resolve()
    out.parent.mkdir(parents=True, exist_ok=True)
    write_plot(parts["relay"]["samples"], rig.tmp, out.parent / PLOT_NAME)
    run = figures.Run(args, rig.build, list(rig.commands), git_revision(), started,
                      load_before, parts)
    out.write_text(render(run))
    saved = ROOT / "build" / ("bench-quick.figures" if args.quick else "bench.figures")
    figures.save(run, saved)
    log(f"wrote {out} and {out.parent / PLOT_NAME}; the figures in {saved}")
    return 0


def render_again(saved: Path, out: str | None) -> int:
    run = figures.load(saved)
    target = (ROOT / (out or run.args.out)).resolve()
    target.write_text(render(run))
    log(f"wrote {target} again from {saved}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
