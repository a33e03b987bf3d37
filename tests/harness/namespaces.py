"""Private network namespaces: made, entered, filled with links, and removed.

Every namespace made here is named `<prefix><pid of its maker>...`, so that a later run can
tell the ones whose maker died without cleaning up (`sweep_stale_namespaces`) from those of
runs still going, of this worktree or another.
"""

from __future__ import annotations

import contextlib
import ctypes
import itertools
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

from .processes import HarnessError, at_exit, done, kill_all, pid_alive, run

NETNS_DIR = Path("/var/run/netns")
ETC_NETNS = Path("/etc/netns")

_CLONE_NEWNET = 0x40000000

_libc = ctypes.CDLL(None, use_errno=True)
_counter = itertools.count(1)


def unique_name(prefix: str) -> str:
    """A namespace name no other run uses: the prefix, this PID, a counter."""
    return f"{prefix}{os.getpid()}x{next(_counter)}"


@contextlib.contextmanager
def in_netns(name: str):
    """Run the body with the calling thread inside network namespace `name`.

    Sockets created in the body stay in that namespace after the thread switches back,
    which happens as soon as the body ends."""
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        target = os.open(NETNS_DIR / name, os.O_RDONLY)
        try:
            if _libc.setns(target, _CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), f"setns into {name}")
            try:
                yield
            finally:
                if _libc.setns(own, _CLONE_NEWNET) != 0:
                    raise HarnessError("cannot switch back to the original namespace")
        finally:
            os.close(target)
    finally:
        os.close(own)


def ip_batch(ns: str, commands: list[str]) -> None:
    """Several `ip` commands in namespace `ns`, in one run of `ip`."""
    r = subprocess.run(["ip", "-n", ns, "-batch", "-"], input="\n".join(commands) + "\n",
                       capture_output=True, text=True, timeout=10)
    if r.returncode != 0:
        raise HarnessError(f"ip -n {ns} -batch failed: {r.stderr.strip()}")


def add_namespace(name: str) -> None:
    for attempt in range(3):  # parallel first-time `ip netns add` can race
        r = run("ip", "netns", "add", name, check=False)
        if r.returncode == 0:
            return
        time.sleep(0.1 * (attempt + 1))
    raise HarnessError(f"ip netns add {name}: {r.stderr.strip()}")


def delete_namespace(name: str) -> None:
    """The namespace and its /etc/netns folder (whichever of them exists)."""
    if (NETNS_DIR / name).exists():
        run("ip", "netns", "del", name, check=False)
    shutil.rmtree(ETC_NETNS / name, ignore_errors=True)


def namespace_pids(name: str) -> list[int]:
    r = run("ip", "netns", "pids", name, check=False)
    return [int(p) for p in r.stdout.split() if p.isdigit()]


def sweep_stale_namespaces(prefix: str) -> None:
    """Remove namespaces and /etc/netns folders named `prefix<pid>...` whose maker `pid`
    is gone (killed with SIGKILL, say), ending what still runs in them by PID."""
    owner = re.compile(re.escape(prefix) + r"(\d+)")
    for parent in (NETNS_DIR, ETC_NETNS):
        if not parent.is_dir():
            continue
        for entry in parent.iterdir():
            m = owner.match(entry.name)
            if m is None or pid_alive(int(m.group(1))):
                continue
            if parent == NETNS_DIR:
                kill_all(lambda: namespace_pids(entry.name), rounds=1)
            delete_namespace(entry.name)


class Namespace:
    """One network namespace with loopback up, further `ip` commands run in it once made
    (`setup`), and /etc/netns files (`etc`: name -> text, a hosts file say) for programs
    run in it with `ip netns exec`. Deleted by `delete` or at exit."""

    def __init__(self, name: str, setup: list[str] = (), etc: dict | None = None):
        self.name = name
        self.etc = ETC_NETNS / name
        add_namespace(name)
        at_exit(self.delete)
        try:
            ip_batch(name, ["link set lo up", *setup])
            if etc:
                self.etc.mkdir(parents=True, exist_ok=True)
                for file, text in etc.items():
                    (self.etc / file).write_text(text)
        except BaseException:
            self.delete()
            raise

    def command(self, argv: list) -> list[str]:
        """argv that runs a program inside the namespace."""
        return ["ip", "netns", "exec", self.name, *[str(a) for a in argv]]

    def wrap(self, argv: list, hostname: str) -> list[str]:
        """argv run inside the namespace with a host name of its own (a UTS namespace);
        the wrappers exec, so the started process's PID is argv's."""
        return self.command(["unshare", "--uts", "sh", "-c", 'hostname "$1" && shift && exec "$@"',
                             "zv-wrap", hostname, *argv])

    def delete(self) -> None:
        delete_namespace(self.name)
        done(self.delete)
