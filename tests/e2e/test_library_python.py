"""The zelvanor Python package (ctypes over libzelvanor) against the real gateway: the
package runs in this process, its sockets made in the device namespace, the other peers
are raw harness clients whose bytes are written out here. The examples in examples/python
run as programs. The library is the native default build's for every gateway under test
(the package loads a Linux library; the gateway may be the sanitized or the Windows one).
"""

import os
import re
import select
import subprocess
import sys
import time
from pathlib import Path

import pytest

import harness
from harness import DEV1, DEVICE, GATEWAY, GW1
from harness.processes import Process

PACKAGE_DIR = harness.REPO_ROOT / "libzelvanor" / "python"
EXAMPLES = harness.REPO_ROOT / "examples" / "python"
BUILD = harness.REPO_ROOT / "build" / "default"
# ZELVANOR_LIBRARY may name another build's library.
LIBRARY = Path(os.environ.get("ZELVANOR_LIBRARY") or BUILD / "libzelvanor" / "libzelvanor.so.1")

sys.path.insert(0, str(PACKAGE_DIR))
os.environ["ZELVANOR_LIBRARY"] = str(LIBRARY)

import zelvanor  # noqa: E402

PY_ENV = {**os.environ, "PYTHONPATH": str(PACKAGE_DIR), "ZELVANOR_LIBRARY": str(LIBRARY),
          "PYTHONUNBUFFERED": "1"}

CONTROL = "\x1b[31m\x07\x7f\u0085\u009b"  # C0 (ESC, BEL), DEL, C1 as UTF-8


@pytest.fixture(autouse=True)
def library_built():
    if not LIBRARY.exists():
        pytest.fail(f"{LIBRARY} is missing (build it first)", pytrace=False)


@pytest.fixture
def connect(topo):
    """connect(host, ...) -> zelvanor.Gateway whose socket lives in the device namespace
    (or the one named by `side`); closed after the test."""
    made = []

    def connect(host=GW1, side=DEVICE, **kwargs):
        kwargs.setdefault("timeout", 3)
        with harness.in_netns(topo.ns(side)):
            gw = zelvanor.connect(host, **kwargs)
        made.append(gw)
        return gw

    yield connect
    for gw in made:
        gw.close()


def raw_peer(topo, port, role=b"0", side=DEVICE, host=GW1):
    """A raw client from DEV1:port (or loopback on the gateway side) registered with `role`."""
    if side == GATEWAY:
        c = topo.tcp_client(side=GATEWAY, host="127.0.0.1")
    else:
        c = topo.tcp_client(source=(DEV1, port), host=host)
    c.send(25, role)
    answer = c.recv_frame()
    assert answer[2:4] == b"\x00\x18" and answer[4:] == c.name.encode(), answer
    return c


def readable(fd, timeout=3.0) -> bool:
    return bool(select.select([fd], [], [], timeout)[0])


# --------------------------------------------------------------------------- peers


def test_register_notices_and_relay_both_ways(topo, gateway, connect):
    observer = connect()
    me = observer.register(zelvanor.ROLE_OBSERVER)
    assert re.fullmatch(r"10\.1\.2\.9:\d+", me)

    # A device registers: the observer is told by the gateway itself (no sender), the
    # device's name first.
    device = raw_peer(topo, 40401, b"2 0 02:00:00:00:04:01 10.1.2.9")
    assert observer.receive(3) == zelvanor.Frame(26, None, b"10.1.2.9:40401 0")
    # The same code relayed by the device, in a shape the gateway never writes, is the
    # device's.
    device.send(26, me.encode() + b" 10.1.2.7:1 1")
    assert observer.receive(3) == zelvanor.Frame(26, "10.1.2.9:40401", b"10.1.2.7:1 1")

    # Relay one way: the device's frame reaches the package with its sender split off,
    # the payload byte for byte (control bytes and a NUL included).
    device.send(300, me.encode() + b" hello \x00\x1b world")
    assert observer.receive(3) == zelvanor.Frame(300, "10.1.2.9:40401", b"hello \x00\x1b world")
    # ... and the other, written out as the device receives it.
    observer.send(301, "10.1.2.9:40401", b"back \xff")
    text = me.encode() + b" back \xff"
    assert device.recv_frame() == len(text).to_bytes(2, "big") + b"\x01\x2d" + text
    # A frame for the gateway itself, with no target: a second registration is answered
    # (24, the name) and the device present is told again.
    observer.send(25, None, b"3")
    assert observer.receive(3) == zelvanor.Frame(24, None, me.encode())
    assert observer.receive(3) == zelvanor.Frame(26, None, b"10.1.2.9:40401 0")

    # devices(): the device present, then its departure; the iteration ends after a quiet
    # time-out.
    watcher = connect()
    notices = watcher.devices(timeout=1.0)
    assert next(notices) == zelvanor.Notice("10.1.2.9:40401", True, False)
    device.close()
    assert next(notices) == zelvanor.Notice("10.1.2.9:40401", False, False)
    assert list(notices) == []
    assert observer.receive(3) == zelvanor.Frame(174, None, b"10.1.2.9:40401")


def test_fileno_serves_a_selector(topo, gateway, connect):
    import selectors

    gw = connect()
    me = gw.register(3)
    peer = raw_peer(topo, 40402)
    for i in range(3):
        peer.send(300, me.encode() + b" n%d" % i)
    got = []
    with selectors.DefaultSelector() as sel:
        sel.register(gw, selectors.EVENT_READ)
        deadline = time.monotonic() + 5
        while len(got) < 3 and time.monotonic() < deadline:
            while (frame := gw.receive(0)) is not None:
                got.append(frame.payload)
            if len(got) < 3:
                sel.select(timeout=deadline - time.monotonic())
    assert got == [b"n0", b"n1", b"n2"]


def test_answers_leave_in_order_by_flush_with_frames_still_waiting(topo, gateway, connect):
    gw = connect()
    me = gw.register(zelvanor.ROLE_OBSERVER)
    peer = raw_peer(topo, 40405)
    for i in range(4):
        peer.send(300, me.encode() + b" q%d" % i)
    # Three answered as they are taken; the fourth may wait in the library meanwhile, and
    # then the answers wait with it until flush().
    for i in range(3):
        frame = gw.receive(3)
        assert frame == zelvanor.Frame(300, peer.name, b"q%d" % i)
        gw.send(301, peer.name, b"a%d" % i)
    gw.flush()
    for i in range(3):
        text = me.encode() + b" a%d" % i
        assert peer.recv_frame() == len(text).to_bytes(2, "big") + b"\x01\x2d" + text
    assert gw.receive(3) == zelvanor.Frame(300, peer.name, b"q3")


def test_a_search_is_announced_and_the_answer_marked(topo, gateway, connect):
    tool = connect()
    tool.register(zelvanor.ROLE_OBSERVER)
    with harness.in_netns(topo.dev):
        listener = zelvanor.listen()
    with listener:
        tool.search(DEV1)
        # The periodic broadcast may come first; the search's datagram is sent to this
        # host alone, from port 12390.
        heard = harness.wait_until("the search's announcement",
                                   lambda: (a := listener.receive(3)) and a.searched and a, 12)
        assert heard.address == GW1 and heard.sender == f"{GW1}:12390"
        device = connect(host=heard.address)
        name = device.register(zelvanor.ROLE_DEVICE, "02:00:00:00:04:03", DEV1)
    assert tool.receive(3) == zelvanor.Frame(26, None, name.encode() + b" 1")


# --------------------------------------------------------------------------- files


def test_put_get_delete_with_progress(topo, gateway, connect, tmp_path):
    data = os.urandom(2500)  # three chunks, the last one short
    source = tmp_path / "image.bin"
    source.write_bytes(data)
    gw = connect()
    gw.register(0)
    put_progress, get_progress = [], []
    name = gw.put(source, progress=lambda done, total: put_progress.append((done, total)))
    assert zelvanor.is_plain_name(name)
    assert (gateway.workdir / name).read_bytes() == data
    assert put_progress[-1] == (2500, 2500)
    assert [d for d, _ in put_progress] == sorted(d for d, _ in put_progress)

    copy = tmp_path / "copy.bin"
    gw.get(name, copy, progress=lambda done, total: get_progress.append((done, total)))
    assert copy.read_bytes() == data
    assert get_progress[-1][0] == 2500 and get_progress[-1][1] in (0, 2500)
    assert not Path(f"{copy}.part").exists()

    gw.delete(name)
    assert not (gateway.workdir / name).exists()
    with pytest.raises(zelvanor.FileError) as e:
        gw.delete(name)
    assert "File not exist." in str(e.value)
    # A missing local file is the caller's problem, said with its name.
    with pytest.raises(zelvanor.FileError) as e:
        gw.put(tmp_path / "missing.bin")
    assert "missing.bin" in str(e.value)
    # A progress function that raises: the exception comes out of the call.
    with pytest.raises(ZeroDivisionError):
        gw.put(source, progress=lambda done, total: 1 / 0)


def test_a_relayed_999_during_a_put_is_no_answer(topo, gateway, connect, tmp_path):
    data = os.urandom(3000)
    source = tmp_path / "image.bin"
    source.write_bytes(data)
    gw = connect()
    me = gw.register(0)
    liar = raw_peer(topo, 40404)
    # One relayed 999 waits in the socket before the put begins, another comes during it.
    liar.send(999, me.encode() + b' "Cannnot open file."')
    assert readable(gw.fileno())
    sent_during = []

    def progress(done, total):
        if not sent_during:
            liar.send(999, me.encode() + b' "Write file error."')
            sent_during.append(done)

    name = gw.put(source, progress=progress)
    assert (gateway.workdir / name).read_bytes() == data
    # Both were kept for receive, as what they are: a peer's frames.
    assert gw.receive(3) == zelvanor.Frame(999, "10.1.2.9:40404", b'"Cannnot open file."')
    assert gw.receive(3) == zelvanor.Frame(999, "10.1.2.9:40404", b'"Write file error."')


def test_file_offers_with_names_that_are_not_plain_are_refused(topo, gateway, connect):
    device = connect()
    name = device.register(zelvanor.ROLE_DEVICE, "02:00:00:00:04:05", DEV1)
    tool = raw_peer(topo, 0, side=GATEWAY)

    tool.send(202, name.encode() + b' fw.bin "image.bin" v2')
    frame = device.receive(3)
    # The gateway's own frame, the tool named first.
    assert frame == zelvanor.Frame(202, None, tool.name.encode() + b' "fw.bin" "image.bin" v2')
    assert device.offer(frame) == zelvanor.Offer(tool.name, "fw.bin", "image.bin")

    for bad in [b"/etc/passwd", b"../../etc/shadow", b".hidden", b"a\\b", b"c:boot.ini",
                b"x\x1b[2Jy"]:
        tool.send(202, name.encode() + b" " + bad + b" label v2")
        frame = device.receive(3)
        assert frame is not None and frame.code == 202, (bad, frame)
        with pytest.raises(zelvanor.Refused):
            device.offer(frame)
    # A relayed frame that is no offer is not read as one.
    tool.send(300, name.encode() + b' "fw.bin" "x"')
    with pytest.raises(zelvanor.ProtocolError):
        device.offer(device.receive(3))


def test_what_came_from_the_network_is_shown_escaped(topo, gateway, connect):
    gw = connect()
    me = gw.register(0)
    peer = raw_peer(topo, 40406)
    peer.send(300, me.encode() + b" " + CONTROL.encode())
    frame = gw.receive(3)
    assert frame.payload == CONTROL.encode()
    for shown in (repr(frame), zelvanor.printable(frame.payload), zelvanor.printable(CONTROL),
                  str(zelvanor.Error(CONTROL)), repr(zelvanor.Offer("a", "b", CONTROL))):
        assert not re.search("[\x00-\x1f\x7f\x80-\x9f]", shown), shown
    assert zelvanor.printable(CONTROL) == "\\x1b[31m\\x07\\x7f\\x85\\x9b"


# --------------------------------------------------------------------------- time-outs, endings


def test_time_outs_bound_every_wait(topo, gateway, connect):
    gw = connect(timeout=0.5)
    gw.register(0)
    started = time.monotonic()
    assert gw.receive(0.3) is None
    assert gw.receive(0) is None
    assert time.monotonic() - started < 2
    # A file the gateway sends nothing of (it is missing): given up after the time-out.
    started = time.monotonic()
    with pytest.raises(zelvanor.FileError):
        gw.get("missing.bin", "/nonexistent-dir/x")
    assert time.monotonic() - started < 3

    # A "gateway" that takes the connection and never answers.
    mute = topo.socket(GATEWAY)
    try:
        mute.bind((GW1, 52555))
        mute.listen(4)
        silent = connect(port=52555, timeout=0.5)
        started = time.monotonic()
        with pytest.raises(zelvanor.Timeout) as e:
            silent.register(3)
        assert isinstance(e.value, TimeoutError)
        assert 0.4 < time.monotonic() - started < 3
    finally:
        mute.close()
    # Nothing listens at all: refused at once, said with the address.
    with pytest.raises(zelvanor.Disconnected) as e:
        connect(port=52556)
    assert f"{GW1}:52556" in str(e.value) or "52556" in str(e.value)


def test_a_handle_after_the_gateway_restarted_gives_a_clean_error(topo, start_gateway, connect):
    gateway = start_gateway()
    gw = connect()
    gw.register(3)
    gateway.stop()
    gateway.expect_exit = True
    with pytest.raises(zelvanor.Disconnected):
        for _ in range(50):  # the first send after a close may still be taken by the kernel
            gw.send(300, "10.1.2.9:1", b"x")
            gw.receive(0.1)
    with pytest.raises(zelvanor.Error):
        gw.register(3)
    gw.close()
    with pytest.raises(zelvanor.Error, match="closed"):
        gw.receive(0)
    start_gateway()
    with connect() as again:
        assert re.fullmatch(r"10\.1\.2\.9:\d+", again.register(3))


# --------------------------------------------------------------------------- status, finding


def test_status_reads_the_gateways_snapshot(topo, start_gateway, launcher, connect, tmp_path):
    if isinstance(launcher, harness.WineLauncher):
        pytest.skip("the Windows gateway's status channel is a loopback port, not a socket file")
    gateway = start_gateway()
    harness.wait_until("the status channel", gateway.status_path.exists, 5)
    gw = connect()
    me = gw.register(3)
    document = zelvanor.status(gateway.status_path)
    assert document["version"] == 1
    assert me in {p["name"] for p in document["peers"]}
    assert zelvanor.status_text(str(gateway.status_path)).startswith("{")
    # Never a path relative to the current directory, never a socket nobody serves.
    with pytest.raises(zelvanor.Error):
        zelvanor.status("status")
    with pytest.raises(zelvanor.Error):
        zelvanor.status(tmp_path / "nothing-here")


def test_the_package_finds_the_library_installed_beside_it_or_says_where_it_looked(tmp_path):
    prefix = tmp_path / "prefix"
    for component in ("libzelvanor1", "python3-zelvanor"):
        harness.run("cmake", "--install", BUILD, "--prefix", prefix, "--component", component,
                    timeout=60)
    site = prefix / "lib" / "python3" / "dist-packages"
    env = {k: v for k, v in os.environ.items() if k not in ("ZELVANOR_LIBRARY", "PYTHONPATH")}
    probe = "import zelvanor; print(zelvanor.version())"
    r = subprocess.run([sys.executable, "-c", probe], env={**env, "PYTHONPATH": str(site)},
                       capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(r"\d+\.\d+\.\d+\n", r.stdout)

    # Without the library: a LibraryNotFound naming the places and the variable.
    for found in prefix.rglob("libzelvanor.so*"):
        found.unlink()
    r = subprocess.run([sys.executable, "-c", probe], env={**env, "PYTHONPATH": str(site)},
                       capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert r.returncode == 1
    assert "zelvanor.LibraryNotFound: libzelvanor (libzelvanor.so.1) not found" in r.stderr
    assert "ZELVANOR_LIBRARY" in r.stderr
    # A wrong ZELVANOR_LIBRARY is told, not covered up.
    r = subprocess.run([sys.executable, "-c", probe],
                       env={**env, "PYTHONPATH": str(site), "ZELVANOR_LIBRARY": "/nowhere.so"},
                       capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert "ZELVANOR_LIBRARY=/nowhere.so cannot be loaded" in r.stderr
    # help(zelvanor) works without the library, and shows the package's own words.
    r = subprocess.run([sys.executable, "-c", "import zelvanor; help(zelvanor)"],
                       env={**env, "PYTHONPATH": str(site), "PAGER": "cat"},
                       capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert r.returncode == 0 and "connect(host" in r.stdout and "class Timeout" in r.stdout


# --------------------------------------------------------------------------- the examples


@pytest.fixture
def run_example(topo, tmp_path):
    started = []

    def run(name, *args, side=DEVICE):
        p = Process(topo.command(side, sys.executable, str(EXAMPLES / name), *args),
                    tmp_path / f"{name}.{len(started)}.err", stdout=subprocess.PIPE,
                    env=PY_ENV, name=name)
        started.append(p)
        return p

    yield run
    for p in started:
        p.stop()


def expect(p, pattern: str, timeout: float = 5.0) -> re.Match:
    line = p.read_line(timeout)
    m = re.fullmatch(pattern, line)
    assert m, (line, p.errors())
    return m


@pytest.mark.slow
def test_the_example_device_finds_echoes_and_fetches_only_plain_offers(topo, gateway,
                                                                      run_example, tmp_path):
    image = os.urandom(2100)
    (gateway.workdir / "fw.bin").write_bytes(image)
    folder = tmp_path / "fetched"
    observer = run_example("observer.py", "--gateway", GW1)
    observer_name = expect(observer, rf"(10\.1\.2\.9:\d+) observing {GW1}").group(1)

    # No --gateway: the device waits for the announcement (every 10 s).
    device = run_example("device.py", "--hwaddr", "02:00:00:00:04:07", "--files", str(folder))
    expect(device, r"- waiting for the gateway's announcement on UDP port 12390")
    name = expect(device, rf"(10\.1\.2\.9:\d+) registered 02:00:00:00:04:07 {DEV1}",
                  timeout=15).group(1)
    expect(observer, rf"{observer_name} device {name} present")

    tool = raw_peer(topo, 0, side=GATEWAY)
    tool.send(300, name.encode() + b" ping " + CONTROL.encode())
    text = name.encode() + b" ping " + CONTROL.encode()
    assert tool.recv_frame() == len(text).to_bytes(2, "big") + b"\x01\x2c" + text
    expect(device, rf"{name} frame 300 {tool.name} ping \\x1b\[31m\\x07\\x7f\\x85\\x9b")

    tool.send(202, name.encode() + b' fw.bin "copy.bin" v2')
    expect(device, rf"{name} fetched fw\.bin {re.escape(str(folder / 'copy.bin'))} 2100")
    assert (folder / "copy.bin").read_bytes() == image
    assert tool.recv_frame()[2:4] == b"\x00\xc1"  # the 193 of the tool's own 202

    # Not plain: the gateway file, or the name the tool suggests.
    tool.send(202, name.encode() + b" /etc/passwd x v2")
    expect(device, rf"{name} refused {tool.name} .*not plain.*")
    tool.send(202, name.encode() + b' fw.bin "../../escape" v2')
    expect(device, rf"{name} refused {tool.name} .*not plain.*")
    assert sorted(p.name for p in folder.iterdir()) == ["copy.bin"]

    device.stop()
    expect(observer, rf"{observer_name} device {name} left")
