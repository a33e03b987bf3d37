"""The benchmark's setups, run inside a private network namespace whose only interface is
loopback: the relay against its peers, system calls, memory, the download, the
micro-benchmarks. Each returns its raw figures; report.py turns them into the report."""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from harness import (GATEWAY_PORT, Launcher, Namespace, Process,  # noqa: E402  (tests/harness)
                     sweep_stale_namespaces)
from harness.processes import at_exit, newest_child  # noqa: E402

NS_PREFIX = "zvbench"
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
# The start of a rate run that is not counted: a connection's first milliseconds (socat
# starts a process for each).
WARMUP_SECONDS = 0.05
PLOT_NAME = "benchmarks-relay-latency.svg"
# The profile: messages of the 64-byte relay run it is taken over, samples per second, and
# the size of the lock-step download it times and profiles.
PROFILE_FRAMES = 1_000_000
PROFILE_HZ = 2999
PROFILE_DOWNLOAD_BYTES = 20 * 1024 * 1024
# System calls are counted over a fixed number of relays, so that figures of different
# versions compare: (label, bench_load mode, frame size, messages, messages in flight).
SYSCALL_RUNS = (("one in flight, 64 B", "latency", 64, 2000, 1),
                ("32 in flight, 64 B", "throughput", 64, 20000, 32),
                ("32 in flight, 1024 B", "throughput", 1024, 20000, 32))
# The file service's calls are counted over a lock-step download of this many bytes.
SYSCALL_DOWNLOAD_BYTES = 1024 * 1024
SYSCALL_DOWNLOAD_LABEL = "one chunk in flight, 1 MiB"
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


# --------------------------------------------------------------------------- runs


class Bench:
    def __init__(self, args) -> None:
        self.args = args
        self.build = (ROOT / args.build).resolve()
        self.tmp = Path(tempfile.mkdtemp(prefix="zvbench-"))
        at_exit(lambda: shutil.rmtree(self.tmp, ignore_errors=True))
        # Loopback only; the gateway learns its local addresses from its host name.
        sweep_stale_namespaces(NS_PREFIX)
        self.ns = Namespace(f"{NS_PREFIX}{os.getpid()}",
                            etc={"hosts": f"127.0.0.1 localhost\n127.0.0.1 {HOSTNAME}\n"})
        self.processes = 0
        self.pin: list = []  # a prefix for every process: taskset to run all on one core
        self.commands: list[str] = []
        self.binaries = {
            "gateway": Path(args.gateway).resolve() if getattr(args, "gateway", None)
            else self.build / "app/Quorvel",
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
        for tool in ("socat", "mosquitto", "nats-server", "in.tftpd", "strace", "perf",
                     "gnuplot"):
            if shutil.which(tool) is None:
                raise SystemExit(f"bench: {tool} is missing; run scripts/install-deps bench")

    def note(self, argv: list) -> None:
        """Records a command for the report, with the build directory shortened (and as
        command_text writes it)."""
        text = " ".join(str(a) for a in argv).replace(str(self.build) + "/", "")
        text = command_text(text.replace(str(self.tmp) + "/", "$TMP/"))
        if self.pin:
            text = " ".join(self.pin) + " " + text
        if text not in self.commands:
            self.commands.append(text)

    def process(self, argv: list, name: str = "", **kwargs) -> Process:
        """A process in the namespace, its standard error in a file of the temporary folder."""
        self.processes += 1
        name = name or Path(str(argv[0])).name
        log = self.tmp / f"stderr-{self.processes}-{Path(name).name.split()[0]}.txt"
        return Process([*self.pin, *self.ns.command(argv)], log, name=name, **kwargs)

    def start(self, argv: list, port: int = 0, **kwargs) -> Process:
        """Starts a server in the namespace and, given a port, waits until it listens."""
        self.note(argv)
        proc = self.process(argv, **kwargs)
        if port:
            proc.wait_listening(port)
        return proc

    def start_gateway(self) -> Process:
        work = self.tmp / "gateway-work"
        work.mkdir(mode=0o755, exist_ok=True)  # the gateway refuses a directory others can write
        argv = [*self.pin,
                *Launcher("Quorvel", self.binaries["gateway"]).command(self.ns.name, HOSTNAME, work)]
        self.note(["Quorvel", f"(host name {HOSTNAME} -> 127.0.0.1, working directory $TMP/gateway-work)"])
        gw = Process(argv, self.tmp / "stderr-gateway.txt", name="Quorvel")
        gw.wait_listening(GATEWAY_PORT)
        self.gateway_work = work
        return gw

    def start_relay_peer(self, quiet: bool = False) -> tuple[Process, str]:
        """The gateway's echo peer; returns it and the name it registered with."""
        argv = [self.binaries["echo"], "relay", f"127.0.0.1:{GATEWAY_PORT}"]
        peer = self.start(argv, stdout=subprocess.PIPE, name="bench_echo relay")
        name = peer.read_line(10)
        if not quiet:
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
        r = subprocess.run([*self.pin, *self.ns.command(full)], capture_output=True, text=True,
                           timeout=timeout,
                           input=stdin if stdin is not None else "")
        if r.returncode != 0:
            raise RuntimeError(f"bench_load {' '.join(map(str, argv))} failed: {r.stderr.strip()}")
        return json.loads(r.stdout)

    # -- relay

    def relay(self) -> dict:
        """The round trips (round_trips), then many short rounds of throughput and mesh.
        Every round starts every server afresh and runs each setup once per figure, the
        setups interleaved in an order that turns from round to round, so that a ratio of one
        round compares figures taken within seconds of each other and no setup always
        follows the same one."""
        a = self.args
        latency, samples = self.round_trips(a.latency_rounds)
        self.pin = ["taskset", "-c", "0"]
        try:
            pinned, _ = self.round_trips(a.pinned_rounds)
        finally:
            self.pin = []
        throughput = {(s, z): [] for s in SETUPS for z in SIZES}
        mesh = {(s, z): [] for s in MESH_SETUPS for z in SIZES}
        broker_memory = {}
        for round_no in range(a.rounds):
            log(f"relay round {round_no + 1} of {a.rounds}")
            procs, name = self.start_relay_servers()
            turn = round_no % len(SETUPS)
            order = SETUPS[turn:] + SETUPS[:turn]
            mesh_order = [s for s in order if s in MESH_SETUPS]
            for size in SIZES:
                # Each figure of a round from --parts-rate load generators in turn (one by
                # default: a connection's rate grows over its first few hundred milliseconds
                # on some setups, so shorter runs are not the same measurement), the setups
                # interleaved; the first WARMUP_SECONDS of each are not counted.
                runs = {setup: [] for setup in order}
                for _part in range(a.parts_rate):
                    for setup in order:
                        before = cpu_times()
                        r = self.load(["throughput", *self.target(setup, name), "--size", size,
                                       "--inflight", 32, "--seconds", a.seconds / a.parts_rate,
                                       "--warmup-seconds", WARMUP_SECONDS])
                        r["cores_busy"] = cores_busy(before, cpu_times())
                        runs[setup].append(r)
                for setup in order:
                    throughput[(setup, size)].append(pooled_rate(runs[setup], size))
                runs = {setup: [] for setup in mesh_order}
                for _part in range(a.parts_rate):
                    for setup in mesh_order:
                        argv = ["mesh", "--connect", f"127.0.0.1:{PORTS[setup]}", "--proto",
                                PROTOS[setup], "--size", size, "--inflight", MESH_INFLIGHT,
                                "--seconds", a.seconds / a.parts_rate,
                                "--warmup-seconds", WARMUP_SECONDS]
                        if setup == "socat":
                            # Every sending client of the mesh as a connection of its own
                            # through socat to the echo server.
                            argv += ["--peers", (MESH_PEERS + 1) // 2, "--forwarder", 1]
                        else:
                            argv += ["--peers", MESH_PEERS]
                        runs[setup].append(self.load(argv))
                for setup in mesh_order:
                    mesh[(setup, size)].append(pooled_rate(runs[setup], size))
            # The brokers' memory after a round, the largest of all rounds.
            for p in procs["brokers"][:2]:
                kib = p.memory_kib()
                old = broker_memory.get(p.name)
                if old is None or kib["VmHWM"] > old["VmHWM"]:
                    broker_memory[p.name] = kib
            for p in (*procs["brokers"], *procs["others"]):
                p.stop()
        return {"latency": latency, "pinned": pinned, "throughput": throughput, "mesh": mesh,
                "samples": samples, "broker_memory": broker_memory}

    @staticmethod
    def target(setup: str, name: str) -> list:
        argv = ["--connect", f"127.0.0.1:{PORTS[setup]}", "--proto", PROTOS[setup]]
        return argv + (["--name", name] if PROTOS[setup] == "frames" else [])

    def round_trips(self, rounds: int) -> tuple[dict, dict]:
        """The round trip with one message in flight, in many short rounds, each with every
        server started afresh. Within a round one load generator measures every setup in
        turns of a hundred round trips: on a 2-core machine each process's wake-ups land on
        one core or the other as the scheduler places them, which shifts every figure of a
        setup by up to four times from one start of its processes to the next, and the
        machine's state drifts from minute to minute besides. Turns of milliseconds put all
        setups in the same stretch of time; many fresh starts give the median its footing.
        With self.pin set, every process runs on one core: the path's own cost, without the
        placement."""
        a = self.args
        what = "on one core" if self.pin else "in turns"
        latency = {(s, z): [] for s in SETUPS for z in SIZES}
        samples = {(s, z): [] for s in SETUPS for z in SIZES}
        for round_no in range(rounds):
            if round_no % 10 == 0:
                log(f"round trips {what}: rounds {round_no + 1}-{min(rounds, round_no + 10)} "
                    f"of {rounds}")
            procs, name = self.start_relay_servers(quiet=True)
            turn = round_no % len(SETUPS)
            order = SETUPS[turn:] + SETUPS[:turn]
            targets = ",".join(
                f"{s}=127.0.0.1:{PORTS[s]}/{PROTOS[s]}" + (f"/{name}" if PROTOS[s] == "frames"
                                                          else "") for s in order)
            for size in SIZES:
                # A fresh load generator for each part: new connections, and so new socat
                # children and new gateway peers, each placed anew.
                got = {setup: [] for setup in order}
                for _part in range(a.parts):
                    file = self.tmp / f"lat-{size}.txt"
                    count = a.count // a.parts
                    self.load(["latency", "--targets", targets, "--size", size,
                               "--count", count, "--warmup", count // 10,
                               "--batch", a.batch, "--samples", file])
                    for setup in order:
                        got[setup] += [float(x) for x in
                                       Path(f"{file}.{setup}").read_text().split()]
                for setup in order:
                    latency[(setup, size)].append(summary(got[setup]))
                    samples[(setup, size)] += got[setup]
            for p in (*procs["brokers"], *procs["others"]):
                p.stop()
        return latency, samples

    def start_relay_servers(self, quiet: bool = False) -> tuple[dict, str]:
        """Every server of the relay setups, fresh; returns them and the echo peer's name."""
        gw = self.start_gateway()
        echo = self.start([self.binaries["echo"], "listen", ECHO_PORT], ECHO_PORT,
                          name="bench_echo")
        # nodelay on both sides: every party of the benchmark sends without Nagle's
        # algorithm, as the gateway does.
        socat = self.start(["socat",
                            f"TCP-LISTEN:{SOCAT_PORT},bind=127.0.0.1,fork,reuseaddr,nodelay",
                            f"TCP:127.0.0.1:{ECHO_PORT},nodelay"], SOCAT_PORT, name="socat")
        peer, name = self.start_relay_peer(quiet)
        brokers = self.start_brokers()
        return {"brokers": brokers, "others": [peer, socat, echo, gw]}, name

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
                tracer = self.trace(router, out)
                argv = [mode, "--connect", f"127.0.0.1:{PORTS[setup]}", "--proto",
                        PROTOS[setup], "--size", size, "--count", count]
                argv += ["--name", name] if setup == "gateway" else []
                argv += ["--warmup", 0] if mode == "latency" else ["--inflight", inflight]
                self.load(argv)
                calls = self.untrace(tracer, out)
                relayed = 2 * count  # there and back
                rows.append((setup, label, relayed,
                             {k: v / relayed for k, v in calls.items()}))
        rows.append(self.download_syscalls(gw))
        for p in (*brokers, peer, gw):
            p.stop()
        return rows

    def trace(self, router, out):
        # -f: nats-server runs several threads, all of which are counted.
        tracer = self.start(["strace", "-c", "-f", "-o", out, "-p", router.pid], name="strace")
        deadline = time.monotonic() + 10
        while "attached" not in tracer.errors():
            if time.monotonic() > deadline or not tracer.running():
                raise RuntimeError(f"strace did not attach: {tracer.errors()}")
            time.sleep(0.02)
        return tracer

    def untrace(self, tracer, out) -> dict:
        tracer.proc.send_signal(signal.SIGINT)  # detaches and writes the summary
        tracer.proc.wait(10)
        tracer.stop()
        return parse_strace(out.read_text())

    def download_syscalls(self, gw) -> tuple:
        """The gateway's calls per chunk of a lock-step download (one chunk in flight), as
        a row like the relays' with the chunks served in place of the frames relayed."""
        data = os.urandom(SYSCALL_DOWNLOAD_BYTES)
        (self.gateway_work / "syscalls.bin").write_bytes(data)
        out = self.tmp / "strace-gateway-download.txt"
        got = self.tmp / "syscalls-downloaded.bin"
        tracer = self.trace(gw, out)
        argv = [self.binaries["client"], "get", "syscalls.bin", got, "--quiet", "--window", "1"]
        self.note(argv)
        r = subprocess.run(self.ns.command(argv), capture_output=True, timeout=300)
        calls = self.untrace(tracer, out)
        if r.returncode != 0 or got.read_bytes() != data:
            raise RuntimeError(f"traced download failed or differs: {r.stderr!r}")
        # The last request, at the end of the file, is answered with no bytes and the end flag.
        chunks = SYSCALL_DOWNLOAD_BYTES // 1024 + 1
        return ("gateway-download", SYSCALL_DOWNLOAD_LABEL, chunks,
                {k: v / chunks for k, v in calls.items()})

    # -- memory

    def memory(self) -> dict:
        bare = self.process([self.binaries["bare"]], stdin=subprocess.PIPE, name="bare")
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
        mesh = self.process(full, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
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
        """Short rounds as for the relay: each starts the gateway and the TFTP server afresh
        and downloads once with every client, in an order that turns from round to round."""
        a = self.args
        data = os.urandom(DOWNLOAD_BYTES)
        tftp_root = self.tftp_file("download.bin", data)

        out = self.tmp / "downloaded.bin"
        client = [self.binaries["client"], "get", "download.bin", out, "--quiet"]
        runs = {
            "gateway-w1": client + ["--window", "1"],
            "gateway": client,
            "gateway-w4": client + ["--window", "4"],
            "tftp": [self.binaries["tftp"], "127.0.0.1", TFTP_PORT, "download.bin", out,
                     TFTP_BLKSIZE],
        }
        kinds = list(runs)
        times = {k: [] for k in runs}
        for round_no in range(a.download_rounds):
            log(f"download round {round_no + 1} of {a.download_rounds}")
            gw = self.start_gateway()
            (self.gateway_work / "download.bin").write_bytes(data)
            tftpd = self.start_tftpd(tftp_root)
            turn = round_no % len(kinds)
            for kind in kinds[turn:] + kinds[:turn]:
                argv = runs[kind]
                self.note(argv)
                # A download of a tenth of a second is timed three times a round: the
                # start of its processes is a fair part of it, and varies.
                tries = []
                for _ in range(3 if kind in ("gateway", "gateway-w4") else 1):
                    if out.exists():
                        out.unlink()
                    start = time.perf_counter()
                    r = subprocess.run(self.ns.command(argv), capture_output=True, timeout=600)
                    tries.append(time.perf_counter() - start)
                    if r.returncode != 0 or out.read_bytes() != data:
                        raise RuntimeError(f"{kind} download failed or differs: {r.stderr!r}")
                times[kind].append(sorted(tries)[len(tries) // 2])
            tftpd.stop()
            gw.stop()
        return times

    def udp_bound(self, port: int) -> bool:
        r = subprocess.run(self.ns.command(["ss", "-Hlun", f"sport = :{port}"]),
                           capture_output=True, text=True, timeout=10)
        return bool(r.stdout.strip())

    # -- profile

    def profile(self) -> dict:
        """Where the time goes in the figures that are set by the kernel's path rather than
        by the gateway's code: the 64-byte relay throughput and the lock-step download.

        The router's CPU time per frame (perf stat -p over a run of a fixed number of
        frames), the share of it in the kernel and in the program (perf record, cpu-clock
        samples by binary) and the kernel's leading functions; how busy the machine was. For
        the download, the same of the gateway per chunk, how busy the machine was, and the
        downloads again with both sides on one core."""
        out = {"relay": {}, "download": {}}
        procs, name = self.start_relay_servers(quiet=True)
        socat_parent = next(p for p in procs["others"] if p.name == "socat")
        gateway = next(p for p in procs["others"] if p.name == "Quorvel")
        for setup in ("gateway", "socat"):
            figures = {}
            for part, count in (("stat", PROFILE_FRAMES), ("record", PROFILE_FRAMES // 2)):
                argv = [self.binaries["load"], "throughput", *self.target(setup, name),
                        "--size", 64, "--inflight", 32, "--count", count]
                self.note(argv)
                load = self.process(argv, stdout=subprocess.PIPE, name="bench_load")
                # The router: the gateway, or the socat child forked for this connection.
                pid = gateway.pid if setup == "gateway" else self.child_of(socat_parent.pid)
                if part == "stat":
                    before = cpu_times()
                    stat = self.perf_stat(pid, until=load)
                    figures["cores_busy"] = cores_busy(before, cpu_times())
                    relayed = 2 * count  # there and back
                    figures["cpu_us_per_frame"] = stat["task-clock"] * 1000 / relayed
                    figures["switches_per_frame"] = stat["context-switches"] / relayed
                else:
                    figures.update(self.perf_record(pid, f"relay-{setup}", until=load))
                result = json.loads(load.read_line(120))
                load.proc.wait(30)
                if part == "stat":
                    figures["frames_per_s"] = result["frames_per_s"]
            out["relay"][setup] = figures
        for p in (*procs["brokers"], *procs["others"]):
            p.stop()
        out["download"] = self.profile_download()
        return out

    def profile_download(self) -> dict:
        data = os.urandom(PROFILE_DOWNLOAD_BYTES)
        tftp_root = self.tftp_file("profile.bin", data)
        got = self.tmp / "profiled.bin"
        chunks = PROFILE_DOWNLOAD_BYTES // 1024 + 1
        result = {}
        for pin in ([], ["taskset", "-c", "0"]):
            self.pin = pin
            try:
                gw = self.start_gateway()
                (self.gateway_work / "profile.bin").write_bytes(data)
                tftpd = self.start_tftpd(tftp_root)
                runs = {"gateway-w1": [self.binaries["client"], "get", "profile.bin", got,
                                       "--quiet", "--window", "1"],
                        "tftp": [self.binaries["tftp"], "127.0.0.1", TFTP_PORT, "profile.bin",
                                 got, TFTP_BLKSIZE]}
                for kind, argv in runs.items():
                    if got.exists():
                        got.unlink()
                    self.note(argv)
                    before = cpu_times()
                    start = time.perf_counter()
                    client = self.process(argv, name=kind)
                    stat = self.perf_stat(gw.pid, until=client) if not pin and \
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
                        result[key]["gateway_cpu_us_per_chunk"] = \
                            stat["task-clock"] * 1000 / chunks
                if pin:
                    # The gateway's own profile over one more lock-step download, on one
                    # core: what its calls cost, without the wake-ups across cores.
                    client = self.process(runs["gateway-w1"], name="profiled get")
                    result["gateway-w1-one-core"].update(self.perf_record(gw.pid, "download",
                                                                          until=client))
                    client.wait_exit(600)
                tftpd.stop()
                gw.stop()
            finally:
                self.pin = []
        return result

    def tftp_file(self, name: str, data: bytes) -> Path:
        """Puts a file into the TFTP server's folder (readable by anyone: in.tftpd gives up
        root) and returns the folder."""
        root = self.tmp / "tftp-root"
        root.mkdir(exist_ok=True)
        os.chmod(self.tmp, 0o755)
        os.chmod(root, 0o755)
        (root / name).write_bytes(data)
        os.chmod(root / name, 0o644)
        return root

    def start_tftpd(self, root: Path) -> Process:
        # No host in --address: the server resolves it with AI_ADDRCONFIG, which finds
        # no address for 127.0.0.1 in a namespace that has nothing but loopback.
        # Loopback is all there is to bind to here anyway.
        tftpd = self.start(["in.tftpd", "-4", "--listen", "--foreground", "--address",
                            f":{TFTP_PORT}", "--secure", root], name="in.tftpd")
        deadline = time.monotonic() + 5
        while not self.udp_bound(TFTP_PORT):
            if not tftpd.running() or time.monotonic() > deadline:
                raise RuntimeError(f"in.tftpd did not start: {tftpd.errors()}")
            time.sleep(0.02)
        return tftpd

    @staticmethod
    def child_of(pid: int) -> int:
        child = newest_child(pid)
        if child is None:
            raise RuntimeError(f"process {pid} started no child")
        return child

    def perf_stat(self, pid: int, until: Process) -> dict:
        """perf stat's task-clock (ms) and context switches of a process until another
        process ends."""
        out = self.tmp / "perf-stat.txt"
        self.note(["perf", "stat", "-e", "task-clock,context-switches", "-p", "PID"])
        self.perf_until(["perf", "stat", "-x,", "-o", out, "-e", "task-clock,context-switches",
                         "-p", pid], until)
        figures = {}
        for line in out.read_text().splitlines():
            fields = line.split(",")
            if len(fields) > 2 and fields[0] and fields[0][0].isdigit():
                figures[fields[2].split(":")[0]] = float(fields[0])
        return figures

    @staticmethod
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

    def perf_record(self, pid: int, label: str, until: Process) -> dict:
        """cpu-clock samples of a process until another process ends: the share in the
        kernel and in the program itself (with its C library), and the kernel's leading
        functions."""
        data = self.tmp / f"perf-{label}.data"
        self.note(["perf", "record", "-e", "cpu-clock", "-F", PROFILE_HZ, "-p", "PID"])
        self.perf_until(["perf", "record", "-q", "-g", "-e", "cpu-clock", "-F", PROFILE_HZ,
                         "-p", pid, "-o", data], until)
        shares = {}
        for sort, children in (("dso", "--no-children"), ("sym", "--no-children"),
                               ("calls", "--children")):
            r = subprocess.run(["perf", "report", "-i", str(data), children, "--sort",
                                "sym" if sort == "calls" else sort, "--stdio", "-q", "-g",
                                "none"], capture_output=True, text=True, timeout=300)
            rows = []
            for line in r.stdout.splitlines():
                fields = line.split()
                if len(fields) >= 2 and fields[0].endswith("%"):
                    rows.append((float(fields[0][:-1]), " ".join(fields[1:])))
            shares[sort] = rows
        kernel = sum(v for v, n in shares["dso"] if n.startswith("[kernel"))
        top = [(n.replace("[k] ", ""), v) for v, n in shares["sym"] if n.startswith("[k]")][:3]
        # With --children a row is the function and all it called: "1.0% 0.1% [k] name".
        calls = []
        for v, n in shares["calls"]:
            m = re.search(r"\[k\] __x64_sys_(\w+)$", n)
            if m:
                calls.append((m.group(1), v))
        return {"kernel_share": kernel / 100, "program_share": 1 - kernel / 100,
                "kernel_top": top, "calls": calls}

    # -- micro

    def micro(self) -> list:
        argv = [self.binaries["micro"], "--benchmark_format=json",
                f"--benchmark_repetitions={self.args.micro_repetitions}",
                "--benchmark_report_aggregates_only=true",
                f"--benchmark_min_time={self.args.micro_min_time}"]
        self.note(argv)
        r = subprocess.run(self.ns.command(argv), capture_output=True, text=True, timeout=900)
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


def command_text(text: str) -> str:
    """A command as the report lists it: the echo peer's name (a new one every round) as
    NAME, and a list of targets (whose order turns from round to round) in one order."""
    text = re.sub(r"(--name |/frames/)127\.0\.0\.1:\d+", r"\1NAME", text)
    return re.sub(r"--targets (\S+)", lambda m: "--targets " + ",".join(
        sorted(m.group(1).split(","), key=lambda t: SETUPS.index(t.split("=")[0]))), text)


def cpu_times() -> list:
    """The machine's CPU time so far (/proc/stat), per state, in clock ticks."""
    with open("/proc/stat") as f:
        return [int(x) for x in f.readline().split()[1:]]


def cores_busy(before: list, after: list) -> float:
    """How many cores' worth of time was spent between two cpu_times(): all but idle and
    waiting for I/O."""
    delta = [b - a for a, b in zip(before, after)]
    total = sum(delta[:8])  # user nice system idle iowait irq softirq steal
    if total <= 0:
        return float("nan")
    return (total - delta[3] - delta[4]) / total * (os.cpu_count() or 1)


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
