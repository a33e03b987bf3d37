"""The report of a benchmark run (docs/BENCHMARKS.md): figures, goals, the machine, the
round-trip plot, the commands that ran. render() writes one section after another, each
from the part of the run's figures it shows; a part that a saved run lacks is said to be
not measured."""

from __future__ import annotations

import os
import platform
import re
import statistics
import subprocess
from pathlib import Path

import download
import library
import time_profile
from figures import Run
from rig import (HOSTNAME, LABELS, MESH_INFLIGHT, MESH_PEERS, MESH_SETUPS, PEERS, PLOT_NAME,
                 ROOT, SETUPS, SIZES, TFTP_BLKSIZE, WARMUP_SECONDS, command_text)

# The goals, all in one place. Ratios are the gateway's figure over the other's.
GOALS = {
    # Relay throughput, 32 in flight: at least this many times the peer's, per frame size.
    "throughput": ((64, "socat", 1.2), (1024, "socat", 1.0), (1024, "nats", 1.2)),
    # Relay round trip, p50 and p99 at every size: at most this many times socat's.
    "round_trip_vs_socat": 0.9,
    # Ahead of both brokers on every figure (round trips below 1, rates above 1).
    "brokers": ("mosquitto", "nats"),
    # The 10 MiB download: at least this many times the lock-step TFTP download's rate.
    "download": (("gateway-w1", "one chunk in flight (`--window 1`)", 1.0),
                 ("gateway", "the default client", 5.0)),
    # System calls per relayed 1024-byte frame, 32 in flight: at most.
    "syscalls_per_frame": 0.25,
    # The gateway's peak resident memory with 61 peers relaying, MiB: at most.
    "memory_mib": 2.5,
    # The relay through libzelvanor's C interface, 32 in flight: at least this many times
    # bench_load's throughput, per frame size.
    "library": 0.9,
}

NOT_MEASURED = "Not measured in this run."


def median(values):
    return statistics.median(values)


def machine() -> list[str]:
    def first(cmd, pattern=None):
        try:
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
        except OSError:
            return "?"
        out = r.stdout + r.stderr
        if pattern:
            m = re.search(pattern, out, re.M)
            return m.group(1).strip() if m else "?"
        return out.splitlines()[0].strip() if out else "?"

    os_name = "?"
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("PRETTY_NAME="):
            os_name = line.split("=", 1)[1].strip('"')
    mem_kib = int(re.search(r"MemTotal:\s+(\d+)", Path("/proc/meminfo").read_text()).group(1))
    cpu = first(["lscpu"], r"^Model name:(.*)$")
    socat = first(["socat", "-V"], r"^socat version (\S+)")
    tftp = first(["in.tftpd", "-V"], r"^tftp-hpa ([^\s,]+)")
    mosquitto = first(["mosquitto", "-h"], r"^mosquitto version (\S+)")
    nats = first(["nats-server", "--version"], r"\bv(\d\S*)")
    return [
        f"- CPU: {cpu}, {os.cpu_count()} logical cores, "
        f"{mem_kib / 1024 / 1024:.1f} GiB memory",
        f"- System: {os_name}, Linux {platform.release()}",
        f"- Compiler: {first(['c++', '--version'])}",
        f"- socat {socat}; mosquitto {mosquitto}; nats-server {nats}; tftpd-hpa {tftp}",
    ]


def write_plot(samples: dict, tmp: Path, out: Path) -> None:
    """A distribution plot (cumulative fraction over round-trip time) per frame size."""
    files = {}
    for (setup, size), values in samples.items():
        values = sorted(values)
        n = len(values)
        points = 400
        path = tmp / f"cdf-{setup}-{size}.dat"
        with open(path, "w") as f:
            for i in range(points + 1):
                q = min(n - 1, int(i * (n - 1) / points))
                f.write(f"{values[q]:.3f} {q / max(1, n - 1):.5f}\n")
        files[(setup, size)] = path
    script = [
        "set encoding utf8",
        "set terminal svg size 960,420 dynamic font 'sans,11'",
        f"set output '{out}'",
        "set multiplot layout 1,2 title 'Relay round trip, one message in flight (cumulative)'",
        "set grid",
        "set logscale x",
        "set xlabel 'round trip (µs)'",
        "set ylabel 'fraction of round trips'",
        "set key bottom right",
        "set yrange [0:1]",
    ]
    for size in SIZES:
        script.append(f"set title '{size}-byte frames'")
        plots = [f"'{files[(s, size)]}' using 1:2 with lines lw 2 title '{LABELS[s]}'"
                 for s in SETUPS]
        script.append("plot " + ", ".join(plots))
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True, timeout=60)


def verdict(ok: bool) -> str:
    return "met" if ok else "**missed**"


class Figures:
    """The relay's figures: medians over the rounds, and ratios taken within each round
    (gateway over peer) whose median is what the goals are judged on."""

    def __init__(self, relay: dict) -> None:
        lat, thr, mesh = relay["latency"], relay["throughput"], relay["mesh"]
        one = relay["pinned"]
        self.runs = {
            "p50": {k: [r["p50_us"] for r in v] for k, v in lat.items()},
            "p99": {k: [r["p99_us"] for r in v] for k, v in lat.items()},
            "p50-1": {k: [r["p50_us"] for r in v] for k, v in one.items()},
            "p99-1": {k: [r["p99_us"] for r in v] for k, v in one.items()},
            "fps": {k: [r["frames_per_s"] for r in v] for k, v in thr.items()},
            "mib": {k: [r["mib_per_s"] for r in v] for k, v in thr.items()},
            "busy": {k: [r["cores_busy"] for r in v] for k, v in thr.items()},
            "mesh": {k: [r["frames_per_s"] for r in v] for k, v in mesh.items()},
        }

    def value(self, figure: str, setup: str, size: int) -> float:
        return median(self.runs[figure][(setup, size)])

    def ratios(self, figure: str, setup: str, peer: str, size: int) -> list:
        mine, theirs = self.runs[figure][(setup, size)], self.runs[figure][(peer, size)]
        return [m / t for m, t in zip(mine, theirs)]

    def ratio(self, figure: str, setup: str, peer: str, size: int) -> float:
        return median(self.ratios(figure, setup, peer, size))

    def ratio_text(self, figure: str, setup: str, peer: str, size: int) -> str:
        rs = self.ratios(figure, setup, peer, size)
        text = f"{median(rs):.2f} ×"
        if len(rs) > 1:
            text += f" ({min(rs):.2f}–{max(rs):.2f})"
        return text


def range_text(values: list) -> str:
    text = f"{median(values):.2f} ×"
    if len(values) > 1:
        text += f" ({min(values):.2f}–{max(values):.2f})"
    return text


def gateway_syscalls(syscalls: list, label: str) -> float:
    for setup, row_label, _relayed, calls in syscalls:
        if setup == "gateway" and row_label == label:
            return sum(calls.values())
    return float("nan")


def goals(run: Run) -> list:
    """(goal, result, verdict) rows of every goal whose figures the run has."""
    p = run.parts
    g = []
    if "relay" in p:
        f = Figures(p["relay"])
        for size, peer, floor in GOALS["throughput"]:
            r = f.ratio("fps", "gateway", peer, size)
            g.append((f"Relay throughput, 32 in flight, {size}-byte frames: ≥ {floor:.1f} × "
                      f"{peer}", f.ratio_text("fps", "gateway", peer, size), verdict(r >= floor)))
        ceiling = GOALS["round_trip_vs_socat"]
        for key in ("p50", "p99"):
            for size in SIZES:
                r = f.ratio(key, "gateway", "socat", size)
                one = f.ratio(f"{key}-1", "gateway", "socat", size)
                g.append((f"Relay round trip {key}, {size}-byte frames: ≤ {ceiling} × socat",
                          f.ratio_text(key, "gateway", "socat", size) +
                          f"; on one core {one:.2f} ×", verdict(r <= ceiling)))
        # Ahead of both brokers on every figure: lower round trips, higher rates.
        brokers = GOALS["brokers"]
        figures = [("p50", "round trip p50", False), ("p99", "round trip p99", False),
                   ("fps", "throughput, 32 in flight", True),
                   ("mesh", f"mesh of {MESH_PEERS} clients, frames/s", True)]
        for key, label, higher in figures:
            for size in SIZES:
                rs = [f.ratio(key, "gateway", b, size) for b in brokers]
                ok = all(r > 1.0 for r in rs) if higher else all(r < 1.0 for r in rs)
                g.append((f"Ahead of mosquitto and nats-server: {label}, {size} B",
                          " / ".join(f"{r:.2f} ×" for r in rs), verdict(ok)))
    if "library" in p:
        floor = GOALS["library"]
        for size in SIZES:
            rs = library_ratios(p["library"], "bench_lib", size)
            g.append((f"Relay throughput through libzelvanor (C), 32 in flight, {size}-byte "
                      f"frames: ≥ {floor:.1f} × bench_load", range_text(rs),
                      verdict(median(rs) >= floor)))
    if "download" in p:
        dl_ratios = download_ratios(p["download"])
        for kind, label, floor in GOALS["download"]:
            r = median(dl_ratios[kind])
            g.append((f"File download, 10 MiB, {label}: ≥ {floor:.1f} × TFTP with "
                      f"{TFTP_BLKSIZE}-byte blocks", range_text(dl_ratios[kind]),
                      verdict(r >= floor)))
    if "syscalls" in p:
        calls = gateway_syscalls(p["syscalls"], "32 in flight, 1024 B")
        ceiling = GOALS["syscalls_per_frame"]
        g.append((f"System calls per relayed 1024-byte frame, 32 in flight: ≤ {ceiling}",
                  f"{calls:.3f}", verdict(calls <= ceiling)))
    if "memory" in p:
        loaded_mib = p["memory"]["loaded"]["VmHWM"] / 1024
        ceiling = GOALS["memory_mib"]
        g.append((f"Gateway peak resident memory, {MESH_PEERS} peers relaying: ≤ {ceiling} MiB",
                  f"{loaded_mib:.2f} MiB", verdict(loaded_mib <= ceiling)))
    return g


def library_ratios(figures: dict, client: str, size: int) -> list:
    """Per-round ratios of a client's throughput over bench_load's."""
    thr = figures["throughput"]
    return [m["frames_per_s"] / b["frames_per_s"]
            for m, b in zip(thr[f"{client}/{size}"], thr[f"bench_load/{size}"])]


def library_section(run: Run) -> list:
    a = run.args
    L = ["## Relay through the library", ""]
    if "library" not in run.parts:
        return L + [NOT_MEASURED, ""]
    thr = run.parts["library"]["throughput"]
    L.append(f"The throughput run of the relay (32 frames of code 300 in flight to the "
             f"gateway's echo peer, every echo compared byte for byte, {a.seconds} s per "
             f"client and round after {WARMUP_SECONDS} s not counted, {a.rounds} rounds with "
             "a fresh gateway and echo peer, the clients in an order that turns) by the "
             "bench's own client, by the same client written on libzelvanor's C interface "
             "alone (bench/lib_relay.c), and through the Python package "
             "(bench/lib_relay.py). A ratio is the client's rate over bench_load's, taken "
             "within each round.")
    L.append("")
    L.append("| Client | " + " | ".join(f"{z} B frames/s | vs bench_load" for z in SIZES) + " |")
    L.append("|---|" + "---:|---:|" * len(SIZES))
    for client in library.CLIENTS:
        cells = []
        for size in SIZES:
            fps = median([r["frames_per_s"] for r in thr[f"{client}/{size}"]])
            cells.append(f"{fps:,.0f}")
            cells.append("1" if client == "bench_load" else
                         range_text(library_ratios(run.parts["library"], client, size)))
        L.append(f"| {library.LABELS[client]} | " + " | ".join(cells) + " |")
    L.append("")
    return L


def download_ratios(times: dict) -> dict:
    """Per-round ratios of the download rates (TFTP's time over each client's), as for the
    relay."""
    return {k: [t / g for g, t in zip(v, times["tftp"])] for k, v in times.items()}


def render(run: Run) -> str:
    sections = (intro_section, goals_section, machine_section, relay_section,
                one_core_section, mesh_section, versus_section, library_section,
                syscalls_section,
                download_section, profile_section, memory_section, micro_section,
                analysis_section, commands_section)
    L = []
    for section in sections:
        L += section(run)
    return "\n".join(L)


def intro_section(run: Run) -> list:
    a = run.args
    L = ["# Benchmarks", ""]
    L.append("Written by `make bench` (bench/run_bench.py); do not edit by hand. Every "
             "figure comes from many short rounds, each of which starts its servers afresh "
             f"and measures every setup: {a.latency_rounds} rounds of round trips, "
             f"{a.pinned_rounds} more with every process on one core, {a.rounds} of "
             f"throughput and mesh, {a.download_rounds} of downloads. Within a round "
             "the round trips of all setups are taken in turns of a hundred, so that they "
             "share the same milliseconds; the other figures run one setup after another, in "
             "an order that turns from round to round. Figures are medians over the rounds; "
             "a ratio is the median of the ratios taken within each round (the range follows "
             "in brackets). On a 2-core virtual machine the round trip of a setup depends on "
             "where the scheduler places each process's wake-ups and on the state the machine "
             "drifts through from minute to minute: one long run of each setup cannot tell "
             "that from a difference between setups.")
    if a.quick:
        L.append("")
        L.append("**Quick run (`--quick`): two short rounds of each setup, for checking that the "
                 "benchmark works; the figures are not measurements.**")
    L.append("")
    return L


def goals_section(run: Run) -> list:
    L = ["## Goals", ""]
    L.append("Ratios are the gateway's figure over the other's: below 1 is faster for round "
             "trips, above 1 is faster for rates.")
    L.append("")
    L.append("| Goal | Result | |")
    L.append("|---|---|---|")
    for g in goals(run):
        L.append(f"| {g[0]} | {g[1]} | {g[2]} |")
    L.append("")
    L.append("What the time of a missed goal is spent on: \"Where the time goes, measured\" "
             "(taken on every run) and the analysis after it.")
    L.append("")
    return L


def machine_section(run: Run) -> list:
    a = run.args
    L = ["## Machine", ""]
    L += machine()
    L.append(f"- Run: {run.started}, git {run.revision}, build `{a.build}` "
             f"({cmake_build_type(run.build)}); load average before the run: {run.load_before}")
    L.append("- Every process ran in a private network namespace whose only interface is "
             "loopback; the machine was shared with other work, so the figures carry its noise.")
    L.append("")
    return L


def relay_section(run: Run) -> list:
    a = run.args
    L = ["## Relay", ""]
    if "relay" not in run.parts:
        return L + [NOT_MEASURED, ""]
    f = Figures(run.parts["relay"])
    L.append(f"Peer A sends, peer B echoes. Round trip with one message in flight: per "
             f"round and frame size {a.count} round trips of every setup, taken by "
             f"{a.parts} fresh load generators (new connections, so new socat children and "
             f"gateway peers) each after {a.count // a.parts // 10} of warm-up, the setups in "
             f"turns of {a.batch} (the first 2 of a turn, after the process idled through the "
             f"others' turns, not recorded); {a.latency_rounds} rounds. Throughput with 32 "
             f"messages in flight, {a.seconds} s per setup and round after "
             f"{WARMUP_SECONDS} s not counted, {a.rounds} rounds. "
             "Gateway frames carry code 300; on the brokers A "
             "publishes to B's topic (MQTT 3.1.1, QoS 0) or subject (core NATS), and B "
             "republishes to A's; a broker's payload is the frame size less the frame's "
             "4-byte header. Every echoed payload is compared byte for byte with what was sent. "
             "Every party sends without Nagle's algorithm, as the gateway does: socat with "
             "`nodelay` on both of its sides, mosquitto with `set_tcp_nodelay true`; "
             "nats-server with its defaults.")
    L.append("")
    L.append("| Frame | Setup | p50 (µs) | p99 (µs) | Throughput (frames/s) | (MiB/s) | "
             "Cores busy | p50 vs socat | Throughput vs socat |")
    L.append("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for size in SIZES:
        for setup in SETUPS:
            L.append(f"| {size} B | {setup} | {f.value('p50', setup, size):.1f} | "
                     f"{f.value('p99', setup, size):.1f} | {f.value('fps', setup, size):,.0f} | "
                     f"{f.value('mib', setup, size):.1f} | "
                     f"{f.value('busy', setup, size):.2f} of {os.cpu_count()} | "
                     f"{f.ratio('p50', setup, 'socat', size):.2f} × | "
                     f"{f.ratio('fps', setup, 'socat', size):.2f} × |")
    L.append("")
    L.append("Cores busy: the machine's CPU time during each throughput run (/proc/stat, all "
             "processes and the kernel, everything but idle), in cores.")
    L.append("")
    L.append(f"![Relay round-trip distribution]({PLOT_NAME})")
    L.append("")
    return L


def one_core_section(run: Run) -> list:
    a = run.args
    L = ["### Round trip on one core", ""]
    if "relay" not in run.parts:
        return L + [NOT_MEASURED, ""]
    f = Figures(run.parts["relay"])
    L.append("The same round trips with every process (servers, echo peers, load generator) "
             f"started under `taskset -c 0`, in {a.pinned_rounds} more rounds: no wake-up "
             "crosses to the other core, so what is left is each path's own cost, and it barely moves "
             "from round to round.")
    L.append("")
    L.append("| Frame | Setup | p50 (µs) | p99 (µs) | p50 vs socat | p99 vs socat |")
    L.append("|---|---|---:|---:|---:|---:|")
    for size in SIZES:
        for setup in SETUPS:
            L.append(f"| {size} B | {setup} | {f.value('p50-1', setup, size):.1f} | "
                     f"{f.value('p99-1', setup, size):.1f} | "
                     f"{f.ratio_text('p50-1', setup, 'socat', size)} | "
                     f"{f.ratio_text('p99-1', setup, 'socat', size)} |")
    L.append("")
    return L


def mesh_section(run: Run) -> list:
    a = run.args
    L = [f"### Mesh of {MESH_PEERS} clients", ""]
    if "relay" not in run.parts:
        return L + [NOT_MEASURED, ""]
    f = Figures(run.parts["relay"])
    L.append(f"{MESH_PEERS} clients connected at once, relaying to each other: pairs in which "
             "one sends and the other echoes, and one client that sends to itself; "
             f"{MESH_INFLIGHT} messages in flight per sender, {a.seconds} s per round after "
             f"{WARMUP_SECONDS} s not counted. The figure "
             "is messages delivered by the router per second, both directions counted. socat "
             "cannot route (it forwards one connection to one fixed address), so its row is the "
             f"pairwise equivalent: {(MESH_PEERS + 1) // 2} connections, one per sending client, "
             "each through its own socat forward to the echo server; every round trip counts "
             "as two forwarded messages.")
    L.append("")
    L.append("| Setup | 64 B (frames/s) | 1024 B (frames/s) |")
    L.append("|---|---:|---:|")
    for setup in MESH_SETUPS:
        label = "socat (pairwise, no routing)" if setup == "socat" else setup
        L.append(f"| {label} | {f.value('mesh', setup, 64):,.0f} | "
                 f"{f.value('mesh', setup, 1024):,.0f} |")
    L.append("")
    return L


def versus_section(run: Run) -> list:
    L = ["### The gateway against each peer", ""]
    if "relay" not in run.parts:
        return L + [NOT_MEASURED, ""]
    f = Figures(run.parts["relay"])
    L.append("Gateway over peer, median of the per-round ratios (range in brackets): below 1 is "
             "faster for round trips, above 1 for rates.")
    L.append("")
    L.append("| Gateway vs | Figure | 64 B | 1024 B |")
    L.append("|---|---|---:|---:|")
    for peer in PEERS:
        for key, label in (("p50", "round trip p50"), ("p99", "round trip p99"),
                           ("fps", "throughput"), ("mesh", "mesh")):
            if key == "mesh" and peer == "socat":
                label = "mesh (socat pairwise)"
            L.append(f"| {peer} | {label} | {f.ratio_text(key, 'gateway', peer, 64)} | "
                     f"{f.ratio_text(key, 'gateway', peer, 1024)} |")
    L.append("")
    return L


def syscalls_section(run: Run) -> list:
    L = ["## System calls per relayed frame", ""]
    if "syscalls" not in run.parts:
        return L + [NOT_MEASURED, ""]
    syscalls = run.parts["syscalls"]
    L.append("Counted with `strace -c -f` attached to the router (inside the namespace) over "
             "a fixed number of round trips through the echo peer; each round trip relays two "
             "messages. Under strace a router runs far slower, so with many messages in flight "
             "it finds more of them per read than it would untraced: those figures are a "
             "lower bound.")
    L.append("")
    # Calls that no run makes as often as once per hundred frames (set-up, accepting the
    # peers) are summed as "other".
    mine = [(label, relayed, c) for setup, label, relayed, c in syscalls if setup == "gateway"]
    every = {n for _, _, c in mine for n in c}
    most = {n: max(c.get(n, 0) for _, _, c in mine) for n in every}
    names = sorted((n for n in every if most[n] >= 0.01), key=lambda n: (-most[n], n))
    mine = [(label, relayed, {**{n: c.get(n, 0) for n in names},
                              "other": sum(v for n, v in c.items() if n not in names)})
            for label, relayed, c in mine]
    names.append("other")
    L.append("| Gateway, relays | Frames relayed | All calls | " +
             " | ".join(n if n == "other" else f"`{n}`" for n in names) +
             " |")
    L.append("|---|---:|---:|" + "---:|" * len(names))
    for label, relayed, calls in mine:
        L.append(f"| {label} | {relayed:,} | {sum(calls.values()):.2f} | " +
                 " | ".join(f"{calls.get(n, 0):.2f}" for n in names) + " |")
    L.append("")
    L.append("The brokers, counted the same way (per relayed message, the calls made at "
             "least once per hundred messages):")
    L.append("")
    L.append("| Broker | Relays | All calls | Main calls |")
    L.append("|---|---|---:|---|")
    for setup, label, relayed, calls in syscalls:
        if setup.startswith("gateway"):
            continue
        main = sorted(((v, n) for n, v in calls.items() if v >= 0.01), reverse=True)
        L.append(f"| {setup} | {label} | {sum(calls.values()):.2f} | " +
                 ", ".join(f"`{n}` {v:.2f}" for v, n in main) + " |")
    L.append("")
    return L


def download_section(run: Run) -> list:
    a = run.args
    L = ["## File download", ""]
    if "download" not in run.parts:
        return L + [NOT_MEASURED, ""]
    times = run.parts["download"]
    dl = {k: median(v) for k, v in times.items()}
    dl_rate = {k: download.BYTES / 1048576 / v for k, v in dl.items()}
    dl_ratios = download_ratios(times)
    L.append(f"A 10 MiB file of random bytes, {a.download_rounds} rounds of one download "
             "with each client, the gateway and the TFTP server started afresh for every round; "
             "each download is timed from process start to exit and checked byte for byte (the "
             "two short ones, with windows of 4 and 8, three times a round, the middle time "
             "counted, since the start of their processes is a fair part of them). "
             "`quorvel-client get` asks for "
             "one 1024-byte chunk per request; `--window 1` waits for each answer before the "
             "next request (one chunk in flight, the goal's case), the default keeps 8 "
             f"requests outstanding. TFTP: `bench_tftp`, a lock-step client of our own in C++ "
             f"that asks for {TFTP_BLKSIZE}-byte blocks (blksize option) and acknowledges each "
             "before the next comes, against in.tftpd of tftpd-hpa.")
    L.append("")
    L.append("| Client | Median time (s) | MiB/s | vs TFTP |")
    L.append("|---|---:|---:|---:|")
    for kind, label in (("gateway-w1", "quorvel-client get --window 1"),
                        ("gateway", "quorvel-client get (default, window 8)"),
                        ("gateway-w4", "quorvel-client get --window 4"),
                        ("tftp", f"bench_tftp, blksize {TFTP_BLKSIZE}, lock-step")):
        L.append(f"| {label} | {dl[kind]:.3f} | {dl_rate[kind]:.2f} | "
                 f"{range_text(dl_ratios[kind])} |")
    L.append("")
    for setup, label, chunks, calls in run.parts.get("syscalls", []):
        if setup != "gateway-download":
            continue
        main = sorted(((v, n) for n, v in calls.items() if v >= 0.01), reverse=True)
        L.append(f"The gateway's system calls per chunk of a lock-step download ({label}, "
                 f"{chunks:,} chunks, counted with `strace -c` as above): "
                 f"{sum(calls.values()):.2f} in all, " +
                 ", ".join(f"`{n}` {v:.2f}" for v, n in main) + ".")
        L.append("")
    return L


def profile_section(run: Run) -> list:
    """Where the time of the two figures set by the kernel's path goes, as measured."""
    L = ["## Where the time goes, measured", ""]
    if "profile" not in run.parts:
        return L + [NOT_MEASURED, ""]
    p = run.parts["profile"]
    L.append("Taken by the benchmark on every run (bench/time_profile.py): `perf stat` "
             "attached to the router for a whole run of a fixed number of messages (CPU "
             "time and context switches per relayed frame), `perf record` of cpu-clock samples "
             "over a second run (the share of the router's time in the kernel and in the "
             "program with its C library, and the kernel's leading functions), and the "
             "machine's busy time from /proc/stat. Under a virtual machine the samples land "
             "where interrupts are enabled again, so the time of waking a process and of "
             "switching to it shows as `_raw_spin_unlock_irqrestore` and "
             "`finish_task_switch`.")
    L.append("")
    L.append("64-byte frames, 32 in flight (the relay throughput above):")
    L.append("")
    L.append("| Router | Frames/s | Cores busy | CPU per relayed frame | Switches per frame | "
             "In the kernel | In the program | Kernel's leading functions |")
    L.append("|---|---:|---:|---:|---:|---:|---:|---|")
    for setup, f in p["relay"].items():
        L.append(f"| {setup} | {f['frames_per_s']:,.0f} | {f['cores_busy']:.2f} | "
                 f"{f['cpu_us_per_frame']:.2f} µs | {f['switches_per_frame']:.3f} | "
                 f"{f['kernel_share'] * 100:.0f} % | {f['program_share'] * 100:.0f} % | "
                 f"{shares_text(f['kernel_top'])} |")
    L.append("")
    L.append("The gateway's samples within each system call, what the call did included (a "
             "send includes waking the receiver): " + shares_text(p["relay"]["gateway"]["calls"])
             + ".")
    L.append("")
    d = p["download"]
    mib = time_profile.DOWNLOAD_BYTES // 1048576
    chunks = time_profile.DOWNLOAD_BYTES // 1024 + 1
    L.append(f"The lock-step download (one chunk in flight; a {mib} MiB file, {chunks:,} "
             "chunks), timed as above, then again with both sides started under "
             "`taskset -c 0`:")
    L.append("")
    L.append("| Client | Per chunk | Cores busy | Per chunk, on one core | Cores busy |")
    L.append("|---|---:|---:|---:|---:|")
    for kind, label in (("gateway-w1", "quorvel-client get --window 1"),
                        ("tftp", f"bench_tftp, blksize {TFTP_BLKSIZE}")):
        one = d[f"{kind}-one-core"]
        L.append(f"| {label} | {d[kind]['us_per_chunk']:.1f} µs | {d[kind]['cores_busy']:.2f} | "
                 f"{one['us_per_chunk']:.1f} µs | {one['cores_busy']:.2f} |")
    L.append("")
    w1, one = d["gateway-w1"], d["gateway-w1-one-core"]
    L.append(f"The gateway's CPU per chunk on two cores: {w1['gateway_cpu_us_per_chunk']:.1f} µs. "
             f"On one core, {one['kernel_share'] * 100:.0f} % of its samples are in the "
             f"kernel and {one['program_share'] * 100:.0f} % in the program; per system call: "
             f"{shares_text(one['calls'])}; the kernel's leading functions: "
             f"{shares_text(one['kernel_top'])}.")
    L.append("")
    return L


def memory_section(run: Run) -> list:
    L = ["## Memory", ""]
    if "memory" not in run.parts:
        return L + [NOT_MEASURED, ""]
    memory = run.parts["memory"]
    mesh = memory["mesh"]
    L.append(f"Peak resident memory (VmHWM) of the gateway while {MESH_PEERS} peers are "
             f"connected and relaying 1024-byte frames to each other (the mesh above, "
             f"{mesh['frames']:,} frames in {mesh['seconds']:.1f} s), read while every peer "
             "was still connected. The brokers' figures are read at the end of the relay "
             "runs, their meshes included.")
    L.append("")
    L.append("| Process | VmHWM (KiB) | VmRSS (KiB) |")
    L.append("|---|---:|---:|")
    rows = [("bare C++ program (bench_bare)", memory["bare"]),
            ("Quorvel, just started", memory["idle"]),
            (f"Quorvel, {MESH_PEERS} peers relaying", memory["loaded"])]
    rows += [(f"{name}, after the relay runs", kib)
             for name, kib in run.parts.get("relay", {}).get("broker_memory", {}).items()]
    for label, kib in rows:
        L.append(f"| {label} | {kib['VmHWM']} | {kib['VmRSS']} |")
    L.append("")
    return L


def micro_section(run: Run) -> list:
    L = ["## Micro-benchmarks", ""]
    if "micro" not in run.parts:
        return L + [NOT_MEASURED, ""]
    L.append(f"Google Benchmark, median of {run.args.micro_repetitions} repetitions (CPU time; the "
             "wall time differs when the machine is busy). Connections are real records "
             "whose transport swallows what is written; 61 peers are listed.")
    L.append("")
    L.append("| Benchmark | CPU time | Wall time |")
    L.append("|---|---:|---:|")
    for name, cpu, real, unit in run.parts["micro"]:
        L.append(f"| `{name}` | {cpu:.1f} {unit} | {real:.1f} {unit} |")
    L.append("")
    return L


def analysis_section(run: Run) -> list:
    notes = ROOT / "bench" / "analysis.md"
    return [notes.read_text().rstrip(), ""] if notes.exists() else []


def commands_section(run: Run) -> list:
    L = ["## Commands", ""]
    L.append(f"Each ran as `ip netns exec zvbench<pid> COMMAND`; the gateway in addition "
             f"under `unshare --uts` with host name `{HOSTNAME}`. Paths are relative to the "
             "build directory.")
    L.append("")
    L.append("```")
    # Runs written before command_text existed kept every round's form.
    L += list(dict.fromkeys(command_text(c) for c in run.commands))
    L.append("```")
    L.append("")
    return L


def shares_text(rows: list) -> str:
    return ", ".join(f"`{n}` {v:.0f} %" for n, v in rows if v >= 0.5)


def git_revision() -> str:
    r = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"],
                       capture_output=True, text=True)
    return r.stdout.strip() or "?"


def cmake_build_type(build: Path) -> str:
    try:
        m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", (build / "CMakeCache.txt").read_text(), re.M)
        return m.group(1) if m else "?"
    except OSError:
        return "?"
