#!/usr/bin/python3
"""Runs pytest on given wire tests while a person's own gateways run on the same host, each
with its status channel where a person's gateway has it, and checks afterwards that those
gateways and their channels are as they were.

    unshare --mount --propagation private persons_gateways.py GATEWAY PYTEST-ARGS...

Run it in a private mount namespace (as test_persons_gateways.py does): it mounts fresh
tmpfs on /run and /tmp there, so that the host's own places stay untouched while the tests
inside see the person's gateways exactly where a person's would be:

    /run/user/0/zelvanor/status   a gateway started with XDG_RUNTIME_DIR=/run/user/0, which
                                  the tests inherit as a login session's variable
    /run/zelvanor/status          the system service's (RUNTIME_DIRECTORY)
    /tmp/person/tree/...          `make run` from a tree: a gateway working in tree/run and
                                  one in tree itself, with pytest started in tree, so that
                                  what such a gateway keeps beside its working directory is
                                  in the tests' current directory and its parent (or in
                                  /tmp/zelvanor-UID, the per-user place)

Each person's gateway runs in a network namespace of its own with loopback alone (a
gateway broadcasts: never in the host's). Exit status: pytest's, or 3 when a person's
gateway was disturbed (ended, or its channel replaced), 2 when they could not be set up.
"""

from __future__ import annotations

import json
import os
import socket
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

import harness  # noqa: E402
from harness.namespaces import Namespace, unique_name  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
PERSON = Path("/tmp/person")
TREE = PERSON / "tree"


def read_channel(path: Path) -> dict | None:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(3)
    try:
        s.connect(str(path))
        data = b""
        while chunk := s.recv(65536):
            data += chunk
        return json.loads(data)
    except (OSError, ValueError):
        return None
    finally:
        s.close()


class PersonsGateway:
    def __init__(self, program: Path, name: str, workdir: Path, env: dict):
        self.ns = Namespace(unique_name(harness.NS_PREFIX + "p"))
        workdir.mkdir(parents=True, exist_ok=True, mode=0o755)
        full = {k: v for k, v in os.environ.items()
                if k not in ("XDG_RUNTIME_DIR", "RUNTIME_DIRECTORY", "NOTIFY_SOCKET")}
        full.update(env)
        self.name = name
        self.process = harness.Process(
            self.ns.command(["sh", "-c", 'cd "$0" && exec "$1"', workdir, program]),
            PERSON / f"{name}.stderr", env=full, name=name)

    def listening(self) -> bool:
        if not self.process.running():
            raise harness.HarnessError(f"the person's gateway {self.name} ended: "
                                       f"{self.process.errors()}")
        return harness.processes.listening(self.process.pid, harness.GATEWAY_PORT)

    def stop(self):
        self.process.stop()
        self.ns.delete()


def main(argv) -> int:
    program = Path(argv[0]).resolve()
    pytest_args = argv[1:]
    # The tree under test (with the person's program) may itself lie under /tmp, as a fresh
    # clone often does: it is held open across the new /tmp and bound back at its place.
    keep = [d for d in (REPO,) if d == Path("/tmp") or Path("/tmp") in d.parents]
    held = [os.open(d, os.O_RDONLY | os.O_DIRECTORY) for d in keep]
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", "/run"], check=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
    for d, fd in zip(keep, held):
        d.mkdir(parents=True, exist_ok=True)
        # Not canonicalized: the link names the directory held, not the path it now hides.
        subprocess.run(["mount", "--no-canonicalize", "--bind", f"/proc/{os.getpid()}/fd/{fd}",
                        str(d)], check=True)
        os.close(fd)
    for d in (Path("/run/user/0"), Path("/run/zelvanor")):
        d.mkdir(parents=True, mode=0o700)
    PERSON.mkdir()
    places = {
        "session": ({"XDG_RUNTIME_DIR": "/run/user/0"}, PERSON / "data",
                    Path("/run/user/0/zelvanor/status")),
        "service": ({"RUNTIME_DIRECTORY": "/run/zelvanor"}, PERSON / "state",
                    Path("/run/zelvanor/status")),
        "tree-run": ({}, TREE / "run", None),
        "tree": ({}, TREE, None),
    }
    gateways = []
    try:
        for name, (env, workdir, _channel) in places.items():
            gateways.append(PersonsGateway(program, name, workdir, env))
        for gw in gateways:
            harness.wait_until(f"the person's gateway {gw.name} listening", gw.listening, 20)
        channels = {name: channel for name, (_e, _w, channel) in places.items() if channel}
        for name, channel in channels.items():
            harness.wait_until(f"the channel of the person's gateway {name}",
                               lambda c=channel: read_channel(c) is not None, 10)
        # Where a gateway without a runtime directory keeps its channel: beside its
        # working directory, or in a per-user place under /tmp.
        channels.update({f"fallback {p}": p for p in
                         (TREE / ".zelvanor/status", PERSON / ".zelvanor/status",
                          Path(f"/tmp/zelvanor-{os.getuid()}/status"))
                         if p.exists()})
        before = {name: (path.stat().st_ino, read_channel(path)["gateway"]["pid"])
                  for name, path in channels.items()}
        print(f"persons_gateways: channels at {sorted(map(str, channels.values()))}",
              flush=True)

        env = dict(os.environ, XDG_RUNTIME_DIR="/run/user/0")
        env.pop("RUNTIME_DIRECTORY", None)
        status = subprocess.run([sys.executable, "-m", "pytest", *pytest_args], cwd=TREE,
                                env=env, stdin=subprocess.DEVNULL).returncode

        disturbed = []
        for gw in gateways:
            if not gw.process.running():
                disturbed.append(f"{gw.name} ended: {gw.process.errors()}")
        for name, path in channels.items():
            doc = read_channel(path)
            now = (path.stat().st_ino if path.exists() else None,
                   doc["gateway"]["pid"] if doc else None)
            if now != before[name]:
                disturbed.append(f"the channel {path} of {name}: {before[name]} -> {now}")
        if disturbed:
            print("persons_gateways: the tests disturbed the person's gateways: " +
                  "; ".join(disturbed), flush=True)
            return 3
        return status
    except harness.HarnessError as e:
        print(f"persons_gateways: {e}", flush=True)
        return 2
    finally:
        for gw in gateways:
            gw.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
