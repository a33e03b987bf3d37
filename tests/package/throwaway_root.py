"""A throwaway copy of this machine's root file system for package tests that run maintainer
scripts: an overlay with this root below and a tmpfs above, in a mount namespace of its own.
dpkg, its database and everything the scripts write land in the tmpfs and vanish with the
namespace; the machine's own package database is never touched, and no lock is shared with
anyone else's apt or dpkg.

A holder process keeps the namespace alive (it dies with the test process); commands run in
it through nsenter and chroot. Nothing here reaches a network: the root has none of its own,
but the scripts run no server either (see the systemctl stand-in)."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
from harness.processes import at_exit, die_with_parent, done  # noqa: E402

_SETUP = r'''
set -e
b=$1
mount -t tmpfs -o size=1g,mode=0755 tmpfs "$b"
mkdir "$b/upper" "$b/work" "$b/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$b/upper,workdir=$b/work" "$b/root"
mount -t proc proc "$b/root/proc"
mount --rbind /dev "$b/root/dev"
mount -t tmpfs tmpfs "$b/root/run"
mount -t tmpfs tmpfs "$b/root/tmp"
echo ready
exec sleep 1800
'''

# Stands in for systemctl inside the root: it logs every call, passes offline calls
# (--root=...) to the real one, and answers queries as a system on which the unit is not
# running. With /run/systemd/system present the scripts believe systemd runs, so they
# take the paths they take on a real Debian host.
SYSTEMCTL_LOG = "/run/zv-systemctl.log"
_SYSTEMCTL = f'''#!/bin/sh
echo "$*" >> {SYSTEMCTL_LOG}
case "$1" in --root=*) exec /usr/bin/systemctl "$@" ;; esac
case " $* " in *" is-active "*|*" is-enabled "*) exit 3 ;; esac
exit 0
'''
PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
_NSENTER = shutil.which("nsenter", path=PATH) or "nsenter"
_CHROOT = shutil.which("chroot", path=PATH) or "chroot"


class ThrowawayRoot:
    def __init__(self):
        self.base = Path(tempfile.mkdtemp(prefix="zv-root-"))
        self.root = self.base / "root"
        self.holder = subprocess.Popen(
            ["unshare", "-m", "--propagation", "private", "sh", "-c", _SETUP, "zv-root",
             str(self.base)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
            preexec_fn=die_with_parent)
        at_exit(self.close)
        line = self.holder.stdout.readline()
        if line != b"ready\n":
            err = self.holder.stderr.read().decode(errors="replace")
            self.close()
            raise RuntimeError(f"throwaway root failed: {err}")
        # Maintainer scripts take the systemd paths; the machine's policy (if any) of
        # refusing service starts does not apply to a root in which nothing starts.
        self.run("sh", "-c", 'mkdir -p /run/systemd/system && rm -f /usr/sbin/policy-rc.d && '
                 'cat > /usr/local/sbin/systemctl && chmod 755 /usr/local/sbin/systemctl',
                 input=_SYSTEMCTL, check=True)

    def run(self, *argv, input=None, check=False, timeout=180, env=None, cwd=None):
        """argv in the root, with a plain environment (plus `env`), in `cwd` (a path in
        the root) when given."""
        env = {"PATH": PATH, "LC_ALL": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive",
               **(env or {})}
        if cwd is not None:
            argv = ("sh", "-c", 'cd "$0" && exec "$@"', cwd, *argv)
        # Found here, whatever PATH the command in the root is given.
        r = subprocess.run([_NSENTER, "-t", str(self.holder.pid), "-m", _CHROOT,
                            str(self.root), *map(str, argv)],
                           input=input, capture_output=True, text=True, env=env,
                           timeout=timeout)
        if check and r.returncode != 0:
            raise AssertionError(f"{argv} failed ({r.returncode}): {r.stdout}{r.stderr}")
        return r

    def read(self, path: str) -> str:
        """A text file of the root."""
        return self.run("cat", path, check=True).stdout

    def put(self, source: Path, dest: str) -> None:
        """Copies a file of this machine into the root."""
        with open(source, "rb") as f:
            r = subprocess.run(["nsenter", "-t", str(self.holder.pid), "-m", "sh", "-c",
                                'cat > "$1"', "put", str(self.root) + dest],
                               stdin=f, capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr

    def systemctl_calls(self) -> list[str]:
        r = self.run("sh", "-c", f"cat {SYSTEMCTL_LOG} 2>/dev/null; : > {SYSTEMCTL_LOG}")
        return [line for line in r.stdout.splitlines() if line]

    def close(self) -> None:
        if self.holder.poll() is None:
            self.holder.kill()
        self.holder.wait(10)
        for stream in (self.holder.stdout, self.holder.stderr):
            stream.close()
        # The mounts went with the namespace; the directory under them is empty.
        shutil.rmtree(self.base, ignore_errors=True)
        done(self.close)
