"""Quorvel's arguments: --help, -h and --version answer and exit 0, anything else is a usage
error with status 2, and none of them opens a socket (a gateway started by mistake would
listen and broadcast). Without arguments the gateway runs: every other wire test shows that.

Each case runs in the gateway namespace with its output going into a pipe that is full
before it starts, so the program blocks on its one write. While it is blocked, after it
has decided what to do, `ss` lists every inet socket of the namespace: there must be none.
Then the pipe is drained and the program ends."""

import contextlib
import fcntl
import os
import re
import shutil
import subprocess
import tempfile

import pytest

import harness
from harness import GATEWAY, wine

VERSION = re.search(r"project\(Zelvanor VERSION (\S+)",
                    (harness.REPO_ROOT / "CMakeLists.txt").read_text()).group(1)
USAGE = b"Usage: Quorvel [--help | --version]\n"

CASES = [
    # args, status, what goes to stdout, what goes to stderr (None: checked below)
    (["--help"], 0, None, b""),
    (["-h"], 0, None, b""),
    (["--version"], 0, b"Quorvel " + VERSION.encode() + b"\n", b""),
    (["--bogus"], 2, b"", b"Quorvel: unknown argument '--bogus'\n" + USAGE),
    (["run"], 2, b"", b"Quorvel: unknown argument 'run'\n" + USAGE),
    (["--help", "--version"], 2, b"", b"Quorvel: one argument at most\n" + USAGE),
    (["--version", "-x"], 2, b"", b"Quorvel: unknown argument '-x'\n" + USAGE),
]


def full_pipe():
    """A pipe whose buffer is already full, in blocking mode for the writer."""
    r, w = os.pipe()
    fcntl.fcntl(w, fcntl.F_SETPIPE_SZ, 4096)
    flags = fcntl.fcntl(w, fcntl.F_GETFL)
    fcntl.fcntl(w, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    with contextlib.suppress(BlockingIOError):
        while True:
            os.write(w, b"." * 4096)
    fcntl.fcntl(w, fcntl.F_SETFL, flags)
    return r, w


def inet_sockets(ns):
    r = subprocess.run(["ip", "netns", "exec", ns, "ss", "-H", "-a", "-n", "-t", "-u", "-w"],
                       capture_output=True, text=True, timeout=10, check=True)
    return [line for line in r.stdout.splitlines() if line.strip()]


@contextlib.contextmanager
def program_argv(launcher, ns):
    """argv prefix and environment that run the build under test in `ns`; a Wine build
    gets a session of its own, ended afterwards."""
    if isinstance(launcher, harness.WineLauncher):
        wine.ensure_prefix(launcher.prefix)
        prefix = wine.session_prefix(launcher.prefix)
        try:
            yield ["ip", "netns", "exec", ns, "wine", str(launcher.program)], \
                wine.wine_env(prefix)
        finally:
            wine.end_session(prefix, ns)
            wine.remove_prefix(prefix)
    else:
        env = dict(os.environ)
        env.update(launcher.env)
        # A runtime directory of its own: the status channel's shared fallback under /tmp
        # would be every such gateway's at once.
        runtime = tempfile.mkdtemp(prefix="zv-runtime-")
        env["XDG_RUNTIME_DIR"] = runtime
        try:
            yield ["ip", "netns", "exec", ns, str(launcher.program)], env
        finally:
            shutil.rmtree(runtime, ignore_errors=True)


def run_blocked(argv, env, ns, blocked, timeout, tmp_path):
    """Runs argv with its output `blocked` ("stdout" or "stderr") going into a full pipe
    and the other into a file; returns (status, stdout, stderr, the namespace's sockets
    while the program was blocked writing)."""
    r, w = full_pipe()
    other = open(tmp_path / "other", "w+b")
    streams = {"stdout": other, "stderr": other}
    streams[blocked] = w
    try:
        proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, **streams)
    finally:
        os.close(w)
    try:
        assert blocked_in_write(proc.pid, timeout), "the program never wrote"
        seen = inet_sockets(ns)
        # Drained until the program has ended; helpers it leaves (a wineserver) may hold
        # the pipe open, so the end of the pipe is not waited for.
        os.set_blocking(r, False)
        drained = bytearray()

        def ended() -> bool:
            with contextlib.suppress(BlockingIOError):
                drained.extend(os.read(r, 65536))
            return proc.poll() is not None

        with contextlib.suppress(harness.HarnessError):
            harness.wait_until("the program's end", ended, timeout, 0.01)
        with contextlib.suppress(BlockingIOError):
            drained.extend(os.read(r, 65536))
        assert proc.poll() is not None, "the program did not end"
        other.seek(0)
        rest = other.read()
        texts = {"stdout": rest, "stderr": rest}
        texts[blocked] = bytes(drained).lstrip(b".")
        return proc.returncode, texts["stdout"], texts["stderr"], seen
    finally:
        os.close(r)
        other.close()
        if proc.poll() is None:
            proc.kill()
            proc.wait(5)


def blocked_in_write(pid, timeout):
    """Waits until the process, or one it started (wine starts others), sleeps in a pipe
    write; False when it ends first or the time is up."""
    def state():
        if not os.path.exists(f"/proc/{pid}"):
            return "ended"
        for p in [pid, *descendants(pid)]:
            with contextlib.suppress(OSError):
                if "pipe_write" in open(f"/proc/{p}/wchan").read():
                    return "blocked"
        return None

    try:
        return harness.wait_until("a pipe write", state, timeout, 0.05) == "blocked"
    except harness.HarnessError:
        return False


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        parent = todo.pop()
        with contextlib.suppress(OSError):
            for task in os.listdir(f"/proc/{parent}/task"):
                children = [int(c) for c in
                            open(f"/proc/{parent}/task/{task}/children").read().split()]
                out += children
                todo += children
    return out


@pytest.mark.parametrize("args,status,stdout,stderr", CASES,
                         ids=[" ".join(c[0]) for c in CASES])
def test_arguments_answer_without_opening_a_socket(topo, launcher, tmp_path, args, status,
                                                   stdout, stderr):
    ns = topo.ns(GATEWAY)
    timeout = 10 * launcher.slowdown
    with program_argv(launcher, ns) as (argv, env):
        got_status, out, err, seen = run_blocked(argv + args, env, ns,
                                                 "stdout" if status == 0 else "stderr",
                                                 timeout, tmp_path)
    assert seen == [], f"sockets in the namespace while it answered {args}: {seen}"
    out = out.replace(b"\r\n", b"\n")
    err = err.replace(b"\r\n", b"\n")
    if launcher.name == "asan":
        err = b"".join(line for line in err.splitlines(keepends=True)
                       if b"Sanitizer" not in line)
    assert got_status == status, (out, err)
    assert err == stderr
    if stdout is not None:
        assert out == stdout
    else:
        assert out.startswith(USAGE)
        # What it is for, how it ends, and the options, each said once.
        text = out.decode()
        assert "TCP port 52554" in text and "UDP port 12390" in text
        assert "  -h, --help " in text and "  --version " in text
        assert "Exit status: 0 " in text and "; 2 for an unknown argument." in text
