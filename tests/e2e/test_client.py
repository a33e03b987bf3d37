"""quorvel-client against the real gateway: file transfers, error answers, time-outs and lost
connections, registration notices, relayed frames and the device search.

The client runs inside the topology's namespaces (`ip netns exec`); from the device namespace
it is a peer on another machine (10.1.2.9), from the gateway namespace on 127.0.0.1 a local one.
"""

import base64
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import threading
import time
from pathlib import Path

import pytest

import harness
from harness import DEV1, DEVICE, GATEWAY, GW1

# Every byte value, in an order that puts NUL, blanks, CR and LF at chunk boundaries too.
BINARY = bytes((i * 151 + 7) % 256 for i in range(3 * 1024 + 517))


def client_program(launcher) -> Path:
    """The client of the same build as the gateway under test; the native default build's
    for gateways that come without a native client (the Windows build)."""
    own = launcher.program.parent.parent / "tools" / "quorvel-client"
    fallback = harness.REPO_ROOT / "build/default/tools/quorvel-client"
    for candidate in (own, fallback):
        if os.access(candidate, os.X_OK):
            return candidate
    pytest.fail(f"quorvel-client is missing ({own}); build it first", pytrace=False)


class ClientRunner:
    def __init__(self, topo, program: Path):
        self.topo = topo
        self.program = program
        self._procs = []

    def argv(self, args, side, host):
        return ["ip", "netns", "exec", self.topo.ns(side), str(self.program),
                "--host", host, *args]

    def run(self, *args, side=DEVICE, host=GW1, stdin=b"", timeout=20, cwd=None):
        return subprocess.run(self.argv(args, side, host), input=stdin, capture_output=True,
                              timeout=timeout, cwd=cwd)

    def start(self, *args, side=DEVICE, host=GW1, stdin=subprocess.DEVNULL,
              sigint_ignored=False):
        """The client in the background. sigint_ignored: started as a shell starts a job
        with '&' (or as nohup and CI runners do), with SIGINT ignored."""
        p = subprocess.Popen(self.argv(args, side, host), stdin=stdin,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             preexec_fn=ignore_sigint if sigint_ignored else None)
        self._procs.append(p)
        return p

    def stop_all(self):
        for p in self._procs:
            if p.poll() is None:
                p.kill()
            p.wait(5)
            for stream in (p.stdin, p.stdout, p.stderr):
                if stream is not None:
                    stream.close()


def ignore_sigint():
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@pytest.fixture
def client(topo, launcher):
    runner = ClientRunner(topo, client_program(launcher))
    yield runner
    runner.stop_all()


def read_line(stream, timeout=3.0) -> bytes:
    """One line from a child's pipe, within the time-out (b"" when none came)."""
    deadline = time.monotonic() + timeout
    line = b""
    fd = stream.fileno()
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        byte = os.read(fd, 1)
        if not byte:
            break
        line += byte
    return line


def test_put_then_get_round_trip_of_binary_files(gateway, client, tmp_path):
    for size, remote in ((len(BINARY), b"1\n"), (2048, b"2\n"), (0, b"3\n")):
        data = BINARY[:size]
        src = tmp_path / f"in{size}.bin"
        src.write_bytes(data)
        put = client.run("put", str(src))
        assert (put.returncode, put.stdout, put.stderr) == (0, remote, b"")
        name = remote.decode().strip()
        assert (gateway.workdir / name).read_bytes() == data

        dst = tmp_path / f"out{size}.bin"
        got = client.run("get", name, str(dst))
        assert (got.returncode, got.stdout, got.stderr) == (0, b"", b"")
        assert dst.read_bytes() == data
        assert not Path(str(dst) + ".part").exists()

    # Standard output, and LOCAL defaulting to the remote name in the working directory.
    out = client.run("get", "1", "-")
    assert (out.returncode, out.stdout) == (0, BINARY)
    lockstep = client.run("get", "1", "-", "--window", "1")
    assert (lockstep.returncode, lockstep.stdout) == (0, BINARY)
    assert client.run("get", "1", cwd=tmp_path).returncode == 0
    assert (tmp_path / "1").read_bytes() == BINARY
    # From standard input.
    put = client.run("put", "-", stdin=BINARY[:1500])
    assert (put.returncode, put.stdout) == (0, b"4\n")
    assert (gateway.workdir / "4").read_bytes() == BINARY[:1500]


def test_error_answer_999_goes_to_stderr_with_status_1(gateway, client):
    (gateway.workdir / "7").write_bytes(b"x")
    ok = client.run("delete", "7")
    assert (ok.returncode, ok.stdout, ok.stderr) == (0, b"", b"")
    assert not (gateway.workdir / "7").exists()

    again = client.run("delete", "7")
    assert again.returncode == 1
    assert again.stdout == b""
    assert again.stderr == (b"quorvel-client: delete: the gateway could not delete '7': no such "
                            b"file (answer 999 to command 197: \"File not exist.\")\n")
    # A path is refused for a peer on another machine: the same answer, the file stays.
    (gateway.workdir / "sub").mkdir()
    (gateway.workdir / "sub" / "f").write_bytes(b"x")
    refused = client.run("delete", "sub/f")
    assert refused.returncode == 1
    assert refused.stderr.startswith(b"quorvel-client: delete: the gateway could not delete "
                                     b"'sub/f': no such file")
    assert (gateway.workdir / "sub" / "f").exists()


def test_get_of_a_missing_or_refused_file_ends_at_once_and_leaves_nothing(gateway, client,
                                                                         launcher, tmp_path):
    (gateway.workdir / "sub").mkdir()
    (gateway.workdir / "sub" / "f").write_bytes(BINARY[:100])
    for remote in ("nothing", "sub/f", "../work/sub/f"):
        dst = tmp_path / "dst"
        # The gateway answers nothing; the client's barrier tells so long before its time-out
        # (subprocess.run would give up first).
        r = client.run("get", remote, str(dst), "--timeout", "60", timeout=20)
        assert r.returncode == 1, r
        assert r.stderr == (b"quorvel-client: get: the gateway sends nothing of this file: '" +
                            remote.encode() + b"' is missing or refused (peers on other "
                            b"machines may name only plain files in the gateway's working "
                            b"directory)\n")
        assert not dst.exists() and not Path(str(dst) + ".part").exists()

    # A client of the gateway's own user on its machine may name a path. Under Wine a Linux
    # client is no Windows process of that user, and is confined like any other.
    local = client.run("get", "sub/f", "-", side=GATEWAY, host="127.0.0.1")
    if isinstance(launcher, harness.WineLauncher):
        assert (local.returncode, local.stdout) == (1, b""), local
    else:
        assert (local.returncode, local.stdout) == (0, BINARY[:100]), local


def wait_size(path: Path, size: int, timeout=5.0):
    harness.wait_until(f"{path} holding {size} bytes",
                       lambda: path.exists() and path.stat().st_size == size, timeout)


# A put from a pipe, stopped while it waits for the rest of its data: the first chunk is on
# the gateway when the put is broken off.
@pytest.mark.parametrize("ending, status, message", [
    ("SIGINT", 130, b"quorvel-client: put: interrupted; removed 1 from the gateway\n"),
    ("SIGTERM", 143, b"quorvel-client: put: interrupted; removed 1 from the gateway\n"),
    ("file deleted", 1,
     b"quorvel-client: put: the gateway could not write to its file 1: it cannot open the file "
     b"(answer 999 to command 194: \"Cannnot open file.\")\n"
     b"quorvel-client: put: the incomplete gateway file 1 stays: the gateway could not delete "
     b"'1': no such file (answer 999 to command 197: \"File not exist.\")\n"),
    ("gateway gone", 1, None),
])
def test_put_broken_off_leaves_no_file_on_the_gateway(ending, status, message, gateway, client):
    put = client.start("put", "-", stdin=subprocess.PIPE, sigint_ignored=True)
    put.stdin.write(BINARY[:3000])
    put.stdin.flush()
    remote = gateway.workdir / "1"
    wait_size(remote, 1024)
    if ending.startswith("SIG"):
        put.send_signal(getattr(signal, ending))
    elif ending == "file deleted":
        remote.unlink()
        put.stdin.write(BINARY[3000:])
        put.stdin.close()
    else:
        gateway.stop()
        gateway.expect_exit = True
        put.stdin.write(BINARY[3000:])
        put.stdin.close()
    assert put.wait(10) == status
    assert put.stdout.read() == b""
    err = put.stderr.read()
    if message is not None:
        assert err == message
    else:
        # Nothing can be deleted without the connection: the file stays, and it says so.
        assert err.endswith(b"quorvel-client: put: the incomplete gateway file 1 stays: the "
                            b"connection is gone, so it cannot be deleted\n"), err
        assert remote.read_bytes() == BINARY[:1024]
        return
    assert list(gateway.workdir.iterdir()) == []


@pytest.mark.parametrize("ending, status", [("SIGINT", 130), ("SIGTERM", 143)])
def test_get_broken_off_leaves_no_partial_file(ending, status, gateway, client, tmp_path):
    # Large enough that a lock-step download is still running when the gateway is frozen.
    data = BINARY * 2048
    (gateway.workdir / "1").write_bytes(data)
    local = tmp_path / "copy"
    partial = tmp_path / "copy.part"
    get = client.start("get", "1", str(local), "--window", "1", sigint_ignored=True)
    def partly_there() -> bool:
        if partial.exists() and partial.stat().st_size >= 2048:
            return True
        assert get.poll() is None, get.stderr.read()
        return False

    harness.wait_until("the download's first chunks", partly_there, 10, 0.01)
    # Frozen, the gateway answers nothing: the client is waiting when the signal comes.
    os.kill(gateway.pid, signal.SIGSTOP)
    try:
        assert 0 < partial.stat().st_size < len(data)
        get.send_signal(getattr(signal, ending))
        assert get.wait(10) == status
    finally:
        os.kill(gateway.pid, signal.SIGCONT)
    assert get.stderr.read() == b"quorvel-client: get: interrupted\n"
    assert list(tmp_path.iterdir()) == []


# Every subcommand that waits, started with SIGINT ignored as a background job is, and
# broken off while it waits: each function starts one and returns once it is waiting.
def waiting_register(topo, client):
    p = client.start("register", "3", sigint_ignored=True)
    assert re.fullmatch(rb"10\.1\.2\.9:\d+\n", read_line(p.stdout))
    return p


def waiting_listen(topo, client):
    p = client.start("listen", sigint_ignored=True)
    assert read_line(p.stderr).startswith(b"listening as 10.1.2.9:")
    return p


def waiting_devices(topo, client):
    p = client.start("devices", sigint_ignored=True)
    assert read_line(p.stderr).startswith(b"watching as 10.1.2.9:")
    return p


def waiting_search(topo, client):
    rx = topo.udp_socket()
    p = client.start("search", DEV1, "--wait", "60", sigint_ignored=True)
    assert rx.collect(5, until=lambda ds: any(d.dst == DEV1 for d in ds))
    return p


def waiting_reply(topo, client):
    peer = topo.tcp_client(source=(DEV1, 40021))
    peer.send(25, b"0")
    assert peer.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40021"
    p = client.start("send", "--reply", "--timeout", "60", "301", "10.1.2.9:40021", "ping",
                     sigint_ignored=True)
    assert peer.recv_frame()[2:4] == b"\x01\x2d"
    return p


@pytest.mark.parametrize("name, start, ending, status", [
    ("register", waiting_register, "SIGINT", 130),
    ("listen", waiting_listen, "SIGINT", 130),
    ("devices", waiting_devices, "SIGINT", 130),
    ("search", waiting_search, "SIGINT", 130),
    ("send", waiting_reply, "SIGINT", 130),
    ("devices", waiting_devices, "SIGTERM", 143),
    ("send", waiting_reply, "SIGTERM", 143),
])
def test_waiting_subcommands_end_on_the_signal_even_started_with_sigint_ignored(
        name, start, ending, status, topo, gateway, client):
    p = start(topo, client)
    p.send_signal(getattr(signal, ending))
    assert p.wait(5) == status
    assert p.stdout.read() == b""
    assert p.stderr.read() == f"quorvel-client: {name}: interrupted\n".encode()


def test_put_of_what_cannot_be_read_makes_no_gateway_file(gateway, client, tmp_path):
    (tmp_path / "dir").mkdir()
    unreadable = tmp_path / "secret"
    unreadable.write_bytes(b"x")
    unreadable.chmod(0)
    r = client.run("put", str(tmp_path / "dir"))
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == f"quorvel-client: put: '{tmp_path / 'dir'}' is a directory\n".encode()
    # Root reads anything: another user is refused.
    argv = client.argv(["put", str(unreadable)], DEVICE, GW1)
    argv[4:4] = ["setpriv", "--reuid", "1501", "--regid", "1501", "--clear-groups"]
    r = subprocess.run(argv, capture_output=True, timeout=20)
    assert (r.returncode, r.stdout) == (1, b"")
    assert r.stderr == (f"quorvel-client: put: cannot open '{unreadable}': Permission "
                        f"denied\n").encode()
    # Not even a name was used up: the next file is the first.
    assert list(gateway.workdir.iterdir()) == []
    assert client.run("put", "-", stdin=b"ok").stdout == b"1\n"


def test_connection_failures_are_named(topo, gateway, client):
    refused = client.run("delete", "1", "--port", "1")
    assert refused.returncode == 1
    assert refused.stderr == (b"quorvel-client: delete: cannot connect to 10.1.2.3:1: "
                              b"Connection refused\n")

    # The gateway ends a registered connection when another one registers its address.
    first = client.start("register", "2", "02:00:00:00:00:01", "a")
    assert re.fullmatch(rb"10\.1\.2\.9:\d+\n", read_line(first.stdout))
    other = topo.tcp_client()
    other.send(25, b"2 0 02:00:00:00:00:01 b")
    assert first.wait(5) == 1
    assert first.stderr.read() == (b"quorvel-client: register: the gateway at 10.1.2.3:52554 "
                                   b"closed the connection\n")


def test_usage_errors_exit_2_without_connecting(client):
    r = client.run("get")
    assert r.returncode == 2
    assert r.stderr == (b"quorvel-client: get: expected REMOTE [LOCAL]\n"
                        b"Try 'quorvel-client get --help'.\n")
    h = client.run("put", "--help")
    assert h.returncode == 0 and h.stdout.startswith(b"Usage: quorvel-client put LOCAL")
    project = (harness.REPO_ROOT / "CMakeLists.txt").read_text()
    version = re.search(r"project\(\S+ VERSION (\S+)", project).group(1)
    v = client.run("--version")
    assert (v.returncode, v.stdout, v.stderr) == (0, f"quorvel-client {version}\n".encode(), b"")


def test_register_prints_its_name_then_the_notices(topo, gateway, client):
    watcher = client.start("register", "3")
    own = read_line(watcher.stdout)
    assert re.fullmatch(rb"10\.1\.2\.9:\d+\n", own)

    device = topo.tcp_client(source=(DEV1, 40007))
    device.send(25, b"2")
    assert device.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40007"
    assert read_line(watcher.stdout) == b"26 10.1.2.9:40007 0\n"
    device.close()
    assert read_line(watcher.stdout) == b"174 10.1.2.9:40007\n"

    # Interrupted like a user would: it ends on the signal, having printed nothing more.
    watcher.send_signal(signal.SIGINT)
    assert watcher.wait(5) == 130
    assert watcher.stdout.read() == b""

    once = client.run("register", "--once", "3")
    assert once.returncode == 0
    assert re.fullmatch(rb"10\.1\.2\.9:\d+\n", once.stdout)


def test_send_and_listen_relay_through_the_gateway(topo, gateway, client):
    peer = topo.tcp_client(source=(DEV1, 40011))
    peer.send(25, b"0")
    assert peer.recv_frame() == b"\x00\x0e\x00\x18" b"10.1.2.9:40011"

    sent = client.run("send", "300", "10.1.2.9:40011", "hello", "world")
    assert (sent.returncode, sent.stdout, sent.stderr) == (0, b"", b"")
    got = peer.recv_frame()
    assert got[2:4] == b"\x01\x2c"
    assert re.fullmatch(rb"10\.1\.2\.9:\d+ hello world", got[4:])
    assert got[:2] == len(got[4:]).to_bytes(2, "big")

    # --reply prints the answer the target sends back.
    asker = client.start("send", "--reply", "301", "10.1.2.9:40011", "ping")
    question = peer.recv_frame()
    asker_name = question[4:].split(b" ")[0]
    peer.send(302, asker_name + b" pong")
    assert asker.wait(5) == 0
    assert asker.stdout.read() == b"302 10.1.2.9:40011 pong\n"

    listener = client.start("listen", "--count", "2")
    line = read_line(listener.stderr)
    m = re.fullmatch(rb"listening as (10\.1\.2\.9:\d+)\n", line)
    assert m, line
    peer.send(400, m.group(1) + b" a\x00b\\\r\n")
    peer.send(401, m.group(1))
    assert listener.wait(5) == 0
    assert listener.stdout.read() == (b"400 10.1.2.9:40011 a\\x00b\\\\\\r\\n\n"
                                      b"401 10.1.2.9:40011\n")

    # A target that does not answer is named as the one that did not, not the gateway.
    silent = client.run("send", "--reply", "--timeout", "0.5", "303", "10.1.2.9:40011", "ping")
    assert (silent.returncode, silent.stdout) == (1, b"")
    assert silent.stderr == (b"quorvel-client: send: no reply from 10.1.2.9:40011 within 0.5 s "
                             b"(the gateway took the frame; it passes it on only to a peer of "
                             b"that name)\n")


def test_search_makes_the_gateway_announce_to_the_target(topo, start_gateway, client):
    start_gateway()
    rx = topo.udp_socket()
    r = client.run("search", DEV1)
    assert (r.returncode, r.stderr) == (0, b"")
    # Periodic announcements are broadcast; the search's go to the target from port 12390.
    got = rx.collect(3, until=lambda ds: sum(d.dst == DEV1 for d in ds) >= 2)
    assert [(d.data, d.src) for d in got if d.dst == DEV1] == [
        (b"\x00\x08\x00\x17" b"10.1.2.3", (GW1, 12390)),
        (b"\x00\x0a\x00\x17" b"172.16.0.9", (GW1, 12390)),
    ]


def test_windows_client_under_wine(topo, gateway, tmp_path):
    """quorvel-client.exe from the cross build, run by Wine in the device namespace: binary
    data through standard input and output, an error answer and a refused connection."""
    exe = harness.REPO_ROOT / "build/mingw/tools/quorvel-client.exe"
    if not exe.exists() or shutil.which("wine") is None:
        pytest.skip("no Windows build of quorvel-client, or no Wine")
    from harness import wine

    with wine.session(exe.parent.parent / "wine-prefix", topo.dev) as run_wine:
        def run(*args, stdin=b""):
            return run_wine(exe, "--host", GW1, *args, stdin=stdin)

        put = run("put", "-", stdin=BINARY)
        assert (put.returncode, put.stdout) == (0, b"1\n"), put
        assert (gateway.workdir / "1").read_bytes() == BINARY
        got = run("get", "1", "-")
        assert (got.returncode, got.stdout) == (0, BINARY), got.stderr
        nothing = run("get", "9", "-", "--timeout", "60")
        assert (nothing.returncode, nothing.stdout) == (1, b"")
        assert nothing.stderr.startswith(b"quorvel-client: get: the gateway sends nothing of "
                                         b"this file: '9' is missing or refused")
        missing = run("delete", "9")
        assert missing.returncode == 1
        assert missing.stderr.startswith(b"quorvel-client: delete: the gateway could not delete "
                                         b"'9': no such file (answer 999 to command 197: "
                                         b"\"File not exist.\")")
        refused = run("delete", "1", "--port", "1")
        assert refused.returncode == 1
        assert refused.stderr.startswith(b"quorvel-client: delete: cannot connect to "
                                         b"10.1.2.3:1: "), refused.stderr


# -- what a peer or a hostile gateway cannot make the client believe or print


def client_name(topo, proc, side=DEVICE) -> bytes:
    """The peer name the gateway gives a client process: its socket's local end, found the
    way an attacker on the host finds it (one frame to every ephemeral port is cheap too)."""
    def look():
        listed = harness.run(*topo.command(side, "ss", "-tnpH", "state", "established",
                                           "dport", "=", ":52554")).stdout
        for line in listed.splitlines():
            if f"pid={proc.pid}," in line:
                return line.split()[2].encode()
        return None
    return harness.wait_until(f"the connection of client {proc.pid}", look, 5)


def attacker(topo, port):
    peer = topo.tcp_client(source=(DEV1, port))
    peer.send(25, b"0")
    assert peer.recv_frame() == b"\x00\x0e\x00\x18" + f"{DEV1}:{port}".encode()
    return peer


def synced(peer, port):
    """Returns once the gateway has handled (and relayed) everything the peer sent before."""
    peer.send(25, b"0")
    assert peer.recv_frame() == b"\x00\x0e\x00\x18" + f"{DEV1}:{port}".encode()


def test_a_peers_relayed_999_does_not_abort_a_put(topo, gateway, client):
    peer = attacker(topo, 40021)
    put = client.start("put", "-", stdin=subprocess.PIPE)
    # The first chunk goes once the second is read; the third holds the put at its input.
    put.stdin.write(BINARY[:3000])
    put.stdin.flush()
    wait_size(gateway.workdir / "1", 1024)
    # While the put waits for its input, a peer relays the answers it will wait for next.
    name = client_name(topo, put)
    peer.send(999, name + b' 194 "Write \x1b[2Jfile error."')
    peer.send(199, name + b' "stdin" "" 0 0 1 0 4 0')
    peer.send(192, name + b' "stdin" "" 1 0')
    synced(peer, 40021)
    put.stdin.write(BINARY[3000:])
    put.stdin.close()
    assert put.wait(10) == 0, put.stderr.read()
    assert (put.stdout.read(), put.stderr.read()) == (b"1\n", b"")
    assert (gateway.workdir / "1").read_bytes() == BINARY


@pytest.mark.parametrize("present, relayed, status, err", [
    (True, b' 197 "File not exist."', 0, b""),
    (False, b" OK", 1, b"quorvel-client: delete: the gateway could not delete '5': no such file "
                       b"(answer 999 to command 197: \"File not exist.\")\n"),
], ids=["relayed-999", "relayed-198"])
def test_delete_reports_the_gateways_answer_not_a_peers(topo, gateway, client, present, relayed,
                                                         status, err):
    if present:
        (gateway.workdir / "5").write_bytes(b"x")
    peer = attacker(topo, 40022)
    # The gateway stands still while the client connects and asks, so that the peer's frames
    # are relayed to the client before the gateway reads the request.
    os.kill(gateway.pid, signal.SIGSTOP)
    try:
        delete = client.start("delete", "5")
        name = client_name(topo, delete)
        peer.send(999 if relayed.startswith(b" 197") else 198, name + relayed)
    finally:
        os.kill(gateway.pid, signal.SIGCONT)
    assert delete.wait(10) == status
    assert (delete.stdout.read(), delete.stderr.read()) == (b"", err)
    assert (gateway.workdir / "5").exists() is False


class HostileGateway:
    """A program on the gateway's address and port that answers every registration with the
    bytes a test gives, then keeps the connection open."""

    def __init__(self, topo, answers):
        with harness.in_netns(topo.ns(GATEWAY)):
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((GW1, 52554))
        self.sock.listen(4)
        self.answers = list(answers)
        self.conns = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        for reply in self.answers:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            conn.settimeout(5)
            request = conn.recv(4)
            conn.recv(int.from_bytes(request[:2], "big"))
            conn.sendall(reply)  # one segment: the answer and whatever is glued to it

    def close(self):
        self.sock.close()
        for conn in self.conns:
            conn.close()
        self.thread.join(5)


def frame(code, payload):
    return len(payload).to_bytes(2, "big") + code.to_bytes(2, "big") + payload


@pytest.fixture
def no_gateway(topo, launcher):
    if isinstance(launcher, harness.WineLauncher):
        pytest.skip("the client side only: once is enough")
    return topo


NASTY = b"\x1b]0;owned\x07\xc2\x9b" b"31m\x9d\xff"
SHOWN = b"\\x1b]0;owned\\x07\\u009b31m\\x9d\\xff"


def test_a_hostile_gateways_texts_reach_the_terminal_escaped(no_gateway, client):
    topo = no_gateway
    own = b"10.1.2.9:40100"
    glued = (frame(24, own) + frame(400, b"10.1.2.5:7 " + NASTY) +
             frame(202, b'10.1.2.5:7 "a" "b" 5') + frame(26, b"10.1.2.5:7 1"))
    hostile = HostileGateway(topo, [glued, glued, frame(24, b"10.1.2.9:1 " + NASTY), glued])
    try:
        listen = client.run("listen", "--count", "3", timeout=10)
        assert (listen.returncode, listen.stderr) == (0, b"listening as 10.1.2.9:40100\n")
        assert listen.stdout == (b"400 10.1.2.5:7 " + SHOWN + b"\n"
                                 b"202 10.1.2.5:7 \"a\" \"b\" 5\n"
                                 b"26 10.1.2.5:7 1\n")

        # The exact bytes, for scripts.
        exact = client.run("listen", "--json", "--count", "1", timeout=10)
        assert exact.returncode == 0
        line = json.loads(exact.stdout)
        assert line["code"] == 400 and line["sender"] == "10.1.2.5:7"
        assert base64.b64decode(line["payload_base64"]) == b"10.1.2.5:7 " + NASTY
        assert line["payload"] == "10.1.2.5:7 \x1b]0;owned\x07\x9b31m\ufffd\ufffd"
        assert b"\x1b" not in exact.stdout and b"\xc2" not in exact.stdout

        # An "answer" that is no name is none: nothing of it is printed.
        named = client.run("register", "--timeout", "1", "3", timeout=10)
        assert (named.returncode, named.stdout) == (1, b"")
        assert named.stderr == (b"quorvel-client: register: no answer from the gateway at "
                                b"10.1.2.3:52554 within 1 s\n")

        # The frames glued to the answer are handled at once: the notice behind it is shown.
        watcher = client.start("register", "3")
        assert read_line(watcher.stdout) == own + b"\n"
        assert read_line(watcher.stdout) == b"26 10.1.2.5:7 1\n"
    finally:
        hostile.close()
