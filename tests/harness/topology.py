"""The wire suite's topology: a gateway namespace and a device namespace joined by two
veth links, with the gateway, clients and UDP sockets made inside them.

    topo = Topology.create()                  # gateway ns + device ns, two veth links
    gw = topo.start_gateway(launcher_from_name("default"))
    c = topo.tcp_client(source=(DEV1, 40001))  # from the device ns to GW1:52554
    c.send(25, b"3")
    assert c.recv_frame() == b"\\x00\\x0e\\x00\\x18" b"10.1.2.9:40001"
    rx = topo.udp_socket(DEVICE)               # bound to 0.0.0.0:12390 in the device ns
    d = rx.recv(timeout=13)                    # Datagram(data, src, dst)
    topo.destroy()                             # also runs at exit if a test forgets

Link 1 is GW1 10.1.2.3/24 (gw0, route metric 10) <-> DEV1 10.1.2.9/24 (dev0), link 2 is
GW2 172.16.0.9/24 (gw1, metric 20) <-> DEV2 172.16.0.10/24 (dev1). The gateway learns its
addresses from the interfaces of its namespace, ordered by route metric, so GW1 comes
first; address changes are made on the links themselves. The gateway namespace has a stock
hosts file (`127.0.0.1 localhost`, `127.0.1.1 gwhost.example gwhost`), as an installer
writes it, so that nothing can lean on it.

The gateway broadcasts and sends datagrams wherever a peer tells it to, so it only ever
runs inside namespaces made here; nothing here touches the host's own network.
"""

from __future__ import annotations

import shutil
import socket
import tempfile
import time
from pathlib import Path

from .gateway import GATEWAY_PORT, Gateway
from .launchers import Launcher
from .namespaces import (ETC_NETNS, add_namespace, delete_namespace, in_netns, ip_batch,
                         unique_name)
from .peers import Client, UdpSocket
from .processes import HarnessError, at_exit, done, run

# Addresses of the two links, gateway side and device side.
GW1, DEV1 = "10.1.2.3", "10.1.2.9"
GW2, DEV2 = "172.16.0.9", "172.16.0.10"
METRIC1, METRIC2 = 10, 20  # route metrics of links 1 and 2: GW1 is listed first
ANNOUNCE_PORT = 12390
HOSTNAME = "gwhost"

GATEWAY, DEVICE = "gw", "dev"  # the two sides of a topology

NS_PREFIX = "zve2e"


class Topology:
    """A gateway namespace and a device namespace joined by two veth links.

    Link 1: gw0 GW1/24 <-> dev0 DEV1/24.  Link 2: gw1 GW2/24 <-> dev1 DEV2/24. The
    gateway's side of each link has a route metric (METRIC1, METRIC2). The gateway
    namespace has a stock hosts file that names gwhost 127.0.1.1; the gateway is started
    with host name `hostname` (gwhost unless a test changes it before starting one)."""

    def __init__(self, hostname: str = HOSTNAME):
        stem = unique_name(NS_PREFIX)
        self.gw = stem + "g"
        self.dev = stem + "d"
        self.hostname = hostname
        self.etc = ETC_NETNS / self.gw
        self.gateways: list[Gateway] = []
        self._sockets: list = []  # Clients and UdpSockets, closed by destroy()
        self._made: list[str] = []
        self._links = 2

    @classmethod
    def create(cls, hostname: str = HOSTNAME) -> "Topology":
        t = cls(hostname)
        at_exit(t.destroy)
        try:
            t._build()
        except BaseException:
            t.destroy()
            raise
        return t

    def _build(self) -> None:
        for ns in (self.gw, self.dev):
            add_namespace(ns)
            self._made.append(ns)
        # The veth pairs are created straight inside the namespaces: their names never
        # exist in the host's namespace.
        ip_batch(self.gw, [
            "link set lo up",
            f"link add gw0 type veth peer name dev0 netns {self.dev}",
            f"link add gw1 type veth peer name dev1 netns {self.dev}",
            f"addr add {GW1}/24 dev gw0 metric {METRIC1}",
            f"addr add {GW2}/24 dev gw1 metric {METRIC2}",
            "link set gw0 up", "link set gw1 up",
        ])
        ip_batch(self.dev, [
            "link set lo up",
            f"addr add {DEV1}/24 dev dev0", f"addr add {DEV2}/24 dev dev1",
            "link set dev0 up", "link set dev1 up",
        ])
        self._open_rp_filter(["all", "default", "dev0", "dev1"])
        self.etc.mkdir(parents=True, exist_ok=True)
        (self.etc / "hosts").write_text(
            f"127.0.0.1 localhost\n127.0.1.1 {HOSTNAME}.example {HOSTNAME}\n")

    def _open_rp_filter(self, confs) -> None:
        # Datagrams from gateway addresses outside the device's subnets (added by tests)
        # must not be dropped by reverse-path filtering.
        with in_netns(self.dev):
            for conf in confs:
                Path(f"/proc/sys/net/ipv4/conf/{conf}/rp_filter").write_text("0\n")

    # -- links and addresses, changed for real while the gateway runs

    def add_address(self, side: str, address: str, link: int = 1, prefix: int = 24,
                    metric: int | None = None) -> None:
        """Add an IPv4 address to the link-`link` interface of one side."""
        ns, dev = (self.gw, f"gw{link - 1}") if side == GATEWAY else (self.dev, f"dev{link - 1}")
        extra = ["metric", str(metric)] if metric is not None else []
        run("ip", "-n", ns, "addr", "add", f"{address}/{prefix}", "dev", dev, *extra)

    def del_address(self, side: str, address: str, link: int = 1, prefix: int = 24) -> None:
        ns, dev = (self.gw, f"gw{link - 1}") if side == GATEWAY else (self.dev, f"dev{link - 1}")
        run("ip", "-n", ns, "addr", "del", f"{address}/{prefix}", "dev", dev)

    def add_link(self, gw_address: str, dev_address: str, metric: int | None,
                 carrier: bool = True, point_to_point: bool = False) -> int:
        """A further link, gwN gw_address/24 (route metric `metric`, or the kernel's) <-> devN
        dev_address/24; returns its number N + 1 for the other methods. Without
        `carrier` the device's end stays down, so the gateway's end is up but has no
        carrier (NO-CARRIER) until `set_carrier`. With `point_to_point` each end's
        address names the other end as its peer (`addr add A peer B`) instead of a
        subnet."""
        n = self._links
        self._links += 1
        extra = f" metric {metric}" if metric is not None else ""
        gw_addr, dev_addr = f"{gw_address}/24", f"{dev_address}/24"
        if point_to_point:
            gw_addr, dev_addr = f"{gw_address} peer {dev_address}", f"{dev_address} peer {gw_address}"
        ip_batch(self.gw, [f"link add gw{n} type veth peer name dev{n} netns {self.dev}",
                            f"addr add {gw_addr} dev gw{n}{extra}"])
        ip_batch(self.dev, [f"addr add {dev_addr} dev dev{n}"]
                  + ([f"link set dev{n} up"] if carrier else []))
        self._open_rp_filter([f"dev{n}"])
        ip_batch(self.gw, [f"link set gw{n} up"])
        self._wait_state(n + 1, "UP" if carrier else "DOWN")
        return n + 1

    def set_carrier(self, link: int, on: bool = True) -> None:
        """Bring the device's end of a link up (the gateway's end gets carrier) or down."""
        ip_batch(self.dev, [f"link set dev{link - 1} {'up' if on else 'down'}"])
        self._wait_state(link, "UP" if on else "DOWN")

    def _wait_state(self, link: int, state: str, timeout: float = 5.0) -> None:
        """The kernel takes a link's carrier into its operational state a moment after
        the link changed (and only then reports it): wait for it, so that the change is
        complete when a test goes on."""
        deadline = time.monotonic() + timeout
        while True:
            out = run("ip", "-n", self.gw, "-o", "link", "show", f"gw{link - 1}").stdout
            if f" state {state} " in out:
                return
            if time.monotonic() > deadline:
                raise HarnessError(f"gw{link - 1} not in state {state}: {out.strip()}")
            time.sleep(0.02)

    def del_links(self) -> None:
        """Remove every link: the gateway namespace keeps its loopback alone."""
        ip_batch(self.gw, [f"link del gw{n}" for n in range(self._links)])

    def connected_addresses(self) -> list[str]:
        """IPv4 addresses of the gateway namespace's interfaces that are up and have
        carrier, loopback left out, in `ip`'s order."""
        r = run("ip", "-n", self.gw, "-4", "-o", "addr", "show")
        links = run("ip", "-n", self.gw, "-o", "link", "show").stdout
        connected = set()
        for line in links.splitlines():
            flags = set(line.split("<", 1)[1].split(">", 1)[0].split(","))
            if {"UP", "LOWER_UP"} <= flags and "LOOPBACK" not in flags:
                connected.add(line.split(":")[1].strip().split("@")[0])
        out = []
        for line in r.stdout.splitlines():
            words = line.split()
            if words[1] in connected:
                out.append(words[3].split("/")[0])
        return out

    def ns(self, side: str) -> str:
        return self.gw if side == GATEWAY else self.dev

    def command(self, side: str, *argv: str) -> list[str]:
        """argv that runs a program inside one side's namespace (for example a
        command-line client in the device namespace)."""
        return ["ip", "netns", "exec", self.ns(side), *argv]

    # -- sockets

    def socket(self, side: str, kind: int = socket.SOCK_STREAM) -> socket.socket:
        """A new IPv4 socket that lives in the given side's namespace."""
        with in_netns(self.ns(side)):
            return socket.socket(socket.AF_INET, kind)

    def tcp_client(self, side: str = DEVICE, host: str = GW1, source: tuple | None = None,
                   port: int = GATEWAY_PORT, timeout: float = 3.0,
                   options: tuple = ()) -> Client:
        """Connect to the gateway from `side`, optionally from a fixed source (address,
        port) so that the peer name is known in advance. `options` are (level, name,
        value) socket options set before connecting (a small SO_RCVBUF, say)."""
        def connect(s: socket.socket) -> None:
            for level, name, value in options:
                s.setsockopt(level, name, value)
            if source is not None:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind(source)
            s.settimeout(timeout)
            s.connect((host, port))
            s.settimeout(None)

        return self._keep(self.socket(side), connect, Client)

    def registered(self, source: tuple, text: bytes, reply: bytes, host: str = GW1) -> Client:
        """A client from the device side at `source` that has registered with `text` (a
        frame of code 25) and been answered with exactly `reply`, a whole frame."""
        c = self.tcp_client(source=source, host=host)
        c.send(25, text)
        assert c.recv_frame() == reply
        return c

    def udp_socket(self, side: str = DEVICE, bind: tuple = ("0.0.0.0", ANNOUNCE_PORT)) -> UdpSocket:
        return self._keep(self.socket(side, socket.SOCK_DGRAM), lambda s: s.bind(bind), UdpSocket)

    def _keep(self, s: socket.socket, prepare, wrap):
        """`wrap(s)` once `prepare(s)` went through (else `s` is closed), kept for destroy."""
        try:
            prepare(s)
        except BaseException:
            s.close()
            raise
        peer = wrap(s)
        self._sockets.append(peer)
        return peer

    # -- gateway

    def start_gateway(self, launcher: Launcher, wait: bool = True,
                      endpoints: list[str] | None = None, env: dict | None = None) -> Gateway:
        """Start the gateway in a fresh temporary working directory. With `wait`, return
        once it listens and has bound a UDP socket to each of `endpoints` (by default
        those the build opens at start-up in this namespace)."""
        base = Path(tempfile.mkdtemp(prefix=f"{NS_PREFIX}-"))
        gw = Gateway(self, launcher, base, env)
        self.gateways.append(gw)
        if wait:
            if endpoints is None:
                endpoints = launcher.start_endpoints(self)
            gw.wait_ready(endpoints)
        return gw

    # -- end

    def destroy(self) -> None:
        for s in self._sockets:
            s.close()
        self._sockets.clear()
        for gw in self.gateways:
            gw.cleanup()
        self.gateways.clear()
        for ns in self._made:
            delete_namespace(ns)
        self._made.clear()
        shutil.rmtree(self.etc, ignore_errors=True)
        done(self.destroy)

    cleanup = destroy
