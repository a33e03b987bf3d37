"""What drives the real binaries in tests, the soak and the benchmarks: private network
namespaces, processes ended by PID, gateway launchers (native, sanitized, Wine), frames
and peers. One concern a module; the names used most are gathered here.

    processes   HarnessError, run, wait_until, Process (ended by PID), clean-up at exit,
                /proc look-ups
    sides       GATEWAY and DEVICE, the two sides of a topology (a leaf: no imports)
    namespaces  Namespace, in_netns, ip_batch, sweep_stale_namespaces
    frames      frame, split_frames, frame_size, FrameTimeout, ConnectionClosed
    peers       Client (TCP, frame-level), UdpSocket, Datagram
    launchers   Launcher, WrappedLauncher (a prologue, an exec prefix), PreparedLauncher (a
                working directory changed first), launcher_from_name, SANITIZER_ENV, REPO_ROOT
    wine        Wine prefixes and sessions in namespaces, WineLauncher
    gateway     Gateway, one running gateway
    topology    Topology (the wire suite's two namespaces and links), its addresses

Programs find the package by putting the repository's tests/ folder on sys.path.
"""

from .frames import ConnectionClosed, FrameTimeout, frame, frame_size, split_frames
from .gateway import GATEWAY_PORT, Gateway
from .launchers import (REPO_ROOT, SANITIZER_ENV, Launcher, PreparedLauncher, WrappedLauncher,
                        launcher_from_name, wrapped)
from .namespaces import ETC_NETNS, NETNS_DIR, Namespace, in_netns, ip_batch, sweep_stale_namespaces
from .peers import Client, Datagram, UdpSocket
from .processes import HarnessError, Process, run, wait_until
from .topology import (ANNOUNCE_PORT, DEV1, DEV2, DEVICE, GATEWAY, GW1, GW2, HOSTNAME, METRIC1,
                       METRIC2, NS_PREFIX, Topology)
from .wine import WineLauncher

__all__ = [
    "ANNOUNCE_PORT", "Client", "ConnectionClosed", "DEV1", "DEV2", "DEVICE", "Datagram",
    "ETC_NETNS", "FrameTimeout", "GATEWAY", "GATEWAY_PORT", "GW1", "GW2", "Gateway",
    "HOSTNAME", "HarnessError", "Launcher", "METRIC1", "METRIC2", "NETNS_DIR", "NS_PREFIX",
    "Namespace", "PreparedLauncher", "Process", "REPO_ROOT", "SANITIZER_ENV", "Topology",
    "UdpSocket", "WineLauncher", "WrappedLauncher", "frame", "frame_size", "in_netns",
    "ip_batch", "launcher_from_name", "run", "split_frames", "sweep_stale_namespaces",
    "wait_until", "wrapped",
]
