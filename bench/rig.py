"""What every measurement of the benchmark stands on: the private network namespace whose
only interface is loopback, the binaries, the servers started in it (ended by PID), the
load generator, and the list of commands the report shows. The measurements themselves are
one module each (relay.py, syscalls.py, memory.py, download.py, time_profile.py,
microbench.py); each has a `measure(rig)` that returns its raw figures."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

from harness import (GATEWAY_PORT, Launcher, Namespace, Process,  # noqa: E402  (tests/harness)
                     sweep_stale_namespaces)
from harness.processes import at_exit  # noqa: E402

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
TFTP_BLKSIZE = 1024
MESH_PEERS = 61
MESH_INFLIGHT = 4
# The start of a rate run that is not counted: a connection's first milliseconds (socat
# starts a process for each).
WARMUP_SECONDS = 0.05
PLOT_NAME = "benchmarks-relay-latency.svg"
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


class Rig:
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
        self.gateway_work: Path | None = None
        self.binaries = {
            "gateway": Path(args.gateway).resolve() if getattr(args, "gateway", None)
            else self.build / "app/Quorvel",
            "client": self.build / "tools/quorvel-client",
            "echo": self.build / "bench/bench_echo",
            "load": self.build / "bench/bench_load",
            "tftp": self.build / "bench/bench_tftp",
            "bare": self.build / "bench/bench_bare",
            "micro": self.build / "bench/bench_micro",
            "lib": self.build / "bench/bench_lib",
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

    def run(self, argv: list, timeout: float, **kwargs) -> subprocess.CompletedProcess:
        """Runs a command in the namespace to its end (noted for the report)."""
        self.note(argv)
        return subprocess.run([*self.pin, *self.ns.command(argv)], timeout=timeout, **kwargs)

    def start_gateway(self) -> Process:
        work = self.tmp / "gateway-work"
        work.mkdir(mode=0o755, exist_ok=True)  # the gateway refuses a directory others can write
        argv = [*self.pin,
                *Launcher("Quorvel", self.binaries["gateway"]).command(self.ns.name, HOSTNAME, work)]
        self.note(["Quorvel", f"(host name {HOSTNAME} -> 127.0.0.1, working directory $TMP/gateway-work)"])
        # Its status channel in a runtime directory of the run's own: never where a gateway
        # of the person running the benchmark has its channel.
        runtime = self.tmp / "gateway-runtime"
        runtime.mkdir(mode=0o700, exist_ok=True)
        env = {k: v for k, v in os.environ.items()
               if k not in ("RUNTIME_DIRECTORY", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
        env["XDG_RUNTIME_DIR"] = str(runtime)
        gw = Process(argv, self.tmp / "stderr-gateway.txt", env=env, name="Quorvel")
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

    @staticmethod
    def stop_all(procs: dict) -> None:
        for p in (*procs["brokers"], *procs["others"]):
            p.stop()

    def load(self, argv: list, timeout: float = 300, stdin=None) -> dict:
        """Runs the load generator to its end; its figures (JSON on standard output)."""
        r = self.run([self.binaries["load"], *argv], timeout, capture_output=True, text=True,
                     input=stdin if stdin is not None else "")
        if r.returncode != 0:
            raise RuntimeError(f"bench_load {' '.join(map(str, argv))} failed: {r.stderr.strip()}")
        return json.loads(r.stdout)

    @staticmethod
    def target(setup: str, name: str) -> list:
        """The load generator's arguments that point it at a setup."""
        argv = ["--connect", f"127.0.0.1:{PORTS[setup]}", "--proto", PROTOS[setup]]
        return argv + (["--name", name] if PROTOS[setup] == "frames" else [])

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

    def udp_bound(self, port: int) -> bool:
        r = subprocess.run(self.ns.command(["ss", "-Hlun", f"sport = :{port}"]),
                           capture_output=True, text=True, timeout=10)
        return bool(r.stdout.strip())

    def put_gateway_file(self, name: str, data: bytes) -> None:
        """A file in the running gateway's working directory."""
        (self.gateway_work / name).write_bytes(data)


def command_text(text: str) -> str:
    """A command as the report lists it: the echo peer's name (a new one every round) as
    NAME, and a list of targets (whose order turns from round to round) in one order."""
    text = re.sub(r"(--name |/frames/)127\.0\.0\.1:\d+", r"\1NAME", text)
    return re.sub(r"--targets (\S+)", lambda m: "--targets " + ",".join(
        sorted(m.group(1).split(","), key=lambda t: SETUPS.index(t.split("=")[0]))), text)


def turned(items: tuple, round_no: int) -> tuple:
    """The items in an order that turns from round to round, so that none always follows
    the same one."""
    turn = round_no % len(items)
    return items[turn:] + items[:turn]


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
