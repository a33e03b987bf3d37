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
import atexit
import datetime
import json
import os
import platform
import re
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
GATEWAY_PORT = 52554
SOCAT_PORT = 52600
ECHO_PORT = 52601
MQTT_PORT = 52603
NATS_PORT = 52604
TFTP_PORT = 52669
HOSTNAME = "zvbench"
SIZES = (64, 1024)
SETUPS = ("direct", "socat", "gateway", "mosquitto", "nats")
# What the load generator speaks to each setup (bench/messages.h).
PROTOS = {"direct": "frames", "socat": "frames", "gateway": "frames", "mosquitto": "mqtt",
          "nats": "nats"}
PORTS = {"direct": ECHO_PORT, "socat": SOCAT_PORT, "gateway": GATEWAY_PORT,
         "mosquitto": MQTT_PORT, "nats": NATS_PORT}
# The routers whose 61-client mesh is measured; socat cannot route, so its row is the
# pairwise equivalent: one connection through its own forward per sending client.
MESH_SETUPS = ("socat", "gateway", "mosquitto", "nats")
PEERS = ("socat", "mosquitto", "nats")  # what the gateway is compared with
LABELS = {"direct": "direct TCP echo", "socat": "socat forwarder", "gateway": "Quorvel relay",
          "mosquitto": "mosquitto (MQTT QoS 0)", "nats": "nats-server (core NATS)"}
DOWNLOAD_BYTES = 10 * 1024 * 1024
TFTP_BLKSIZE = 1024
MESH_PEERS = 61
MESH_INFLIGHT = 4
PLOT_NAME = "benchmarks-relay-latency.svg"
# System calls are counted over a fixed number of relays, so that figures of different
# versions compare: (label, bench_load mode, frame size, messages, messages in flight).
SYSCALL_RUNS = (("one in flight, 64 B", "latency", 64, 2000, 1),
                ("32 in flight, 64 B", "throughput", 64, 20000, 32),
                ("32 in flight, 1024 B", "throughput", 1024, 20000, 32))
MOSQUITTO_CONF = """\
listener {port} 127.0.0.1
allow_anonymous true
persistence false
log_dest none
# Without Nagle's algorithm, as every other party of the benchmark sends.
set_tcp_nodelay true
"""


def log(text: str) -> None:
    print(f"bench: {text}", file=sys.stderr, flush=True)


# --------------------------------------------------------------------------- cleanup

_cleanups: list = []


def _run_cleanups() -> None:
    while _cleanups:
        fn = _cleanups.pop()
        try:
            fn()
        except Exception as e:  # keep cleaning; report what could not be undone
            print(f"bench: cleanup step failed: {e}", file=sys.stderr)


atexit.register(_run_cleanups)
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
signal.signal(signal.SIGINT, lambda *_: sys.exit(130))


class Namespace:
    """A network namespace with only loopback, and a hosts file that resolves the gateway's
    host name to 127.0.0.1 (the gateway learns its local addresses from its host name)."""

    def __init__(self) -> None:
        self.name = f"zvbench{os.getpid()}"
        self.etc = Path("/etc/netns") / self.name
        subprocess.run(["ip", "netns", "add", self.name], check=True)
        _cleanups.append(self.destroy)
        subprocess.run(["ip", "-n", self.name, "link", "set", "lo", "up"], check=True)
        self.etc.mkdir(parents=True, exist_ok=True)
        (self.etc / "hosts").write_text(f"127.0.0.1 localhost\n127.0.0.1 {HOSTNAME}\n")

    def cmd(self, argv: list) -> list:
        return ["ip", "netns", "exec", self.name, *[str(a) for a in argv]]

    def destroy(self) -> None:
        subprocess.run(["ip", "netns", "del", self.name], check=False)
        shutil.rmtree(self.etc, ignore_errors=True)


class Process:
    """A long-running child inside the namespace, ended by its PID. Its standard error goes
    to a file (a pipe nobody reads could fill and stall it)."""

    log_dir: Path = Path(tempfile.gettempdir())
    _count = 0

    def __init__(self, argv: list, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 name: str = "") -> None:
        self.name = name or Path(str(argv[0])).name
        Process._count += 1
        self.log = Process.log_dir / f"stderr-{Process._count}-{Path(self.name).name.split()[0]}.txt"
        with open(self.log, "wb") as err:
            self.proc = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=err,
                                         close_fds=True)
        self.pid = self.proc.pid
        _cleanups.append(self.stop)

    def errors(self) -> str:
        try:
            return self.log.read_text(errors="replace").strip()
        except OSError:
            return ""

    def running(self) -> bool:
        return self.proc.poll() is None

    def stop(self) -> None:
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream is not None:
                stream.close()

    def read_line(self, timeout: float) -> str:
        fd = self.proc.stdout.fileno()
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise RuntimeError(f"{self.name}: no output within {timeout} s")
            chunk = os.read(fd, 1)
            if not chunk:
                raise RuntimeError(f"{self.name} ended: {self.errors()}")
            line += chunk
        return line.decode().strip()

    def memory_kib(self) -> dict:
        """VmHWM (peak resident) and VmRSS of the process, in KiB."""
        out = {}
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                out[key] = int(value.split()[0])
        return out


def wait_listening(proc: Process, port: int, timeout: float = 10.0) -> None:
    """Waits until the process's namespace has a TCP listener on port (read from /proc, so
    that no probe connection disturbs the process)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not proc.running():
            raise RuntimeError(f"{proc.name} ended: {proc.errors()}")
        try:
            lines = Path(f"/proc/{proc.pid}/net/tcp").read_text().splitlines()[1:]
        except OSError:
            lines = []
        for line in lines:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == port and fields[3] == "0A":
                return
        time.sleep(0.02)
    raise RuntimeError(f"{proc.name}: nothing listens on port {port} after {timeout} s")


# --------------------------------------------------------------------------- runs


class Bench:
    def __init__(self, args) -> None:
        self.args = args
        self.build = (ROOT / args.build).resolve()
        self.tmp = Path(tempfile.mkdtemp(prefix="zvbench-"))
        _cleanups.append(lambda: shutil.rmtree(self.tmp, ignore_errors=True))
        Process.log_dir = self.tmp
        self.ns = Namespace()
        self.commands: list[str] = []
        self.binaries = {
            "gateway": self.build / "app/Quorvel",
            "client": self.build / "tools/quorvel-client",
            "echo": self.build / "bench/bench_echo",
            "load": self.build / "bench/bench_load",
            "tftp": self.build / "bench/bench_tftp",
            "bare": self.build / "bench/bench_bare",
            "micro": self.build / "bench/bench_micro",
        }
        for name, path in self.binaries.items():
            if not os.access(path, os.X_OK):
                raise SystemExit(f"bench: {path} is missing; build with -DZV_BUILD_BENCH=ON")
        for tool in ("socat", "mosquitto", "nats-server", "in.tftpd", "strace", "gnuplot"):
            if shutil.which(tool) is None:
                raise SystemExit(f"bench: {tool} is missing; run scripts/install-deps bench")

    def note(self, argv: list) -> None:
        """Records a command for the report, with the build directory shortened."""
        text = " ".join(str(a) for a in argv).replace(str(self.build) + "/", "")
        text = text.replace(str(self.tmp) + "/", "$TMP/")
        if text not in self.commands:
            self.commands.append(text)

    def start(self, argv: list, port: int = 0, **kwargs) -> Process:
        """Starts a server in the namespace and, given a port, waits until it listens."""
        self.note(argv)
        proc = Process(self.ns.cmd(argv), **kwargs)
        if port:
            wait_listening(proc, port)
        return proc

    def start_gateway(self) -> Process:
        work = self.tmp / "gateway-work"
        work.mkdir(exist_ok=True)
        script = 'hostname "$1" && cd "$2" && exec "$3"'
        argv = ["unshare", "--uts", "sh", "-c", script, "zvbench-gateway", HOSTNAME, work,
                self.binaries["gateway"]]
        self.note(["Quorvel", f"(host name {HOSTNAME} -> 127.0.0.1, working directory $TMP/gateway-work)"])
        gw = Process(self.ns.cmd(argv), name="Quorvel")
        wait_listening(gw, GATEWAY_PORT)
        self.gateway_work = work
        return gw

    def start_relay_peer(self) -> tuple[Process, str]:
        """The gateway's echo peer; returns it and the name it registered with."""
        argv = [self.binaries["echo"], "relay", f"127.0.0.1:{GATEWAY_PORT}"]
        peer = self.start(argv, stdout=subprocess.PIPE, name="bench_echo relay")
        name = peer.read_line(10)
        log(f"echo peer registered as {name}")
        return peer, name

    def start_brokers(self) -> list[Process]:
        conf = self.tmp / "mosquitto.conf"
        conf.write_text(MOSQUITTO_CONF.format(port=MQTT_PORT))
        os.chmod(self.tmp, 0o755)
        os.chmod(conf, 0o644)  # mosquitto may read it after giving up root
        procs = [self.start(["mosquitto", "-c", conf], MQTT_PORT, name="mosquitto"),
                 self.start(["nats-server", "-a", "127.0.0.1", "-p", NATS_PORT], NATS_PORT,
                            name="nats-server")]
        for proto, port in (("mqtt", MQTT_PORT), ("nats", NATS_PORT)):
            echo = self.start([self.binaries["echo"], proto, f"127.0.0.1:{port}"],
                              stdout=subprocess.PIPE, name=f"bench_echo {proto}")
            if echo.read_line(10) != "ready":
                raise RuntimeError(f"bench_echo {proto}: no subscription")
            procs.append(echo)
        return procs

    def load(self, argv: list, timeout: float = 300, stdin=None) -> dict:
        full = [self.binaries["load"], *argv]
        self.note(full)
        r = subprocess.run(self.ns.cmd(full), capture_output=True, text=True, timeout=timeout,
                           input=stdin if stdin is not None else "")
        if r.returncode != 0:
            raise RuntimeError(f"bench_load {' '.join(map(str, argv))} failed: {r.stderr.strip()}")
        return json.loads(r.stdout)

    # -- relay

    def relay(self) -> dict:
        a = self.args
        gw = self.start_gateway()
        echo = self.start([self.binaries["echo"], "listen", ECHO_PORT], ECHO_PORT,
                          name="bench_echo")
        socat = self.start(["socat", f"TCP-LISTEN:{SOCAT_PORT},bind=127.0.0.1,fork,reuseaddr",
                            f"TCP:127.0.0.1:{ECHO_PORT}"], SOCAT_PORT, name="socat")
        peer, name = self.start_relay_peer()
        brokers = self.start_brokers()

        def target(setup: str) -> list:
            argv = ["--connect", f"127.0.0.1:{PORTS[setup]}", "--proto", PROTOS[setup]]
            return argv + (["--name", name] if PROTOS[setup] == "frames" else [])

        # One list per (setup, size), one entry per round: rounds interleave the setups, so
        # that a ratio of one round compares figures taken within seconds of each other.
        latency = {(s, z): [] for s in SETUPS for z in SIZES}
        throughput = {(s, z): [] for s in SETUPS for z in SIZES}
        mesh = {(s, z): [] for s in MESH_SETUPS for z in SIZES}
        samples = {(s, z): [] for s in SETUPS for z in SIZES}
        for round_no in range(a.rounds):
            log(f"relay round {round_no + 1} of {a.rounds}")
            for size in SIZES:
                for setup in SETUPS:
                    file = self.tmp / f"lat-{setup}-{size}-{round_no}.txt"
                    r = self.load(["latency", *target(setup), "--size", size,
                                   "--count", a.count, "--warmup", a.count // 10,
                                   "--samples", file])
                    latency[(setup, size)].append(r)
                    samples[(setup, size)] += [float(x) for x in file.read_text().split()]
                    r = self.load(["throughput", *target(setup), "--size", size,
                                   "--inflight", 32, "--seconds", a.seconds])
                    throughput[(setup, size)].append(r)
                for setup in MESH_SETUPS:
                    argv = ["mesh", "--connect", f"127.0.0.1:{PORTS[setup]}", "--proto",
                            PROTOS[setup], "--size", size, "--inflight", MESH_INFLIGHT,
                            "--seconds", a.seconds]
                    if setup == "socat":
                        # Every sending client of the mesh as a connection of its own through
                        # socat to the echo server.
                        argv += ["--peers", (MESH_PEERS + 1) // 2, "--forwarder", 1]
                    else:
                        argv += ["--peers", MESH_PEERS]
                    mesh[(setup, size)].append(self.load(argv))
        broker_memory = {p.name: p.memory_kib() for p in brokers[:2]}
        for p in (*brokers, peer, socat, echo, gw):
            p.stop()
        return {"latency": latency, "throughput": throughput, "mesh": mesh,
                "samples": samples, "broker_memory": broker_memory}

    # -- system calls

    def syscalls(self) -> list:
        """strace -c on each router over fixed numbers of relays: calls per relayed message,
        as rows (router, label, messages relayed, {call: calls per message})."""
        gw = self.start_gateway()
        peer, name = self.start_relay_peer()
        brokers = self.start_brokers()
        routers = {"gateway": gw, "mosquitto": brokers[0], "nats": brokers[1]}
        rows = []
        for label, mode, size, count, inflight in SYSCALL_RUNS:
            for setup, router in routers.items():
                out = self.tmp / f"strace-{setup}-{mode}-{size}.txt"
                # -f: nats-server runs several threads, all of which are counted.
                tracer = self.start(["strace", "-c", "-f", "-o", out, "-p", router.pid],
                                    name="strace")
                deadline = time.monotonic() + 10
                while "attached" not in tracer.errors():
                    if time.monotonic() > deadline or not tracer.running():
                        raise RuntimeError(f"strace did not attach: {tracer.errors()}")
                    time.sleep(0.02)
                argv = [mode, "--connect", f"127.0.0.1:{PORTS[setup]}", "--proto",
                        PROTOS[setup], "--size", size, "--count", count]
                argv += ["--name", name] if setup == "gateway" else []
                argv += ["--warmup", 0] if mode == "latency" else ["--inflight", inflight]
                self.load(argv)
                tracer.proc.send_signal(signal.SIGINT)  # detaches and writes the summary
                tracer.proc.wait(10)
                tracer.stop()
                relayed = 2 * count  # there and back
                calls = parse_strace(out.read_text())
                rows.append((setup, label, relayed,
                             {k: v / relayed for k, v in calls.items()}))
        for p in (*brokers, peer, gw):
            p.stop()
        return rows

    # -- memory

    def memory(self) -> dict:
        bare = Process(self.ns.cmd([self.binaries["bare"]]), stdin=subprocess.PIPE, name="bare")
        self.note([self.binaries["bare"]])
        time.sleep(0.3)
        bare_kib = bare.memory_kib()
        bare.stop()

        gw = self.start_gateway()
        time.sleep(0.3)
        idle = gw.memory_kib()
        full = [self.binaries["load"], "mesh", "--connect", f"127.0.0.1:{GATEWAY_PORT}",
                "--peers", MESH_PEERS, "--size", 1024, "--inflight", MESH_INFLIGHT,
                "--seconds", self.args.seconds]
        self.note(full)
        mesh = Process(self.ns.cmd(full), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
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

    # -- download

    def download(self) -> dict:
        a = self.args
        gw = self.start_gateway()
        data = os.urandom(DOWNLOAD_BYTES)
        (self.gateway_work / "download.bin").write_bytes(data)
        tftp_root = self.tmp / "tftp-root"
        tftp_root.mkdir()
        os.chmod(self.tmp, 0o755)
        os.chmod(tftp_root, 0o755)
        (tftp_root / "download.bin").write_bytes(data)
        os.chmod(tftp_root / "download.bin", 0o644)
        # No host in --address: the server resolves it with AI_ADDRCONFIG, which finds no
        # address for 127.0.0.1 in a namespace that has nothing but loopback. Loopback is all
        # there is to bind to here anyway.
        tftpd = self.start(["in.tftpd", "-4", "--listen", "--foreground", "--address",
                            f":{TFTP_PORT}", "--secure", tftp_root], name="in.tftpd")
        time.sleep(0.3)
        if not tftpd.running():
            raise RuntimeError(f"in.tftpd ended: {tftpd.errors()}")

        out = self.tmp / "downloaded.bin"
        client = [self.binaries["client"], "get", "download.bin", out, "--quiet"]
        runs = {
            "gateway-w1": client + ["--window", "1"],
            "gateway": client,
            "gateway-w8": client + ["--window", "8"],
            "tftp": [self.binaries["tftp"], "127.0.0.1", TFTP_PORT, "download.bin", out,
                     TFTP_BLKSIZE],
        }
        times = {k: [] for k in runs}
        for round_no in range(a.download_rounds):
            log(f"download round {round_no + 1} of {a.download_rounds}")
            for kind, argv in runs.items():
                if out.exists():
                    out.unlink()
                self.note(argv)
                start = time.perf_counter()
                r = subprocess.run(self.ns.cmd(argv), capture_output=True, timeout=600)
                elapsed = time.perf_counter() - start
                if r.returncode != 0 or out.read_bytes() != data:
                    raise RuntimeError(f"{kind} download failed or differs: {r.stderr!r}")
                times[kind].append(elapsed)
        tftpd.stop()
        gw.stop()
        return times

    # -- micro

    def micro(self) -> list:
        argv = [self.binaries["micro"], "--benchmark_format=json",
                f"--benchmark_repetitions={self.args.micro_repetitions}",
                "--benchmark_report_aggregates_only=true",
                f"--benchmark_min_time={self.args.micro_min_time}"]
        self.note(argv)
        r = subprocess.run(self.ns.cmd(argv), capture_output=True, text=True, timeout=900)
        if r.returncode != 0:
            raise RuntimeError(f"bench_micro failed: {r.stderr}")
        rows = []
        results = json.loads(r.stdout)["benchmarks"]
        # One repetition reports no aggregates, only the run itself.
        wanted = "median" if any(b.get("run_type") == "aggregate" for b in results) else None
        for b in results:
            if b.get("aggregate_name") == wanted:
                rows.append((b["run_name"], b["cpu_time"], b["real_time"], b["time_unit"]))
        return rows


def parse_strace(text: str) -> dict:
    """Calls per system call from strace -c's summary (columns: % time, seconds,
    usecs/call, calls, errors (may be empty), syscall)."""
    calls = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 5 or not fields[3].isdigit() or fields[-1] == "total":
            continue
        calls[fields[-1]] = int(fields[3])
    if not calls:
        raise RuntimeError("strace wrote no summary")
    return calls


# --------------------------------------------------------------------------- report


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
        self.runs = {
            "p50": {k: [r["p50_us"] for r in v] for k, v in lat.items()},
            "p99": {k: [r["p99_us"] for r in v] for k, v in lat.items()},
            "fps": {k: [r["frames_per_s"] for r in v] for k, v in thr.items()},
            "mib": {k: [r["mib_per_s"] for r in v] for k, v in thr.items()},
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


def goals(f: Figures, dl_ratio: float, loaded_mib: float) -> list:
    g = []
    for size, floor in ((64, 1.0), (1024, 0.8)):
        r = f.ratio("fps", "gateway", "socat", size)
        g.append((f"Relay throughput, 32 in flight, {size}-byte frames: ≥ {floor:.1f} × socat",
                  f"{r:.2f} ×", verdict(r >= floor)))
    for size in SIZES:
        r = f.ratio("p50", "gateway", "socat", size)
        g.append((f"Relay round trip p50, {size}-byte frames: ≤ 0.9 × socat", f"{r:.2f} ×",
                  verdict(r <= 0.9)))
    # Ahead of both brokers on every figure: lower round trips, higher rates.
    figures = [("p50", "round trip p50", False), ("p99", "round trip p99", False),
               ("fps", "throughput, 32 in flight", True),
               ("mesh", f"mesh of {MESH_PEERS} clients, frames/s", True)]
    for key, label, higher in figures:
        for size in SIZES:
            rs = [f.ratio(key, "gateway", b, size) for b in ("mosquitto", "nats")]
            ok = all(r > 1.0 for r in rs) if higher else all(r < 1.0 for r in rs)
            g.append((f"Ahead of mosquitto and nats-server: {label}, {size} B",
                      f"{rs[0]:.2f} × / {rs[1]:.2f} ×", verdict(ok)))
    g.append((f"File download, 10 MiB, one chunk in flight: ≥ 1.5 × TFTP with "
              f"{TFTP_BLKSIZE}-byte blocks", f"{dl_ratio:.2f} ×", verdict(dl_ratio >= 1.5)))
    g.append((f"Gateway peak resident memory, {MESH_PEERS} peers relaying: ≤ 2.5 MiB",
              f"{loaded_mib:.2f} MiB", verdict(loaded_mib <= 2.5)))
    return g


def report(bench: Bench, relay: dict, syscalls: list, memory: dict, download: dict,
           micro: list, started: str, load_before: str) -> str:
    a = bench.args
    f = Figures(relay)
    dl = {k: median(v) for k, v in download.items()}
    dl_rate = {k: DOWNLOAD_BYTES / 1048576 / v for k, v in dl.items()}
    # Per-round ratios of the download rates, as for the relay.
    dl_ratios = {k: [t / g for g, t in zip(v, download["tftp"])] for k, v in download.items()}
    loaded_mib = memory["loaded"]["VmHWM"] / 1024

    L = []
    L.append("# Benchmarks")
    L.append("")
    L.append("Written by `make bench` (bench/run_bench.py); do not edit by hand. Figures are "
             "medians over repeated runs taken in one session; a ratio is the median of the "
             "ratios taken within each run (the range follows in brackets), so that both "
             "sides of a ratio were measured within seconds of each other.")
    if a.quick:
        L.append("")
        L.append("**Quick run (`--quick`): one short run of each setup, for checking that the "
                 "benchmark works; the figures are not measurements.**")
    L.append("")
    L.append("## Goals")
    L.append("")
    L.append("Ratios are the gateway's figure over the other's: below 1 is faster for round "
             "trips, above 1 is faster for rates.")
    L.append("")
    L.append("| Goal | Result | |")
    L.append("|---|---|---|")
    for g in goals(f, median(dl_ratios["gateway-w1"]), loaded_mib):
        L.append(f"| {g[0]} | {g[1]} | {g[2]} |")
    L.append("")
    L.append("## Machine")
    L.append("")
    L += machine()
    L.append(f"- Run: {started}, git {git_revision()}, build `{a.build}` "
             f"({cmake_build_type(bench.build)}); load average before the run: {load_before}")
    L.append("- Every process ran in a private network namespace whose only interface is "
             "loopback; the machine was shared with other work, so the figures carry its noise.")
    L.append("")
    L.append("## Relay")
    L.append("")
    L.append(f"Peer A sends, peer B echoes. Round trip with one message in flight ({a.count} "
             f"round trips per run after {a.count // 10} of warm-up), and throughput with 32 "
             f"messages in flight ({a.seconds} s per run); {a.rounds} runs of each, the setups "
             "interleaved within every run. Gateway frames carry code 300; on the brokers A "
             "publishes to B's topic (MQTT 3.1.1, QoS 0) or subject (core NATS), and B "
             "republishes to A's; a broker's payload is the frame size less the frame's "
             "4-byte header. Every echoed payload is compared byte for byte with what was sent. "
             "mosquitto runs with `set_tcp_nodelay true` (every other party sends without "
             "Nagle's algorithm too), nats-server with its defaults.")
    L.append("")
    L.append("| Frame | Setup | p50 (µs) | p99 (µs) | Throughput (frames/s) | (MiB/s) | "
             "p50 vs socat | Throughput vs socat |")
    L.append("|---|---|---:|---:|---:|---:|---:|---:|")
    for size in SIZES:
        for setup in SETUPS:
            L.append(f"| {size} B | {setup} | {f.value('p50', setup, size):.1f} | "
                     f"{f.value('p99', setup, size):.1f} | {f.value('fps', setup, size):,.0f} | "
                     f"{f.value('mib', setup, size):.1f} | "
                     f"{f.ratio('p50', setup, 'socat', size):.2f} × | "
                     f"{f.ratio('fps', setup, 'socat', size):.2f} × |")
    L.append("")
    L.append(f"![Relay round-trip distribution]({PLOT_NAME})")
    L.append("")
    L.append(f"### Mesh of {MESH_PEERS} clients")
    L.append("")
    L.append(f"{MESH_PEERS} clients connected at once, relaying to each other: pairs in which "
             "one sends and the other echoes, and one client that sends to itself; "
             f"{MESH_INFLIGHT} messages in flight per sender, {a.seconds} s per run. The figure "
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
    L.append("### The gateway against each peer")
    L.append("")
    L.append("Gateway over peer, median of the per-run ratios (range in brackets): below 1 is "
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
    L.append("## System calls per relayed frame")
    L.append("")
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
        if setup == "gateway":
            continue
        main = sorted(((v, n) for n, v in calls.items() if v >= 0.01), reverse=True)
        L.append(f"| {setup} | {label} | {sum(calls.values()):.2f} | " +
                 ", ".join(f"`{n}` {v:.2f}" for v, n in main) + " |")
    L.append("")
    L.append("## File download")
    L.append("")
    L.append(f"A 10 MiB file of random bytes, {a.download_rounds} downloads each, timed from "
             "process start to exit and checked byte for byte. `quorvel-client get` asks for "
             "one 1024-byte chunk per request; `--window 1` waits for each answer before the "
             "next request (one chunk in flight, the goal's case), the default keeps 4 "
             f"requests outstanding. TFTP: `bench_tftp`, a lock-step client of our own in C++ "
             f"that asks for {TFTP_BLKSIZE}-byte blocks (blksize option) and acknowledges each "
             "before the next comes, against in.tftpd of tftpd-hpa.")
    L.append("")
    L.append("| Client | Median time (s) | MiB/s | vs TFTP |")
    L.append("|---|---:|---:|---:|")
    for kind, label in (("gateway-w1", "quorvel-client get --window 1"),
                        ("gateway", "quorvel-client get (default, window 4)"),
                        ("gateway-w8", "quorvel-client get --window 8"),
                        ("tftp", f"bench_tftp, blksize {TFTP_BLKSIZE}, lock-step")):
        L.append(f"| {label} | {dl[kind]:.3f} | {dl_rate[kind]:.2f} | "
                 f"{median(dl_ratios[kind]):.2f} × |")
    L.append("")
    L.append("## Memory")
    L.append("")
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
             for name, kib in relay["broker_memory"].items()]
    for label, kib in rows:
        L.append(f"| {label} | {kib['VmHWM']} | {kib['VmRSS']} |")
    L.append("")
    L.append("## Micro-benchmarks")
    L.append("")
    L.append(f"Google Benchmark, median of {a.micro_repetitions} repetitions (CPU time; the "
             "wall time differs when the machine is busy). Connections are real records "
             "whose transport swallows what is written; 61 peers are listed.")
    L.append("")
    L.append("| Benchmark | CPU time | Wall time |")
    L.append("|---|---:|---:|")
    for name, cpu, real, unit in micro:
        L.append(f"| `{name}` | {cpu:.1f} {unit} | {real:.1f} {unit} |")
    L.append("")
    notes = ROOT / "bench" / "analysis.md"
    if notes.exists():
        L.append(notes.read_text().rstrip())
        L.append("")
    L.append("## Commands")
    L.append("")
    L.append(f"Each ran as `ip netns exec zvbench<pid> COMMAND`; the gateway in addition "
             f"under `unshare --uts` with host name `{HOSTNAME}`. Paths are relative to the "
             "build directory.")
    L.append("")
    L.append("```")
    L += bench.commands
    L.append("```")
    L.append("")
    return "\n".join(L)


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


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build/default")
    p.add_argument("--out", default=None,
                   help="the report (docs/BENCHMARKS.md; build/bench-quick/BENCHMARKS.md "
                        "with --quick)")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--count", type=int, default=20000)
    p.add_argument("--seconds", type=float, default=2.0)
    p.add_argument("--download-rounds", type=int, default=5)
    p.add_argument("--micro-repetitions", type=int, default=5)
    p.add_argument("--micro-min-time", type=float, default=0.2)
    p.add_argument("--quick", action="store_true",
                   help="every setup briefly, for checking that the benchmark works")
    args = p.parse_args()
    if args.quick:
        args.rounds, args.count, args.seconds = 1, 2000, 0.5
        args.download_rounds, args.micro_repetitions, args.micro_min_time = 1, 1, 0.02
    if args.out is None:
        args.out = "build/bench-quick/BENCHMARKS.md" if args.quick else "docs/BENCHMARKS.md"
    if os.geteuid() != 0:
        raise SystemExit("bench: needs root to create the network namespace")

    started = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    load_before = " ".join(Path("/proc/loadavg").read_text().split()[:3])
    bench = Bench(args)
    log(f"namespace {bench.ns.name}; relay")
    relay = bench.relay()
    log("system calls per relayed frame")
    syscalls = bench.syscalls()
    log("memory")
    memory = bench.memory()
    log("download")
    download = bench.download()
    log("micro-benchmarks")
    micro = bench.micro()

    out = (ROOT / args.out).resolve()
    out.parent.mkdir(parents=True, exist_ok=True)
    write_plot(relay["samples"], bench.tmp, out.parent / PLOT_NAME)
    out.write_text(report(bench, relay, syscalls, memory, download, micro, started,
                          load_before))
    log(f"wrote {out} and {out.parent / PLOT_NAME}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
