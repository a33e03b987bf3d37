"""One running gateway in a topology: its process, its sockets as the kernel lists them,
and its state as far as a test may look at it without disturbing it."""

from __future__ import annotations

import os
import shutil
from pathlib import Path

from .launchers import Launcher
from .processes import HarnessError, Process, listening, wait_until
from .sides import GATEWAY

GATEWAY_PORT = 52554

_SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:")


class Gateway(Process):
    """One running gateway process. Use `Topology.start_gateway` to make one."""

    def __init__(self, topo, launcher: Launcher, base: Path, extra_env: dict | None = None):
        self.topo = topo
        self.launcher = launcher
        self.base = base
        self.workdir = base / "work"
        self.workdir.mkdir(mode=0o755)  # writable by its owner alone, or the gateway refuses it
        self.stdout_path = base / "stdout"
        env = dict(os.environ)
        # Every gateway gets a runtime directory of its own, so its status channel
        # (`status_path`) is never where another gateway's is, nor where a person's own
        # gateway has its channel ($XDG_RUNTIME_DIR, /run/zelvanor, the working directory's
        # parent); a test gives its local clients the same directory. No service manager
        # is spoken to unless a test says so.
        for name in ("RUNTIME_DIRECTORY", "XDG_RUNTIME_DIR", "NOTIFY_SOCKET", "WATCHDOG_USEC",
                     "WATCHDOG_PID"):
            env.pop(name, None)
        self.runtime_dir = base / "runtime"
        self.runtime_dir.mkdir(mode=0o700)
        env["XDG_RUNTIME_DIR"] = str(self.runtime_dir)
        env.update(launcher.env)
        env.update(extra_env or {})
        self.env = env
        with open(self.stdout_path, "wb") as out:
            super().__init__(launcher.command(topo.gw, topo.hostname, self.workdir),
                             base / "stderr", stdout=out, env=env, name=launcher.name)

    # -- state

    @property
    def status_path(self) -> Path:
        """The status channel's socket of this gateway (its own XDG_RUNTIME_DIR unless the
        test gave it a runtime directory)."""
        if self.env.get("RUNTIME_DIRECTORY"):
            return Path(self.env["RUNTIME_DIRECTORY"].split(":")[0]) / "status"
        if self.env.get("XDG_RUNTIME_DIR"):
            return Path(self.env["XDG_RUNTIME_DIR"]) / "zelvanor" / "status"
        return Path(f"/tmp/zelvanor-{os.geteuid()}") / "status"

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
        def ready() -> bool:
            if not self.running():
                raise AssertionError(f"gateway exited during start-up with status "
                                     f"{self.proc.returncode}; stderr: {self.stderr()[-2000:]!r}")
            bound = {a for a, _p in self.udp_bound()}
            return self.listening() and all(e in bound for e in endpoints)

        try:
            wait_until("gateway ready", ready, timeout or self.launcher.ready_timeout)
        except HarnessError:
            raise AssertionError(f"gateway not ready within the time-out (listening="
                                 f"{self.listening()}, udp={self.udp_bound()}); stderr: "
                                 f"{self.stderr()[-2000:]!r}") from None

    def poke(self, timeout: float = 3.0) -> None:
        """Make sure the gateway has run a whole loop pass, and so an interface refresh,
        after this call began: a loopback client registers with role 0 and waits for the
        answer (a client accepted in one pass is read in a later one), then leaves."""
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


