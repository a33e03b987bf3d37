"""quorvel-client devices and search --wait against the real gateway: the list of role-2
peers as --once prints it, its changes as lines and JSON through a pipe, the table kept
current on a terminal (tmux), and a device located by the address text it registers with.

Devices are plain TCP peers from the device namespace with fixed source ports, so their
names are known: 10.1.2.9:40101 and so on.
"""

import contextlib
import datetime
import json
import re
import shutil
import signal
import subprocess
import time

import pytest

import harness
from harness import DEV1, DEVICE, GW1
from test_client import client, read_line  # noqa: F401  (the client fixture)
from test_device import devices  # noqa: F401  (the fixture of quorvel-client device)

# devices --once cannot tell since when a device has been there, and leaves SINCE out.
HEADING = b"NAME                   SEARCH\n"
CLOCK = rb"\d\d:\d\d:\d\d"


def device(topo, port, text=b"2"):
    """A peer registered with `text` (role 2 unless it says otherwise), answered."""
    name = f"{DEV1}:{port}".encode()
    return topo.registered((DEV1, port), text, b"\x00%c\x00\x18" % len(name) + name)


def search(topo, target):
    """A device search for `target`, handled by the gateway when this returns: the
    registration sent behind it on the same connection has been answered."""
    finder = topo.tcp_client()
    finder.send(22, target)
    finder.send(25, b"0")
    assert finder.recv_frame()[2:4] == b"\x00\x18"


def row(port, searched):
    name = f"{DEV1}:{port}".encode()
    return rb"%s +%s\n" % (re.escape(name), b"yes" if searched else b"no")


def test_once_lists_the_devices_present(topo, gateway, client):
    r = client.run("devices", "--once")
    assert (r.returncode, r.stdout, r.stderr) == (0, HEADING, b"")
    assert client.run("devices", "--once", "--json").stdout == b"[]\n"

    first = device(topo, 40101)
    r = client.run("devices", "--once")
    assert r.returncode == 0
    assert re.fullmatch(re.escape(HEADING) + row(40101, False), r.stdout), r.stdout

    # Peers of other roles are not devices; one device answers a pending search.
    device(topo, 40102, b"3")
    device(topo, 40103, b"0")
    search(topo, b"10.1.2.77")
    device(topo, 40104, b"2 0 02:00:00:00:01:04 10.1.2.77")
    device(topo, 40105)
    r = client.run("devices", "--once")
    assert r.returncode == 0
    assert re.fullmatch(re.escape(HEADING) + row(40101, False) + row(40104, True) +
                        row(40105, False), r.stdout), r.stdout

    r = client.run("devices", "--once", "--json")
    assert r.returncode == 0 and r.stdout.endswith(b"]\n") and r.stdout.count(b"\n") == 1
    assert json.loads(r.stdout) == [
        {"name": f"{DEV1}:40101", "search": False}, {"name": f"{DEV1}:40104", "search": True},
        {"name": f"{DEV1}:40105", "search": False}]

    # A device that leaves is no longer listed.
    observer = device(topo, 40106, b"3")
    observer.recv_frames(3)  # the three devices as they stand
    first.close()
    assert observer.recv_frame() == b"\x00\x0e\x00\xae" b"10.1.2.9:40101"
    r = client.run("devices", "--once")
    assert r.returncode == 0 and r.stdout.startswith(HEADING)
    assert re.fullmatch(re.escape(HEADING) + b"(" + row(40104, True) + b"|" + row(40105, False) +
                        b"){2}", r.stdout), r.stdout
    assert b":40104 " in r.stdout and b":40105 " in r.stdout


def assert_recent(since):
    when = datetime.datetime.strptime(since, "%Y-%m-%dT%H:%M:%SZ")
    when = when.replace(tzinfo=datetime.timezone.utc)
    age = datetime.datetime.now(datetime.timezone.utc) - when
    assert datetime.timedelta(seconds=-2) < age < datetime.timedelta(seconds=60), since


def watch(client, *options):
    """devices in a pipe, once it has listed what is there (its ready line on stderr)."""
    proc = client.start("devices", *options)
    ready = read_line(proc.stderr, timeout=5)
    assert re.fullmatch(rb"watching as 10\.1\.2\.9:\d+\n", ready), ready
    return proc


def test_live_lines_through_a_pipe_as_devices_come_and_go(topo, gateway, client):
    early = device(topo, 40111)
    proc = watch(client)
    # The listed line came before the ready line on the other stream: it is buffered.
    assert re.fullmatch(rb"listed 10\.1\.2\.9:40111 " + CLOCK + rb" no\n",
                        read_line(proc.stdout))

    late = device(topo, 40112)
    assert re.fullmatch(rb"added 10\.1\.2\.9:40112 " + CLOCK + rb" no\n", read_line(proc.stdout))
    search(topo, b"10.1.2.78")
    late.send(25, b"2 0 02:00:00:00:01:12 10.1.2.78")
    assert re.fullmatch(rb"updated 10\.1\.2\.9:40112 " + CLOCK + rb" yes\n",
                        read_line(proc.stdout))
    early.close()
    assert read_line(proc.stdout) == b"removed 10.1.2.9:40111\n"
    late.close()
    assert read_line(proc.stdout) == b"removed 10.1.2.9:40112\n"
    # A peer of another role and a second notice that changes nothing print no line.
    device(topo, 40113, b"0")
    again = device(topo, 40114)
    again.send(25, b"2")
    assert again.recv_frame()[4:] == b"10.1.2.9:40114"
    assert re.fullmatch(rb"added 10\.1\.2\.9:40114 " + CLOCK + rb" no\n", read_line(proc.stdout))
    assert read_line(proc.stdout, timeout=0.5) == b""
    assert proc.poll() is None


def test_watch_goes_on_across_a_gateway_restart(topo, gateway, start_gateway, client):
    device(topo, 40181)
    proc = watch(client)
    assert re.fullmatch(rb"listed 10\.1\.2\.9:40181 " + CLOCK + rb" no\n", read_line(proc.stdout))

    # Every device went with the gateway; the watch says so and keeps trying.
    gateway.stop()
    gateway.expect_exit = True
    assert read_line(proc.stdout) == b"removed 10.1.2.9:40181\n"
    assert read_line(proc.stderr) == (b"quorvel-client: devices: the gateway at "
                                      b"10.1.2.3:52554 closed the connection; reconnecting\n")
    # Refused attempts meanwhile are not written out one by one through a pipe.
    time.sleep(2)
    assert read_line(proc.stderr, timeout=0.2) == b""

    start_gateway()
    device(topo, 40182)
    # The back-off has grown to a few seconds by now.
    assert re.fullmatch(rb"quorvel-client: devices: reconnected to 10\.1\.2\.3:52554 at " +
                        CLOCK + rb"\n", read_line(proc.stderr, timeout=15))
    assert re.fullmatch(rb"watching as 10\.1\.2\.9:\d+\n", read_line(proc.stderr))
    # The watch may get in between the new gateway's start and the device's registration.
    assert re.fullmatch(rb"(listed|added) 10\.1\.2\.9:40182 " + CLOCK + rb" no\n",
                        read_line(proc.stdout))
    device(topo, 40183)
    assert re.fullmatch(rb"added 10\.1\.2\.9:40183 " + CLOCK + rb" no\n", read_line(proc.stdout))
    assert proc.poll() is None


def test_watch_that_waits_to_reconnect_ends_on_the_signal(topo, gateway, client):
    proc = client.start("devices", sigint_ignored=True)
    assert read_line(proc.stderr, timeout=5).startswith(b"watching as ")
    gateway.stop()
    gateway.expect_exit = True
    assert read_line(proc.stderr).endswith(b"closed the connection; reconnecting\n")
    proc.send_signal(signal.SIGINT)
    assert proc.wait(5) == 130
    assert proc.stderr.read() == b"quorvel-client: devices: interrupted\n"


def test_live_json_is_one_object_per_change(topo, gateway, client):
    device(topo, 40121)
    proc = watch(client, "--json")
    added = device(topo, 40122)
    added.close()
    events = [json.loads(read_line(proc.stdout)) for _ in range(3)]
    assert [(e["event"], e["name"]) for e in events] == [
        ("listed", f"{DEV1}:40121"), ("added", f"{DEV1}:40122"), ("removed", f"{DEV1}:40122")]
    for e in events[:2]:
        assert set(e) == {"event", "name", "since", "search"} and e["search"] is False
        assert_recent(e["since"])
    assert set(events[2]) == {"event", "name"}


class Tmux:
    """A tmux server of our own (its own socket), one window of the given size."""

    def __init__(self, tmp_path, width=80, height=12):
        self.sock = str(tmp_path / "tmux.sock")
        self.raw = tmp_path / "raw"
        self.size = (width, height)

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.sock, "-f", "/dev/null", *args],
                              capture_output=True, timeout=10)

    def start(self, argv):
        """Runs argv in the window once everything it writes goes to self.raw as well: the
        program waits for a file that appears only after the pipe's file does."""
        width, height = self.size
        go = self.raw.with_name("go")
        command = " ".join(f"'{a}'" for a in argv)
        script = f"while [ ! -e '{go}' ]; do sleep 0.01; done; exec {command}"
        r = self.tmux("new-session", "-d", "-s", "t", "-x", str(width), "-y", str(height),
                      script)
        assert r.returncode == 0, r.stderr
        self.tmux("set-option", "-t", "t", "remain-on-exit", "on")
        r = self.tmux("pipe-pane", "-t", "t", "-o", f"cat >> '{self.raw}'")
        assert r.returncode == 0, r.stderr
        harness.wait_until("tmux starting the pane's pipe", self.raw.exists, 10)
        go.touch()

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "t").stdout.decode()

    def wait_screen(self, predicate, timeout=5.0):
        """The screen once predicate(it) holds, or as it stands at the time-out."""
        last = [""]

        def shows() -> bool:
            last[0] = self.screen()
            return predicate(last[0])

        with contextlib.suppress(harness.HarnessError):
            harness.wait_until("the screen", shows, timeout, 0.05)
        return last[0]

    def stop(self):
        self.tmux("kill-server")


@pytest.fixture
def tmux(tmp_path):
    if subprocess.run(["which", "tmux"], capture_output=True).returncode != 0:
        pytest.fail("tmux is missing (scripts/install-deps test installs it)", pytrace=False)
    t = Tmux(tmp_path)
    yield t
    t.stop()


def screen_lines(text):
    return [line.rstrip() for line in text.rstrip("\n").split("\n")]


def test_terminal_table_is_redrawn_in_place(topo, gateway, start_gateway, client, tmux):
    device(topo, 40131)
    tmux.start(client.argv(["devices"], DEVICE, GW1))
    title = f"1 device at {GW1}:52554"
    lines = screen_lines(tmux.wait_screen(lambda s: title in s))
    assert lines[:2] == [title, "NAME                   SINCE     SEARCH"] and len(lines) == 3
    assert re.fullmatch(r"10\.1\.2\.9:40131 +\d\d:\d\d:\d\d  no", lines[2]), lines

    second = device(topo, 40132)
    device(topo, 40133)
    text = tmux.wait_screen(lambda s: "3 devices" in s)
    lines = screen_lines(text)
    assert lines[0] == f"3 devices at {GW1}:52554"
    assert [line[:23].rstrip() for line in lines[2:]] == [
        f"{DEV1}:40131", f"{DEV1}:40132", f"{DEV1}:40133"]

    # A row that goes leaves nothing behind, and the table stays where it was.
    second.close()
    text = tmux.wait_screen(lambda s: "2 devices" in s)
    lines = screen_lines(text)
    assert lines[0] == f"2 devices at {GW1}:52554"
    assert [line[:23].rstrip() for line in lines[2:]] == [f"{DEV1}:40131", f"{DEV1}:40133"]
    assert text.count("devices at") == 1 and ":40132" not in text

    # More devices than lines: the last line counts the rows left out.
    for i in range(12):
        device(topo, 40140 + i)
    text = tmux.wait_screen(lambda s: "14 devices" in s)
    lines = screen_lines(text)
    assert len(lines) == 11 and lines[-1] == "... and 6 more", lines

    # Redrawn in place: never a cleared screen or a jump to its top corner.
    raw = tmux.raw.read_bytes()
    assert b"\x1b[2J" not in raw and b"\x1b[H" not in raw and b"\x1b[J" in raw

    # The gateway restarts: the table gives way to one status line, which counts down the
    # attempts, and comes back below it once the gateway answers.
    gateway.stop()
    gateway.expect_exit = True
    text = tmux.wait_screen(lambda s: "cannot connect" in s)
    lines = screen_lines(text)
    assert "devices at" not in text
    # Cut to the terminal's width: a line that wrapped could not be rewritten in place.
    assert len(lines) == 1 and len(lines[0]) <= 79, lines
    assert re.fullmatch(r"quorvel-client: devices: reconnecting in [\d.]+ s \(cannot connect to "
                        r"10\.1\.2\.3:52554.*", lines[0]), lines
    start_gateway()
    device(topo, 40160)
    text = tmux.wait_screen(lambda s: "1 device at" in s, timeout=15)
    lines = screen_lines(text)
    assert re.fullmatch(r"quorvel-client: devices: reconnected to 10\.1\.2\.3:52554 at "
                        r"\d\d:\d\d:\d\d", lines[-4]), lines
    assert lines[-3:-1] == [f"1 device at {GW1}:52554", "NAME                   SINCE     SEARCH"]
    assert lines[-1].startswith(f"{DEV1}:40160 ")


def test_search_wait_names_the_device_that_registers_with_the_address(topo, gateway, client):
    rx = topo.udp_socket()
    # Found by an earlier search: its flag says nothing about this one.
    search(topo, DEV1.encode())
    old = device(topo, 40151, b"2 0 02:00:00:00:01:51 " + DEV1.encode())
    rx.collect(3, until=lambda ds: sum(d.dst == DEV1 for d in ds) >= 2)

    proc = client.start("search", DEV1, "--wait", "3")
    # The search has gone out when the gateway's announcement reaches the target.
    got = rx.collect(3, until=lambda ds: any(d.dst == DEV1 for d in ds))
    assert any(d.dst == DEV1 for d in got)
    old.send(25, b"2")
    device(topo, 40152, b"2 0 02:00:00:00:01:52 10.1.2.90")
    device(topo, 40153, b"2 0 02:00:00:00:01:53 " + DEV1.encode())
    assert proc.wait(10) == 0
    assert proc.stdout.read() == b"10.1.2.9:40153\n"
    assert proc.stderr.read() == b""


def test_a_device_answers_a_search_with_the_searched_address(topo, gateway, devices, client):
    """quorvel-client device hears a search for another address of its host than the one
    it registered with: its answer registers with the searched address, which is what
    search --wait looks for, not with its own."""
    searched = "10.1.2.10"
    topo.add_address(DEVICE, searched)
    d = devices("--gateway", GW1)
    first, hwaddr, address = d.registered()
    assert address == DEV1
    proc = client.start("search", searched, "--wait", "4")
    d.expect(re.escape(first.encode()) + rb" searched " + re.escape(searched.encode()))
    answered, hw_answer, text = d.registered()
    assert (hw_answer, text) == (hwaddr, searched) and answered != first
    assert proc.wait(10) == 0, proc.stderr.read()
    assert proc.stdout.read() == answered.encode() + b"\n"


def test_search_wait_without_a_device_exits_1(topo, gateway, client):
    device(topo, 40161, b"2 0 02:00:00:00:01:61 10.1.2.91")
    started = time.monotonic()
    r = client.run("search", DEV1, "--wait", "1")
    assert 1 <= time.monotonic() - started < 5
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == (b"quorvel-client: search: no device registered with the address text "
                        b"10.1.2.9 within 1 s\n")


def test_windows_client_lists_and_searches_under_wine(topo, gateway, tmp_path):
    """quorvel-client.exe from the cross build under Wine in the device namespace: the
    list with its barrier frame, and a search that nobody answers."""
    exe = harness.REPO_ROOT / "build/mingw/tools/quorvel-client.exe"
    if not exe.exists() or shutil.which("wine") is None:
        pytest.skip("no Windows build of quorvel-client, or no Wine")
    from harness import wine

    with wine.session(exe.parent.parent / "wine-prefix", topo.dev) as run_wine:
        def run(*args):
            return run_wine(exe, "--host", GW1, *args)

        device(topo, 40171)
        listed = run("devices", "--once", "--json")
        assert listed.returncode == 0, listed.stderr
        assert [(d["name"], d["search"]) for d in json.loads(listed.stdout)] == [
            (f"{DEV1}:40171", False)]
        none = run("search", DEV1, "--wait", "0.5")
        assert (none.returncode, none.stdout) == (1, b""), none.stderr
        assert none.stderr.startswith(b"quorvel-client: search: no device registered")
