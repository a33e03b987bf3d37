"""Processes the harness starts, finds and ends: always by PID, never by name.

Everything started here is registered for clean-up at exit (`at_exit`), so that a run that
stops early (a failed assertion, SIGTERM turned into an exit) leaves nothing behind.
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time
from pathlib import Path

_PR_SET_PDEATHSIG = 1

_libc = ctypes.CDLL(None, use_errno=True)


class HarnessError(RuntimeError):
    """The test environment itself failed (not the program under test)."""


def wait_until(what: str, check, timeout: float, interval: float = 0.02):
    """Calls check() until it gives something true, and returns that; raises HarnessError
    naming `what` once `timeout` seconds passed without it. check may raise to end the wait
    early (a process that ended, say). Every wait for a condition in the harness and the
    tests goes through here, so that none can wait without bound; only loops that read a
    stream as it comes (test_peers.py's strace start and slow reader) keep deadlines of
    their own."""
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() >= deadline:
            raise HarnessError(f"{what}: not within {timeout} s")
        time.sleep(interval)


def run(*argv: str, check: bool = True, timeout: float = 10) -> subprocess.CompletedProcess:
    """A short helper command (ip, ss...): its output as text; failure is a HarnessError."""
    r = subprocess.run([str(a) for a in argv], capture_output=True, text=True, timeout=timeout)
    if check and r.returncode != 0:
        raise HarnessError(f"{' '.join(map(str, argv))} failed ({r.returncode}): "
                           f"{r.stderr.strip()}")
    return r


# --------------------------------------------------------------------------- clean-up at exit

_live: list = []  # clean-up callables, newest last


def at_exit(cleanup) -> None:
    """Run `cleanup()` at exit unless `done(cleanup)` came first."""
    _live.append(cleanup)


def done(cleanup) -> None:
    with contextlib.suppress(ValueError):
        _live.remove(cleanup)


def _cleanup_all() -> None:
    while _live:
        cleanup = _live.pop()
        try:
            cleanup()
        except Exception as e:  # keep cleaning the rest
            print(f"harness: a clean-up step failed: {e}", file=sys.stderr)


atexit.register(_cleanup_all)


# --------------------------------------------------------------------------- finding processes


def pid_alive(pid: int) -> bool:
    """True while `pid` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def pids_with_env(entry: str) -> list[int]:
    """Every process (but this one) whose environment holds `entry` ("NAME=value")."""
    needle = os.fsencode(entry)
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if needle in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            pass
    return found


def kill_all(find, rounds: int = 3, timeout: float = 5.0) -> None:
    """SIGKILL every PID `find()` returns and wait (bounded) until they are gone; again
    while `find()` turns up more (a process that was starting a child meanwhile)."""
    for _ in range(rounds):
        pids = find()
        if not pids:
            return
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(HarnessError):  # the next round finds who is left
            wait_until("killed processes gone", lambda: not any(pid_alive(p) for p in pids),
                       timeout, interval=0.05)


def newest_child(pid: int, timeout: float = 10.0) -> int | None:
    """The most recently started child of a process, waiting for one to appear; None when
    none does within the time."""
    def children() -> list:
        try:
            return Path(f"/proc/{pid}/task/{pid}/children").read_text().split()
        except OSError:
            return []

    try:
        return int(wait_until(f"a child of {pid}", children, timeout, interval=0.01)[-1])
    except HarnessError:
        return None


def cmdline(pid: int) -> str:
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def proc_sockets(pid: int, table: str) -> list[tuple[str, int, str]]:
    """(local address, local port, state) of every socket of `table` (tcp, udp) in the
    network namespace of `pid`, read from /proc: no probe disturbs the program."""
    out = []
    try:
        lines = Path(f"/proc/{pid}/net/{table}").read_text().splitlines()[1:]
    except OSError:
        return out
    for line in lines:
        fields = line.split()
        addr_hex, port_hex = fields[1].split(":")
        addr = socket.inet_ntoa(struct.pack("<I", int(addr_hex, 16)))
        out.append((addr, int(port_hex, 16), fields[3]))
    return out


def listening(pid: int, port: int) -> bool:
    """Whether the namespace of `pid` has a TCP listener on `port`."""
    return any(p == port and state == "0A" for _a, p, state in proc_sockets(pid, "tcp"))


# --------------------------------------------------------------------------- a started process


def die_with_parent() -> None:
    """preexec_fn: a harness killed outright must not leave a broadcasting program behind."""
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


class Process:
    """A long-running child, ended by its PID. Its standard error goes to the file
    `stderr_path` (a pipe nobody reads could fill and stall it)."""

    def __init__(self, argv: list, stderr_path: Path, stdin=subprocess.DEVNULL,
                 stdout=subprocess.DEVNULL, env: dict | None = None, name: str = ""):
        self.name = name or Path(str(argv[0])).name
        self.stderr_path = Path(stderr_path)
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([str(a) for a in argv], stdin=stdin, stdout=stdout,
                                         stderr=err, env=env, preexec_fn=die_with_parent,
                                         close_fds=True)
        self.pid = self.proc.pid
        at_exit(self.cleanup)

    def stderr(self) -> bytes:
        try:
            return self.stderr_path.read_bytes()
        except OSError:
            return b""

    def errors(self) -> str:
        return self.stderr().decode(errors="replace").strip()

    def running(self) -> bool:
        return self.proc.poll() is None

    def wait_exit(self, timeout: float) -> int | None:
        """Exit status once the process ends within the time-out, else None."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self) -> int | None:
        """End the process (SIGTERM, then SIGKILL). Returns its status."""
        if self.proc.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                self.proc.send_signal(signal.SIGTERM)
            if self.wait_exit(5) is None:
                with contextlib.suppress(ProcessLookupError):
                    self.proc.kill()
                self.wait_exit(5)
        for stream in (self.proc.stdin, self.proc.stdout):
            if stream is not None:
                with contextlib.suppress(OSError):
                    stream.close()
        return self.proc.returncode

    def cleanup(self) -> None:
        self.stop()
        done(self.cleanup)

    def read_line(self, timeout: float) -> str:
        """One line of its standard output (started with stdout=PIPE)."""
        fd = self.proc.stdout.fileno()
        line = b""
        deadline = time.monotonic() + timeout
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                raise HarnessError(f"{self.name}: no output within {timeout} s")
            chunk = os.read(fd, 1)
            if not chunk:
                raise HarnessError(f"{self.name} ended: {self.errors()}")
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

    def wait_listening(self, port: int, timeout: float = 10.0) -> None:
        """Until the process's namespace has a TCP listener on `port`."""
        def listens() -> bool:
            if not self.running():
                raise HarnessError(f"{self.name} ended: {self.errors()}")
            return listening(self.pid, port)

        wait_until(f"{self.name} listening on port {port}", listens, timeout)
