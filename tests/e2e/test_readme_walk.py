"""The README's five-minute walk, run as printed: `make run` in terminal 1, then every line
of every block in the terminal the README names, in the README's order, in a private
network namespace. The checks follow what the README says each step shows.

Lines that run until Ctrl-C (listen, devices, device, a registration without --once) and
the search that waits for a device are started and left running; the next block goes on
beside them, as a reader's other terminal would. Ctrl-C is SIGINT to the process group.
Variables a line sets (export, name=...) and the directory a line moves to stay for the
later lines of its terminal. The terminals start in a directory whose `build` is the
tree's (the top of the tree, as far as the walk can tell), with TMPDIR pointing into the
test's own directory and USER naming the person who runs it, and the walk must leave
nothing in the one it started in."""

import os
import pwd
import re
import select
import signal
import subprocess
import time

import pytest

import harness
from harness import GATEWAY, GATEWAY_PORT

README = harness.REPO_ROOT / "README.md"
NAME = rb"127\.0\.0\.1:\d+"


def walk_blocks():
    """(terminal, [lines]) for each code block of the walk section, in order."""
    text = README.read_text()
    section = text.split("## Try it in five minutes")[1].split("\n## ")[0]
    blocks, terminal = [], 1
    for before, body in re.findall(r"(.*?)```sh\n(.*?)```", section, re.S):
        said = re.findall(r"terminal (\d)", before)
        if said:
            terminal = int(said[-1])
        if "In each of them" in before:
            terminal = 0  # every client terminal
        blocks.append((terminal, [ln for ln in body.splitlines() if ln.strip()]))
    return blocks


def runs_on(line):
    """Lines a reader leaves running while going on in another terminal."""
    return (re.search(r"quorvel-client (listen|devices|device)\b", line) is not None
            or ("quorvel-client register" in line and "--once" not in line)
            or "--wait" in line)


def is_state(line):
    return re.match(r"(export )?[A-Za-z_]+=", line) is not None


def moves(line):
    """A line that changes the directory, kept for the terminal's later lines."""
    return re.search(r"(^|&& )cd ", line) is not None


def read_until(stream, pattern, timeout):
    """Bytes of a child's pipe until `pattern` matches them (bounded)."""
    got, deadline = b"", time.monotonic() + timeout
    fd = stream.fileno()
    while not re.search(pattern, got):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        got += chunk
    return got


class Walk:
    def __init__(self, ns, workdir):
        self.ns, self.workdir = ns, workdir
        self.state = {}  # terminal -> lines that set variables
        self.running = []
        self.user = pwd.getpwuid(os.getuid()).pw_name

    def script(self, terminal, line):
        return "set -e\n" + "\n".join(self.state.get(terminal, []) + [line])

    def argv(self, terminal, line):
        return ["ip", "netns", "exec", self.ns, "env", f"TMPDIR={self.workdir / 'tmp'}",
                f"USER={self.user}", "bash", "-c", self.script(terminal, line)]

    def scratch(self):
        # Each person's own: another's walk, root's included, leaves nothing in the way.
        return self.workdir / "tmp" / f"zelvanor-walk-{self.user}"

    def run(self, terminal, line):
        """Runs one line to its end. A line that sets a variable runs once; its value is
        kept (declare -p) for the terminal's later lines."""
        script = line
        if is_state(line):
            var = re.match(r"(?:export )?([A-Za-z_]+)=", line).group(1)
            script = f"{line}\necho; declare -p {var}"
        r = subprocess.run(self.argv(terminal, script), cwd=self.workdir, capture_output=True,
                           timeout=30, stdin=subprocess.DEVNULL)
        assert r.returncode == 0, (line, r.stdout, r.stderr)
        if moves(line):
            self.state.setdefault(terminal, []).append(line)
        if is_state(line):
            out, _, declared = r.stdout.rstrip(b"\n").rpartition(b"\n")
            self.state.setdefault(terminal, []).append(declared.decode())
            r.stdout = out[:-1] if out.endswith(b"\n") else out
        return r

    def start(self, terminal, line):
        p = subprocess.Popen(self.argv(terminal, line), cwd=self.workdir,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, start_new_session=True)
        self.running.append(p)
        return p

    @staticmethod
    def interrupt(p, timeout=10):
        """Ctrl-C: SIGINT to the process group the line runs in."""
        if p.poll() is None:
            os.killpg(p.pid, signal.SIGINT)
        return p.wait(timeout)

    def stop_all(self):
        for p in self.running:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
            p.wait(10)
            p.stdout.close()
            p.stderr.close()


@pytest.fixture
def walk(topo, tmp_path):
    (tmp_path / "build").symlink_to(harness.REPO_ROOT / "build")
    (tmp_path / "tmp").mkdir()
    w = Walk(topo.ns(GATEWAY), tmp_path)
    yield w
    w.stop_all()


def test_the_five_minute_walk_works_as_printed(topo, walk):
    blocks = walk_blocks()
    assert blocks[0] == (1, ["make run"]), blocks[0]
    assert (harness.REPO_ROOT / "build/default/tools/quorvel-client").exists(), "build first"

    # Terminal 1, from the top of the tree, in the namespace.
    gateway = subprocess.Popen(["ip", "netns", "exec", walk.ns, "bash", "-c", "make run"],
                               cwd=harness.REPO_ROOT, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               start_new_session=True)
    walk.running.append(gateway)
    def listening() -> bool:
        assert gateway.poll() is None, gateway.stderr.read()
        return f":{GATEWAY_PORT} " in subprocess.run(
            ["ip", "netns", "exec", walk.ns, "ss", "-H", "-l", "-t", "-n"],
            capture_output=True, text=True, timeout=10).stdout

    harness.wait_until("make run bringing the gateway up", listening, 120, 0.3)

    started = {}  # the subcommand of a line left running -> its process
    for terminal, lines in blocks[1:]:
        for line in lines:
            terminals = [2, 3, 4] if terminal == 0 else [terminal]
            if runs_on(line):
                sub = re.search(r"quorvel-client (\w+)", line).group(1)
                p = walk.start(terminal, line)
                started[sub] = p
                if sub == "listen":  # its name is in listener.txt once it registered
                    named = walk.scratch() / "listener.txt"
                    harness.wait_until(
                        "listen writing its name",
                        lambda: named.exists() and named.read_bytes().endswith(b"\n"), 5, 0.05)
                if sub == "device":  # it says when it has registered
                    started["device registered"] = read_until(p.stdout, rb"\n", 5)
                    assert re.fullmatch(NAME + rb" registered 02(:[0-9a-f]{2}){3}:00:01 "
                                        rb"127\.0\.0\.1\n", started["device registered"]), \
                        started["device registered"]
                if sub in ("devices", "search", "register"):
                    # A reader takes seconds to switch terminals: the watch has
                    # registered and the search been sent before the device comes.
                    time.sleep(1)
                continue
            for t in terminals:
                r = walk.run(t, line)
            check_line(line, r, started, walk)

    # After the device block: the search named the device, the watcher listed it found.
    assert set(started) >= {"listen", "devices", "search", "device", "checked"}, started
    # The walk left the tree (its starting directory) as it found it.
    assert sorted(p.name for p in walk.workdir.iterdir()) == ["build", "tmp"]
    assert sorted(p.name for p in walk.scratch().iterdir()) == [
        "copy.txt", "listener.txt", "notes.txt"]


def check_line(line, r, started, walk):
    """What the README says a line shows."""
    if "register 3 --once" in line:
        assert re.fullmatch(NAME + rb"\n", r.stdout), r.stdout
    elif "quorvel-client send 300" in line:
        listener = started["listen"]
        got = read_until(listener.stdout, rb"\n", 5)
        assert re.fullmatch(rb"300 " + NAME + rb" hello\n", got), got
        assert Walk.interrupt(listener) is not None
        # Its name went to the file and, as it says, to standard error.
        name = (walk.scratch() / "listener.txt").read_bytes()
        assert re.fullmatch(NAME + rb"\n", name), name
        assert listener.stderr.read().startswith(b"listening as " + name)
    elif line.startswith('echo "$name"'):
        assert re.fullmatch(rb"\d+\n", r.stdout), r.stdout
    elif line.startswith("cmp "):
        assert r.stdout == b"same\n"
    elif "quorvel-client delete" in line:
        assert r.stdout == b""
    if "search" in started and "device" in started and "checked" not in started:
        started["checked"] = None
        search, device, watch = started["search"], started["device"], started["devices"]
        first = started["device registered"].split(b" ")[0]
        found = read_until(search.stdout, rb"\n", 10)
        assert re.fullmatch(NAME + rb"\n", found), found
        name = found.strip()
        # The device said that it was searched for, and registered anew to answer.
        said = read_until(device.stdout, rb"registered .*\n", 5)
        assert re.fullmatch(re.escape(first) + rb" searched 127\.0\.0\.1\n" + re.escape(name) +
                            rb" registered 02(:[0-9a-f]{2}){3}:00:01 127\.0\.0\.1\n", said), said
        # Through a pipe the watch prints one line per change: the answer came, the old
        # connection went.
        seen = read_until(watch.stdout, rb"removed " + re.escape(first) + rb"\n", 5)
        assert re.search(rb"added " + re.escape(name) + rb" \d\d:\d\d:\d\d yes\n", seen), seen
        assert Walk.interrupt(device) == 130
        removed = read_until(watch.stdout, rb"removed " + re.escape(name), 5)
        assert b"removed " + name in removed, removed
        Walk.interrupt(watch)
        assert search.wait(35) == 0, search.stderr.read()
