"""libzelvanor against the real gateway, through examples/zv_shell (the protocol line by
line over the library's C interface): registration, relays both ways, files, the trust
rules (a relayed frame is never taken for an answer, a file name a peer hands over is
fetched only when plain), time-outs, a gateway that went away, and the status channel.

The shell runs in the device namespace (a peer on another machine, 10.1.2.9) unless a
test says otherwise; raw peers speak bytes written out literally.
"""

import os
import re
import shutil
import subprocess
import tempfile
import threading
from pathlib import Path

import pytest

import harness
from harness import DEV1, DEVICE, GATEWAY, GW1
from harness.processes import proc_sockets

# Every byte value, in an order that puts NUL, blanks, CR and LF at chunk boundaries too.
BINARY = bytes((i * 151 + 7) % 256 for i in range(3 * 1024 + 517))
NAME = re.compile(r"^name (10\.1\.2\.9:\d+)$")


def shell_program(launcher) -> Path:
    """The shell of the same build as the gateway under test; the native default build's
    for gateways without a native one (the Windows build)."""
    own = launcher.program.parent.parent / "examples" / "zv_shell"
    fallback = harness.REPO_ROOT / "build/default/examples/zv_shell"
    for candidate in (own, fallback):
        if os.access(candidate, os.X_OK):
            return candidate
    pytest.fail(f"zv_shell is missing ({own}); build it first", pytrace=False)


class Shell(harness.Process):
    """zv_shell in a namespace: one command line in, one answer line out."""

    def __init__(self, topo, program, tmp_path, side=DEVICE, host=GW1, port=None, user=None):
        argv = topo.command(side)
        if user is not None:
            argv += ["setpriv", "--reuid", str(user), "--regid", str(user), "--clear-groups"]
        argv += [str(program), host] + ([str(port)] if port else [])
        env = dict(os.environ, **harness.SANITIZER_ENV)
        super().__init__(argv, tmp_path / f"shell-{id(self)}.err", stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, env=env, name="zv_shell")
        self.first = self.read_line(10)

    def ask(self, line: str, timeout: float = 10) -> str:
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        return self.read_line(timeout)


@pytest.fixture
def shells(topo, launcher, tmp_path):
    program = shell_program(launcher)
    started = []

    def start(**how):
        s = Shell(topo, program, tmp_path, **how)
        started.append(s)
        return s

    yield start
    for s in started:
        s.stop()
        assert b"ERROR: AddressSanitizer" not in s.stderr(), s.errors()


def connected(shells, role=3, **how):
    s = shells(**how)
    assert s.first == "connected", s.first
    m = NAME.match(s.ask(f"register {role}"))
    assert m, "no registration answer"
    return s, m.group(1)


def test_register_and_relay_both_ways(gateway, topo, shells):
    s, name = connected(shells)
    peer = topo.registered((DEV1, 40001), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40001")
    # Bytes outside printable text travel unchanged in both directions.
    assert s.ask(r"send 300 10.1.2.9:40001 hello \x00\xff there") == "ok"
    payload = name.encode() + b" hello \x00\xff there"
    assert peer.recv_frame() == len(payload).to_bytes(2, "big") + b"\x01\x2c" + payload
    peer.send(301, name.encode() + b" back \x01")
    assert s.ask("receive 3000") == r"frame 301 10.1.2.9:40001 back \x01"
    # A relay with no text names its sender alone.
    peer.send(302, name.encode())
    assert s.ask("receive 3000") == "frame 302 10.1.2.9:40001"
    # An observer hears of a device: the gateway's own notice (no sender), naming it first.
    topo.registered((DEV1, 40002), b"2 0 02:00:00:00:00:07 10.1.2.9",
                    b"\x00\x0e\x00\x18" b"10.1.2.9:40002")
    assert s.ask("receive 3000") == "frame 26 - 10.1.2.9:40002 0"
    # The same code relayed by a peer in another shape comes with its sender.
    peer.send(26, name.encode() + b" 10.1.2.9:40002 0 x")
    assert s.ask("receive 3000") == "frame 26 10.1.2.9:40001 10.1.2.9:40002 0 x"
    assert s.ask("receive 0") == "timeout"


def test_put_get_delete_round_trip(gateway, shells, tmp_path):
    s, _ = connected(shells, role=0)
    for size in (0, 1024, len(BINARY)):
        data = BINARY[:size]
        local = tmp_path / f"up-{size}"
        local.write_bytes(data)
        answer = s.ask(f"put {local}")
        m = re.match(r"^put (\d+) (\d+)$", answer)
        assert m and int(m.group(2)) == size, answer
        remote = m.group(1)
        assert (gateway.workdir / remote).read_bytes() == data
        copy = tmp_path / f"down-{size}"
        assert s.ask(f"get {remote} {copy}") == f"got {size}"
        assert copy.read_bytes() == data
        assert not Path(f"{copy}.part").exists()
        assert s.ask(f"delete {remote}") == "ok"
        assert not (gateway.workdir / remote).exists()
    # Once gone, the gateway sends nothing of it, and refuses to delete it.
    missing = tmp_path / "missing"
    answer = s.ask(f"get 1 {missing}")
    assert answer.startswith("error ZV_ENOTSERVED the gateway sends nothing of its file 1"), answer
    assert not missing.exists() and not Path(f"{missing}.part").exists()
    assert s.ask("delete 1") == ("error ZV_EREFUSED the gateway could not delete '1': no such "
                                 "file (answer 999 to command 197: \"File not exist.\")")


def test_relayed_answers_during_put_are_kept_not_taken(gateway, topo, shells, tmp_path):
    s, name = connected(shells, role=0)
    peer = topo.registered((DEV1, 40003), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40003")
    # Frames shaped like the gateway's answers to a put, relayed by a peer: a refusal, a
    # request for the next chunk, a report. The peer's echo to itself comes back only after
    # the gateway has queued all of them for the shell, before the put begins.
    forged = [
        (999, b' - 191 "Cannnot open file."'),
        (999, b' - 194 "Write file error."'),
        (192, b' - "x" "" 7 0'),
    ]
    for code, text in forged:
        peer.send(code, name.encode() + text)
    peer.send(303, b"10.1.2.9:40003 sync")
    assert peer.recv_frame() == b"\x00\x13\x01\x2f" b"10.1.2.9:40003 sync"
    local = tmp_path / "up"
    local.write_bytes(BINARY)
    answer = s.ask(f"put {local}")
    assert re.match(rf"^put \d+ {len(BINARY)}$", answer), answer
    remote = answer.split()[1]
    assert (gateway.workdir / remote).read_bytes() == BINARY
    # The peer's frames are still there for the caller, whole and in order.
    for code, text in forged:
        assert s.ask("receive 0") == f"frame {code} 10.1.2.9:40003 {text[1:].decode()}"
    assert s.ask("receive 0") == "timeout"


@pytest.mark.parametrize("offered", ["/etc/passwd", "../outside", ".hidden", r"a\\b", "a:b"])
def test_an_offer_naming_no_plain_file_is_refused(gateway, topo, shells, tmp_path, offered):
    s, name = connected(shells, role=0)
    tool = topo.registered((DEV1, 40004), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40004")
    # 202 makes a gateway file and hands the tool's words to the partner named first.
    tool.send(202, name.encode() + b' "' + offered.encode() + b'" "label" 0')
    assert tool.recv_frame()[2:4] == b"\x00\xc1"  # the tool's own answer, 193
    local = tmp_path / "fetched"
    # The offer is in the shell's socket already: the wait only bounds a failure.
    answer = s.ask(f"offer 20000 {local}", timeout=30)
    assert answer.startswith("error ZV_ENAME "), answer
    assert s.ask(f"get {offered} {local}").startswith("error ZV_ENAME refused the gateway file")
    assert not local.exists() and not Path(f"{local}.part").exists()


def test_an_offer_naming_a_plain_file_is_fetched(gateway, topo, shells, tmp_path):
    s, name = connected(shells, role=0)
    (gateway.workdir / "handed").write_bytes(BINARY)
    tool = topo.registered((DEV1, 40005), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40005")
    tool.send(202, name.encode() + b' "handed" "copy.bin" 0')
    local = tmp_path / "copy.bin"
    assert s.ask(f"offer 20000 {local}", timeout=30) == f"got {len(BINARY)}"
    assert local.read_bytes() == BINARY


def test_time_outs_bound_every_wait(topo, shells):
    # A gateway that takes the connection and never answers.
    server = topo.socket(GATEWAY)
    server.bind((GW1, 52600))
    server.listen(4)
    held = []
    taker = threading.Thread(target=lambda: held.append(server.accept()[0]), daemon=True)
    taker.start()
    try:
        s = shells(port=52600)
        assert s.first == "connected"
        assert s.ask("timeout 300") == "ok"
        assert s.ask("receive 200") == "timeout"
        assert s.ask("register 3") == ("error ZV_ETIMEDOUT no registration answer from the "
                                       "gateway at 10.1.2.3:52600 within 0.3 s")
        assert s.ask("delete 1") == ("error ZV_ETIMEDOUT no answer to the deletion from the "
                                     "gateway at 10.1.2.3:52600 within 0.3 s")
        # A time-out leaves the handle usable.
        assert s.ask("search 10.1.2.9") == "ok"
    finally:
        taker.join(5)
        for c in held:
            c.close()
        server.close()


def test_a_handle_whose_gateway_restarted_says_so(topo, start_gateway, shells):
    gw = start_gateway()
    s, _ = connected(shells)
    gw.expect_exit = True
    gw.stop()
    start_gateway()
    first = s.ask("register 3")
    assert re.match(r"^error (ZV_ECLOSED the gateway at 10\.1\.2\.3:52554 closed the connection"
                    r"|ZV_EIO connection to the gateway at 10\.1\.2\.3:52554 lost: .+)$",
                    first), first
    # Every later call says so again, and what to do.
    again = s.ask("receive 100")
    assert again.startswith(first) and again.endswith("; connect again (zv_close, zv_connect)")


def test_connect_failure_is_clear(topo, shells):
    s = shells(port=52601)
    assert s.first == ("error ZV_ECONNECT cannot connect to 10.1.2.3:52601: "
                       "Connection refused")


def test_status_is_read_only_from_the_users_own_server(topo, launcher, gateway, shells):
    if isinstance(launcher, harness.WineLauncher):
        pytest.skip("the Windows gateway's channel is not a Unix socket")
    s = shells(side=GATEWAY, host="127.0.0.1")
    harness.wait_until("the status channel", gateway.status_path.exists, 10)
    assert re.match(r"^status \d+$", s.ask(f"status {gateway.status_path}"))
    assert s.ask("status relative/status") == ("error ZV_EINVAL refused the status channel "
                                               "path 'relative/status': only an absolute path "
                                               "is used")
    # A channel served by another user is refused before a byte is read.
    # (pytest's own temporary folders are closed to other users.)
    other = Path(tempfile.mkdtemp(prefix="zv-library-"))
    os.chmod(other, 0o755)
    os.chown(other, 1501, 1501)
    path = other / "status"
    server = subprocess.Popen(
        topo.command(GATEWAY, "setpriv", "--reuid", "1501", "--regid", "1501", "--clear-groups",
                     "/usr/bin/python3", "-c",
                     "import socket,sys\n"
                     "s=socket.socket(socket.AF_UNIX)\n"
                     f"s.bind({str(path)!r}); s.listen(4); print('up', flush=True)\n"
                     "while True:\n"
                     "    c,_=s.accept(); c.sendall(b'{\"forged\": 1}'); c.close()\n"),
        stdout=subprocess.PIPE)
    try:
        assert server.stdout.readline() == b"up\n"
        answer = s.ask(f"status {path}")
        assert answer.startswith("error ZV_EUNTRUSTED refused the status channel"), answer
    finally:
        server.kill()
        server.wait(5)
        shutil.rmtree(other, ignore_errors=True)


def test_discover_hears_a_gateway_announce_itself(gateway, topo, shells):
    s = shells()
    assert s.first == "connected"
    s.proc.stdin.write(b"discover 15000\n")
    s.proc.stdin.flush()
    harness.wait_until("the shell listens on UDP 12390",
                       lambda: any(p == 12390 for _a, p, _s in proc_sockets(s.pid, "udp")), 10)
    # A device search makes the gateway announce itself to this address at once.
    searcher = topo.registered((DEV1, 40006), b"0", b"\x00\x0e\x00\x18" b"10.1.2.9:40006")
    searcher.send(22, b"10.1.2.9")
    assert s.read_line(20) in ("gateway 10.1.2.3", "gateway 172.16.0.9")


def test_the_windows_library_under_wine(topo, gateway, tmp_path):
    """zelvanor.dll from the cross build, with zv_shell.exe beside it, run by Wine in the
    device namespace: registration, a file both ways and a refused name."""
    exe = harness.REPO_ROOT / "build/mingw/libzelvanor/zv_shell.exe"
    if not exe.exists() or shutil.which("wine") is None:
        pytest.skip("no Windows build of the library, or no Wine")
    from harness import wine

    local = tmp_path / "up.bin"
    local.write_bytes(BINARY)
    copy = tmp_path / "down.bin"
    script = (f"register 3\nput Z:{local}\nget 1 Z:{copy}\ndelete 1\nget ../x Z:{copy}\n"
              "quit\n").encode()
    with wine.session(exe.parent.parent / "wine-prefix", topo.dev) as run_wine:
        r = run_wine(exe, GW1, stdin=script)
    lines = r.stdout.decode().splitlines()
    assert r.returncode == 0, r
    assert lines[0] == "connected" and NAME.match(lines[1]), lines
    assert lines[2:5] == [f"put 1 {len(BINARY)}", f"got {len(BINARY)}", "ok"], lines
    assert lines[5].startswith("error ZV_ENAME refused the gateway file name '../x'"), lines
    assert copy.read_bytes() == BINARY
