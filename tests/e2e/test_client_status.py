"""quorvel-client status and top against the real gateway's status channel: the tables,
the document as it came, the Prometheus text checked by promtool and served by a real node
exporter, the failures a person meets (no gateway, a stale socket, another user), and top
on a terminal (tmux) and through a pipe, across a restart of the gateway.

Every gateway here runs with XDG_RUNTIME_DIR set to a directory of the test's own, so its
channel is at $XDG_RUNTIME_DIR/zelvanor/status, where the client looks first; a restarted
gateway makes its channel in the same place.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import harness
from harness import DEV1, GATEWAY
from test_client import client_program, read_line
from test_client_devices import Tmux, screen_lines

DEVICE_NAME = f"{DEV1}:40201"
OBSERVER_NAME = f"{DEV1}:40202"
OTHER_NAME = f"{DEV1}:40203"


@pytest.fixture(autouse=True)
def _linux_clients_only_for_linux_gateways(request):
    """The Linux client reads a Linux gateway's channel: under Wine the gateway's channel
    is read by the Windows client (the last test)."""
    if request.function.__name__.startswith("test_windows_"):
        return
    if "launcher" in request.fixturenames and isinstance(request.getfixturevalue("launcher"),
                                                         harness.WineLauncher):
        pytest.skip("the Linux client never reads the Windows gateway's channel")


def answer(name: str) -> bytes:
    return b"\x00%c\x00\x18" % len(name) + name.encode()


@pytest.fixture
def runtime_dir(tmp_path, monkeypatch):
    """XDG_RUNTIME_DIR for the gateways and clients of the test."""
    path = tmp_path / "xdg"
    path.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(path))
    return path


@pytest.fixture
def status_gateway(runtime_dir, start_gateway):
    gw = start_gateway(env={"XDG_RUNTIME_DIR": str(runtime_dir)})
    channel = runtime_dir / "zelvanor" / "status"
    harness.wait_until(f"a status channel at {channel}", channel.exists, 5)
    return gw


def peers(topo):
    """A device with a hardware address, an observer, and a peer of role 0 that sends the
    device a few frames through the gateway."""
    device = topo.registered((DEV1, 40201), b"2 0 02:00:00:00:02:01 10.1.2.9",
                             answer(DEVICE_NAME))
    observer = topo.registered((DEV1, 40202), b"3", answer(OBSERVER_NAME))
    other = topo.registered((DEV1, 40203), b"0", answer(OTHER_NAME))
    return device, observer, other


def relay(other, device, count):
    for i in range(count):
        other.send(300, f"{DEVICE_NAME} hello {i}".encode())
    for _ in range(count):
        assert device.recv_frame()[2:4] == b"\x01\x2c"


# Where a person's own gateways keep their channels must not reach the test's clients: a
# private /run hides the service's and the login session's places, an empty directory of
# the same owner over each /tmp/zelvanor-UID hides the per-user places of gateways started
# without a runtime directory, and the client starts in an empty directory of the test's.
# XDG_RUNTIME_DIR, the test's own, leads to the test's gateway.
# Other tests make and remove such directories meanwhile: one that is gone by the time it is
# looked at needs no hiding.
_HIDE_PERSONS_PLACES = (
    'mount -t tmpfs -o mode=755 tmpfs /run && '
    'for d in /tmp/zelvanor-*; do '
    'u=$(stat -c %u "$d" 2>/dev/null) && [ -d "$d" ] && [ ! -L "$d" ] || continue; '
    'mount -t tmpfs -o "mode=700,uid=$u" tmpfs "$d" 2>/dev/null || [ ! -e "$d" ] || exit 1; '
    'done; ')
_PRIVATE_PLACES = _HIDE_PERSONS_PLACES + 'cd "$0" && exec "$@"'


class LocalClient:
    """quorvel-client in the gateway's namespace, with no --host: the channel is local."""

    def __init__(self, topo, program, workdir):
        self.topo = topo
        self.program = program
        self.workdir = workdir
        self._procs = []

    def argv(self, *args):
        return self.topo.command(GATEWAY, "unshare", "--mount", "--propagation", "private",
                                 "sh", "-c", _PRIVATE_PLACES, str(self.workdir),
                                 str(self.program), *args)

    def run(self, *args, timeout=20):
        return subprocess.run(self.argv(*args), capture_output=True, timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def start(self, *args):
        p = subprocess.Popen(self.argv(*args), stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self._procs.append(p)
        return p

    def stop_all(self):
        for p in self._procs:
            if p.poll() is None:
                p.kill()
            p.wait(5)
            p.stdout.close()
            p.stderr.close()


@pytest.fixture
def client(topo, launcher, tmp_path):
    workdir = tmp_path / "client"
    workdir.mkdir()
    runner = LocalClient(topo, client_program(launcher), workdir)
    yield runner
    runner.stop_all()


def status(client, *args, **kwargs):
    return client.run("status", *args, **kwargs)


def test_status_shows_the_peers_as_tables_json_and_metrics(topo, status_gateway, client,
                                                            tmp_path):
    device, observer, other = peers(topo)
    relay(other, device, 5)

    r = status(client)
    assert r.returncode == 0 and r.stderr == b"", r.stderr
    lines = r.stdout.decode().splitlines()
    assert re.fullmatch(r"Quorvel \S+, pid \d+, up \d+s, in " + re.escape(
        str(status_gateway.workdir)), lines[0]), lines[0]
    assert lines[1] == "3 peers (1 device, 1 observer), 2 endpoints"
    rows = {line.split()[0]: line.split() for line in lines if line.startswith(DEV1)}
    assert rows[DEVICE_NAME][1:3] == ["device", "confined"]
    assert rows[DEVICE_NAME][-2:] == ["02:00:00:00:02:01", "10.1.2.9"]
    assert rows[OBSERVER_NAME][1] == "observer" and rows[OTHER_NAME][1] == "0"
    assert any(line.startswith("ENDPOINT ") for line in lines)
    assert any(line.startswith("10.1.2.3 ") for line in lines)

    # The document as the gateway sent it: one line of JSON, version 1.
    r = status(client, "--json")
    assert r.returncode == 0 and r.stdout.count(b"\n") == 1
    document = json.loads(r.stdout)
    assert document["version"] == 1
    by_name = {p["name"]: p for p in document["peers"]}
    sent = by_name[OTHER_NAME]

    # The same figures in the Prometheus text, which promtool accepts as it is.
    r = status(client, "--prometheus")
    assert r.returncode == 0, r.stderr
    text = r.stdout.decode()
    assert (f'zelvanor_peer_received_frames_total{{peer="{OTHER_NAME}",role="other"}} '
            f'{sent["frames_in"]}\n') in text
    assert f'zelvanor_peer_dropped_frames_total{{peer="{DEVICE_NAME}",role="device"}} 0\n' in text
    assert re.search(r'\nzelvanor_endpoint_announcements_total\{address="10\.1\.2\.3",'
                     r'port="\d+"\} \d+\n', text)
    assert f"\nzelvanor_relayed_total {document['totals']['relayed']}\n" in text
    check = subprocess.run(["promtool", "check", "metrics"], input=r.stdout,
                           capture_output=True, timeout=30)
    assert check.returncode == 0, check.stdout + check.stderr


def http_get(topo, port, path, timeout=3.0):
    """The body of a plain HTTP GET to 127.0.0.1:port in the gateway's namespace, or None
    when nothing listens there yet."""
    s = topo.socket(GATEWAY)
    s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", port))
        s.sendall(f"GET {path} HTTP/1.0\r\nHost: localhost\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    except (ConnectionRefusedError, TimeoutError):
        return None
    finally:
        s.close()
    return data.split(b"\r\n\r\n", 1)[1].decode()


def test_node_exporter_serves_the_zelvanor_series(topo, status_gateway, client, tmp_path):
    exporter = shutil.which("prometheus-node-exporter")
    if exporter is None:
        pytest.fail("prometheus-node-exporter is missing (scripts/install-deps test installs "
                    "it)", pytrace=False)
    device, observer, other = peers(topo)
    relay(other, device, 3)
    textfiles = tmp_path / "textfiles"
    textfiles.mkdir()
    r = status(client, "--prometheus")
    assert r.returncode == 0, r.stderr
    (textfiles / "zelvanor.prom").write_bytes(r.stdout)

    port = 19100
    log = open(tmp_path / "exporter.log", "wb")
    proc = subprocess.Popen(
        topo.command(GATEWAY, exporter, f"--web.listen-address=127.0.0.1:{port}",
                     "--collector.disable-defaults", "--collector.textfile",
                     f"--collector.textfile.directory={textfiles}"),
        stdout=log, stderr=subprocess.STDOUT)
    try:
        def answer():
            assert proc.poll() is None, (tmp_path / "exporter.log").read_text()
            return http_get(topo, port, "/metrics")

        body = harness.wait_until("the node exporter's answer", answer, 15, 0.1)
        assert "node_textfile_scrape_error 0" in body, body
        assert (f'zelvanor_peer_sent_frames_total{{peer="{DEVICE_NAME}",role="device"}}'
                in body), body
        assert re.search(r"\nzelvanor_uptime_seconds \d+\n", body)
        assert "# TYPE zelvanor_relayed_total counter" in body
    finally:
        proc.terminate()
        proc.wait(10)
        log.close()


def test_status_says_why_it_cannot_read(topo, runtime_dir, client, tmp_path):
    """No gateway, a socket file left behind, another user: status 1, and what to do."""
    # The host's /tmp and /run are everyone's: the client sees neither a person's nor the
    # service's channel there (_HIDE_PERSONS_PLACES), nor another test's.
    private_tmp = topo.command(GATEWAY, "unshare", "-m", "--propagation", "private", "sh", "-c",
                               _HIDE_PERSONS_PLACES + 'exec "$0" "$@"', str(client.program),
                               "status")
    r = subprocess.run(private_tmp, capture_output=True, timeout=20, cwd=tmp_path,
                       stdin=subprocess.DEVNULL)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == (f"quorvel-client: status: no gateway's status channel found (looked "
                        f"for {runtime_dir}/zelvanor/status, /tmp/zelvanor-0/status, "
                        f"/run/zelvanor/status): is the gateway running? "
                        f"Give --socket PATH for a channel elsewhere\n").encode()

    # A socket nobody listens on, as a crashed gateway leaves it.
    stale = tmp_path / "stale"
    import socket as socket_module
    s = socket_module.socket(socket_module.AF_UNIX)
    s.bind(str(stale))
    s.close()
    r = status(client, "--socket", str(stale))
    assert r.returncode == 1
    assert r.stderr == (f"quorvel-client: status: no gateway answers at {stale} (Connection "
                        f"refused): the file is left from a gateway that is no longer "
                        f"running; is the gateway running?\n").encode()
    r = client.run("top", "--socket", str(stale))
    assert r.returncode == 1 and r.stderr.startswith(b"quorvel-client: top: no gateway answers")


def test_status_refuses_another_user(topo, status_gateway, client, runtime_dir):
    channel = runtime_dir / "zelvanor" / "status"
    program = str(client.program)
    # The other user must reach the program itself.
    if subprocess.run(topo.command(GATEWAY, "setpriv", "--reuid", "1501", "--regid", "1501",
                                   "--clear-groups", "test", "-x", program)).returncode != 0:
        pytest.skip(f"user 1501 cannot run {program}")
    r = subprocess.run(topo.command(GATEWAY, "setpriv", "--reuid", "1501", "--regid", "1501",
                                    "--clear-groups", program, "status", "--socket",
                                    str(channel)), capture_output=True, timeout=20)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr.startswith(b"quorvel-client: status: ")
    assert r.stderr.endswith(b"run it as the gateway's user or as root\n"), r.stderr
    # Root still reads it.
    assert status(client, "--socket", str(channel)).returncode == 0


def peer_row(text, name):
    for line in screen_lines(text):
        if line.startswith(name):
            return line
    return None


def test_top_on_a_terminal_moves_sorts_and_gives_the_terminal_back(
        topo, status_gateway, start_gateway, runtime_dir, client, tmp_path):
    device, observer, other = peers(topo)
    tmux = Tmux(tmp_path, width=160, height=30)
    before, after, status_file = (tmp_path / n for n in ("before", "after", "rc"))
    argv = client.argv("top", "--interval", "0.3")
    inner = " ".join(f"'{a}'" for a in argv)
    script = tmp_path / "run.sh"
    # The shell stays, so that its screen can be read after top has ended.
    script.write_text(f"echo shell line; stty -g > '{before}'; {inner}; "
                      f"echo $? > '{status_file}'; stty -g > '{after}'; echo top ended; "
                      f"exec sleep 60\n")
    tmux.start(["sh", str(script)])
    try:
        first = tmux.wait_screen(lambda s: peer_row(s, OTHER_NAME) is not None)
        assert "peers 3  devices 1  observers 1  endpoints 2" in first, first
        assert "sort: traffic  (s: next sort, q: quit)" in first
        assert re.search(r"^ENDPOINT +PORT", first, re.M), first

        # Traffic between two captures moves the figures, and the busiest peer comes first.
        old_row = peer_row(first, OTHER_NAME)
        relay(other, device, 40)
        moved = tmux.wait_screen(lambda s: peer_row(s, OTHER_NAME) not in (None, old_row)
                                 and re.search(r"in [1-9][\d.]* frames/s", s) is not None)
        assert re.search(r"in [1-9][\d.]* frames/s", moved), moved
        rows = [line for line in screen_lines(moved) if line.startswith(DEV1)]
        assert rows[0].startswith((OTHER_NAME, DEVICE_NAME)), rows

        tmux.tmux("send-keys", "-t", "t", "s")
        assert "sort: drops" in tmux.wait_screen(lambda s: "sort: drops" in s)

        # The gateway restarts: the view says that it waits, then shows the new process.
        status_gateway.stop()
        status_gateway.expect_exit = True
        # A read that the gateway's exit cut short says so first (a reset connection);
        # the next one finds no gateway. The message wraps where the terminal ends it.
        waiting = tmux.wait_screen(lambda s: "no status, reading again every 0.3 s: " in s
                                   and "is the gateway running?" in " ".join(s.split()))
        assert "PEER" not in waiting, waiting
        start_gateway(env={"XDG_RUNTIME_DIR": str(runtime_dir)})
        back = tmux.wait_screen(lambda s: "peers 0  devices 0" in s, timeout=10)
        assert "reconnected at " in back and "sort: drops" in back, back

        tmux.tmux("send-keys", "-t", "t", "q")
        final = tmux.wait_screen(lambda s: "top ended" in s)
        assert status_file.read_text() == "0\n"
        assert after.read_text() == before.read_text()  # the terminal's modes came back
        # The other screen is gone: the shell's own screen shows again.
        assert screen_lines(final)[:2] == ["shell line", "top ended"], final
        assert "PEER" not in final, final
        raw = tmux.raw.read_bytes()
        assert raw.count(b"\x1b[?1049h") == 1 and raw.count(b"\x1b[?1049l") == 1
        assert raw.rindex(b"\x1b[?25h") > raw.rindex(b"\x1b[?25l")
    finally:
        tmux.stop()


def test_top_through_a_pipe_goes_on_across_a_restart(topo, runtime_dir, start_gateway, client):
    first = start_gateway(env={"XDG_RUNTIME_DIR": str(runtime_dir)})
    channel = runtime_dir / "zelvanor" / "status"
    harness.wait_until("a status channel", channel.exists, 5)
    proc = client.start("top", "--interval", "0.2")

    def next_view():
        """The lines of the next view: plain text, a blank line after each."""
        lines = []
        while True:
            line = read_line(proc.stdout, timeout=5)
            assert line, f"top wrote no whole view; stderr: {proc.stderr.read1()}"
            if line == b"\n" and lines:
                return lines
            lines.append(line.decode())

    view = next_view()
    first_pid = re.match(r"Quorvel \S+  pid (\d+)", view[0]).group(1)
    assert b"\x1b" not in "".join(view).encode()
    assert view[1].startswith("peers 0  devices 0  observers 0  endpoints 2    sort: traffic")
    assert "q: quit" not in view[1]

    first.stop()
    first.expect_exit = True
    lost = read_line(proc.stderr, timeout=5)
    assert lost.startswith(b"quorvel-client: top: no gateway") and \
        lost.endswith(b"; reading again every 0.2 s\n"), lost
    second = start_gateway(env={"XDG_RUNTIME_DIR": str(runtime_dir)})
    harness.wait_until("a status channel after the restart", channel.exists, 5)
    assert read_line(proc.stderr, timeout=5) == \
        f"quorvel-client: top: reconnected to {channel}\n".encode()
    # Views keep coming, now of the new process.
    deadline = time.monotonic() + 5
    while True:
        view = next_view()
        header = re.match(r"Quorvel \S+  pid (\d+)", view[0])
        assert header, view
        pid = header.group(1)
        if pid != first_pid:
            break
        assert time.monotonic() < deadline, "no view of the restarted gateway"

    proc.send_signal(signal.SIGTERM)
    assert proc.wait(5) == 143


@pytest.mark.parametrize("sig,status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_top_ends_on_a_signal(topo, status_gateway, client, sig, status):
    proc = client.start("top", "--interval", "5")
    assert read_line(proc.stdout, timeout=5).startswith(b"Quorvel ")
    proc.send_signal(sig)
    assert proc.wait(5) == status


def test_windows_gateway_channel_under_wine(topo, launcher, start_gateway):
    """The Windows gateway under Wine listens on 127.0.0.1 and names the port in
    %LOCALAPPDATA%\\Zelvanor\\status: quorvel-client.exe in the same Wine session (the
    gateway's user) reads the document; a Linux program is no Windows process of that user
    and gets the refusal line; once the gateway has ended, the client says no gateway
    runs."""
    exe = harness.REPO_ROOT / "build/mingw/tools/quorvel-client.exe"
    if not isinstance(launcher, harness.WineLauncher) or not exe.exists():
        pytest.skip("needs the Windows gateway and the Windows client (ZV_GATEWAY=wine)")
    from harness import wine

    gw = start_gateway()
    prefix, ns = launcher._sessions[str(gw.workdir)]
    files = lambda: list(prefix.glob("drive_c/users/*/AppData/Local/Zelvanor/status"))
    harness.wait_until("the Windows gateway writing its channel file", files, 30)
    port, pid = (int(word) for word in files()[0].read_text().split())

    def run_client(*args):
        return subprocess.run(["ip", "netns", "exec", ns, "wine", str(exe), *args],
                              env=wine.wine_env(prefix), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)

    r = run_client("status", "--json")
    assert r.returncode == 0, r.stderr
    document = json.loads(r.stdout)
    assert document["version"] == 1 and document["peers"] == []
    assert isinstance(document["gateway"]["pid"], int)
    r = run_client("top", "--count", "2", "--interval", "0.2")
    assert r.returncode == 0, r.stderr
    views = r.stdout.replace(b"\r\n", b"\n").split(b"\n\n")
    assert [v.startswith(b"Quorvel ") for v in views[:2]] == [True, True], r.stdout

    script = ("import socket,sys\n"
              "s = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=10)\n"
              "data = b''\n"
              "while chunk := s.recv(4096): data += chunk\n"
              "sys.stdout.buffer.write(data)\n")
    r = subprocess.run(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", script, str(port)],
                       capture_output=True, timeout=20)
    assert (r.returncode, r.stdout) == (
        0, b"error: only the gateway's user or root may read the status\n"), r.stderr

    # Wine ends the gateway at once on SIGTERM: its file is left, naming a port no one
    # answers on.
    gw.stop()
    gw.expect_exit = True
    r = run_client("status")
    assert r.returncode == 1
    assert b"no gateway answers at" in r.stderr and b"is the gateway running?" in r.stderr, \
        r.stderr

    # Another program takes the port the file left behind names: it is not believed, and
    # nothing it sends is shown.
    serve = ("import socket,sys\n"
             "s = socket.socket()\n"
             "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
             "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(4)\n"
             "print('up', flush=True)\n"
             "while True:\n"
             "    c, _ = s.accept()\n"
             "    try: c.sendall(b'{\"fake\": \"snapshot\"}\\n')\n"
             "    except OSError: pass\n"
             "    c.close()\n")
    other = subprocess.Popen(["ip", "netns", "exec", ns, "/usr/bin/python3", "-c", serve,
                              str(port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert read_line(other.stdout, 5) == b"up\n", other.stderr.read()
        r = run_client("status")
        assert (r.returncode, r.stdout) == (1, b""), r.stderr
        assert (f"is served by a program other than the gateway that wrote the file (its "
                f"process {pid} has ended), not by this user or root: not believed"
                ).encode() in r.stderr, r.stderr
    finally:
        other.kill()
        other.wait(5)

# -- a channel the client must not believe

FAKE_SERVER = """
import os, socket, sys
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
s.listen(8)
print("up", flush=True)
while True:
    c, _ = s.accept()
    try:
        c.sendall(b'{"fake": "snapshot"}\\n')
    except OSError:
        pass  # a reader that does not believe it hangs up first
    c.close()
"""


def as_user(topo, uid, *argv):
    return topo.command(GATEWAY, "setpriv", "--reuid", str(uid), "--regid", str(uid),
                        "--clear-groups", *argv)


def as_user_hidden(topo, uid, *argv):
    """as_user, with a person's own channels out of sight (see _HIDE_PERSONS_PLACES)."""
    return topo.command(GATEWAY, "unshare", "--mount", "--propagation", "private", "sh", "-c",
                        _HIDE_PERSONS_PLACES + 'exec "$@"', "sh", "setpriv", "--reuid",
                        str(uid), "--regid", str(uid), "--clear-groups", *argv)


def plant(topo, path, uid=1501):
    """A status channel served by another user at path."""
    p = subprocess.Popen(as_user(topo, uid, sys.executable, "-c", FAKE_SERVER, str(path)),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert read_line(p.stdout, 5) == b"up\n", p.stderr.read() if p.poll() is not None else b""
    return p


def user_may_run(topo, uid, program):
    return subprocess.run(as_user(topo, uid, "test", "-x", str(program))).returncode == 0


@pytest.fixture
def shared():
    """A shared directory with the sticky bit, where anyone may make a socket."""
    path = Path(tempfile.mkdtemp(prefix="zv-shared-", dir="/tmp"))
    path.chmod(0o1777)
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.mark.parametrize("reader", [0, 1000], ids=["root", "user"])
def test_a_channel_served_by_another_user_is_not_believed(topo, client, shared, reader):
    if not user_may_run(topo, reader, client.program):
        pytest.skip(f"user {reader} cannot run {client.program}")
    # Planted where the reader looks first (its runtime directory, here a shared one), and
    # named with --socket.
    (shared / "zelvanor").mkdir(mode=0o777)
    (shared / "zelvanor").chmod(0o777)
    planted = plant(topo, shared / "zelvanor" / "status")
    try:
        for args in ([], ["--socket", str(shared / "zelvanor" / "status")]):
            r = subprocess.run(as_user_hidden(topo, reader, "env", f"XDG_RUNTIME_DIR={shared}",
                                              str(client.program), "status", *args),
                               capture_output=True, timeout=20)
            assert (r.returncode, r.stdout) == (1, b""), r
            # uid 1501 has no name on the test machines.
            assert r.stderr == (f"quorvel-client: status: the channel at {shared}/zelvanor/"
                                f"status is served by uid 1501, not by this user or root: "
                                f"not believed\n").encode(), r.stderr
    finally:
        planted.kill()
        planted.wait(5)


@pytest.mark.parametrize("problem", ["owner", "mode"])
def test_the_per_user_place_under_tmp_must_be_the_users_own(topo, client, problem):
    # A user of its own, so that no other test's gateway is in the way.
    uid = 20000 + os.getpid() % 10000
    if not user_may_run(topo, uid, client.program):
        pytest.skip(f"user {uid} cannot run {client.program}")
    place = Path(f"/tmp/zelvanor-{uid}")
    shutil.rmtree(place, ignore_errors=True)
    place.mkdir(mode=0o700)
    try:
        if problem == "owner":
            os.chown(place, 1501, 1501)
            planted = plant(topo, place / "status")
            why = f"{place} belongs to uid 1501, not to this user"
        else:
            os.chown(place, uid, uid)
            place.chmod(0o755)
            planted = None
            why = f"{place} has mode 0755, not 0700"
        r = subprocess.run(as_user(topo, uid, "env", "-u", "XDG_RUNTIME_DIR",
                                   str(client.program), "status"),
                           capture_output=True, timeout=20)
        assert (r.returncode, r.stdout) == (1, b"")
        assert r.stderr == f"quorvel-client: status: not looking in {place}/status: {why}\n".encode()
        if planted is not None:
            planted.kill()
            planted.wait(5)
    finally:
        shutil.rmtree(place, ignore_errors=True)
