"""How to start each build of the gateway inside a namespace: the native and the sanitized
build here, the Windows build under Wine in wine.py."""

from __future__ import annotations

import dataclasses
import os
from pathlib import Path

from .processes import proc_sockets

REPO_ROOT = Path(__file__).resolve().parents[2]

# The gateway runs with a host name of its own (a UTS namespace) and in a working directory
# of its own; the shell execs, so the PID it was started with is the gateway's.
_LAUNCH_SCRIPT = 'hostname "$1" && cd "$2" && exec "$3"'


@dataclasses.dataclass
class Launcher:
    """How to run one build of the gateway inside the gateway namespace.

    `command` returns the argv that starts it with host name `hostname` and working
    directory `workdir`; the returned process must become the gateway (exec), so that
    its PID is the gateway's. `wine_address_list` is True for builds that get the host's
    addresses as Wine lists them: the first address of every interface that has a route,
    with carrier or without, and with none such the host name from the hosts file.
    `sends_from_interface` is True for builds that bind an endpoint to its interface
    rather than its address, so that it still sends once the address is gone (Wine too).
    `slowdown` scales the waits of scenarios
    that need many loop passes (under Wine a pass costs milliseconds: it resolves the
    host name through Wine's services)."""

    name: str
    program: Path
    wine_address_list: bool = False
    sends_from_interface: bool = False
    ready_timeout: float = 10.0
    env: dict = dataclasses.field(default_factory=dict)
    slowdown: float = 1.0

    def unavailable(self) -> str | None:
        """Why this launcher cannot run here, or None."""
        if not os.access(self.program, os.X_OK):
            return f"gateway program {self.program} is missing (build it first)"
        return None

    def command(self, gw_ns: str, hostname: str, workdir: Path) -> list[str]:
        return ["ip", "netns", "exec", gw_ns, "unshare", "--uts", "sh", "-c", _LAUNCH_SCRIPT,
                "quorvel-launch", hostname, str(workdir), str(self.program)]

    def finish(self, gateway) -> None:
        """Called once the gateway process has ended: the place to end helper
        processes a build needs besides the gateway itself (a wineserver)."""

    # Where a build sees the namespace differently (Wine: wine.py).

    def start_endpoints(self, topo) -> list[str]:
        """The addresses the gateway opens endpoints on at start-up: every address of
        every connected interface, 127.0.0.1 when there is none."""
        return topo.connected_addresses() or ["127.0.0.1"]

    def udp_bound(self, gateway) -> list[tuple[str, int]]:
        """(address, port) of every UDP socket in the gateway namespace."""
        return [(a, p) for a, p, _s in proc_sockets(gateway.pid, "udp")]

    def socket_error(self, err: int) -> int:
        """The code the gateway prints for the system error `err` (an errno here)."""
        return err


@dataclasses.dataclass
class WrappedLauncher(Launcher):
    """A native build started after a shell prologue (run as root in the gateway namespace
    and a private mount namespace; "$2" is the working directory) and through an exec
    prefix that itself execs the gateway (setpriv, prlimit), so that the PID stays the
    gateway's."""

    prologue: str = "true"
    exec_prefix: str = ""

    def command(self, gw_ns, hostname, workdir):
        script = (f'hostname "$1" && {self.prologue} && cd "$2" && '
                  f'exec {self.exec_prefix} "$3"')
        return ["ip", "netns", "exec", gw_ns, "unshare", "--uts", "--mount",
                "--propagation", "private", "sh", "-c", script, "quorvel-launch", hostname,
                str(workdir), str(self.program)]


def wrapped(launcher: Launcher, **how) -> WrappedLauncher:
    """`launcher` (a native one) with a prologue and an exec prefix (`how`)."""
    fields = {f.name: getattr(launcher, f.name) for f in dataclasses.fields(Launcher)}
    return WrappedLauncher(**fields, **how)


class PreparedLauncher:
    """Any launcher (Wine's too) with a shell command that changes the working directory
    ("$0") just before the gateway starts; it runs in the test's own namespaces, so it is
    for the directory's owner and mode only. Everything else is the launcher's."""

    def __init__(self, launcher: Launcher, prepare: str):
        self.launcher = launcher
        self.prepare = prepare

    def __getattr__(self, name):
        return getattr(self.launcher, name)

    def command(self, gw_ns: str, hostname: str, workdir: Path) -> list[str]:
        return ["sh", "-c", f'{self.prepare} && exec "$@"', str(workdir),
                *self.launcher.command(gw_ns, hostname, workdir)]


SANITIZER_ENV = {
    "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=0:halt_on_error=1",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
}


def launcher_from_name(name: str) -> Launcher:
    """`default`, `asan`, `wine`, or a path to a gateway binary."""
    if name == "default":
        return Launcher("default", REPO_ROOT / "build/default/app/Quorvel")
    if name == "asan":
        return Launcher("asan", REPO_ROOT / "build/asan/app/Quorvel", ready_timeout=20.0,
                        env=dict(SANITIZER_ENV))
    if name == "wine":
        from . import wine  # prefix, Wine session per gateway, Wine's view

        return wine.launcher()
    path = Path(name)
    return Launcher(path.name, path if path.is_absolute() else (Path.cwd() / path))
