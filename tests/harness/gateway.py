"""One running gateway in a topology: its process, its sockets as the kernel lists them,
and its state as far as a test may look at it without disturbing it."""

from __future__ import annotations

import os
import shutil
import time
from pathlib import Path

from .launchers import Launcher
from .processes import Process, listening

GATEWAY_PORT = 52554

_SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:")


class Gateway(Process):
    """One running gateway process. Use `Topology.start_gateway` to make one."""

    def __init__(self, topo, launcher: Launcher, base: Path, extra_env: dict | None = None):
        self.topo = topo
        self.launcher = launcher
        self.base = base
        self.workdir = base / "work"
        self.workdir.mkdir()
        self.stdout_path = base / "stdout"
        env = dict(os.environ)
        # The status channel goes beside the working directory (`status_path`), one per
        # gateway, and no service manager is spoken to unless a test says so.
        for name in ("RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR", "NOTIFY_SOCKET", "WATCHDOG_USEC",
                     "WATCHDOG_PID"):
            env.pop(name, None)
        env.update(launcher.env)
        env.update(extra_env or {})
        with open(self.stdout_path, "wb") as out:
            super().__init__(launcher.command(topo.gw, topo.hostname, self.workdir),
                             base / "stderr", stdout=out, env=env, name=launcher.name)

    # -- state

    @property
    def status_path(self) -> Path:
        """The status channel's socket of a gateway started without a runtime directory."""
        return self.base / ".zelvanor" / "status"

    def stdout(self) -> bytes:
        return self.stdout_path.read_bytes()

    def sanitizer_report(self) -> bytes | None:
        err = self.stderr()
        return err if any(m in err for m in _SANITIZER_MARKS) else None

    def listening(self) -> bool:
        return listening(self.pid, GATEWAY_PORT)

    def udp_bound(self) -> list[tuple[str, int]]:
        """(address, port) of every UDP socket in the gateway namespace."""
        return self.launcher.udp_bound(self)

    def wait_ready(self, endpoints: list[str] = (), timeout: float | None = None) -> None:
        """Wait until the listener is up and a UDP socket is bound to each address in
        `endpoints` (start-up makes them before the loop runs), reading the namespace's
        socket tables so that no probe connection disturbs the gateway's peer list."""
        deadline = time.monotonic() + (timeout or self.launcher.ready_timeout)
        while time.monotonic() < deadline:
            if not self.running():
                raise AssertionError(f"gateway exited during start-up with status "
                                     f"{self.proc.returncode}; stderr: {self.stderr()[-2000:]!r}")
            bound = {a for a, _p in self.udp_bound()}
            if self.listening() and all(e in bound for e in endpoints):
                return
            time.sleep(0.02)
        raise AssertionError(f"gateway not ready within the time-out (listening="
                             f"{self.listening()}, udp={self.udp_bound()})")

    def poke(self, timeout: float = 3.0) -> None:
        """Make sure the gateway has run a whole loop pass, and so an interface refresh,
        after this call began: a loopback client registers with role 0 and waits for the
        answer (a client accepted in one pass is read in a later one), then leaves."""
        from .topology import GATEWAY

        c = self.topo.tcp_client(GATEWAY, "127.0.0.1")
        try:
            c.send(25, b"0")
            got = c.recv_frame(timeout)
            if got[2:4] != b"\x00\x18":
                raise AssertionError(f"poke: unexpected answer {got!r}")
        finally:
            c.close()

    def cpu_seconds(self) -> float:
        """User plus system CPU time used so far by the gateway process."""
        fields = Path(f"/proc/{self.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    # -- end

    def cleanup(self) -> None:
        super().cleanup()
        self.launcher.finish(self)
        shutil.rmtree(self.base, ignore_errors=True)


