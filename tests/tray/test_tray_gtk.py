"""The Linux front of Tindrel under Xvfb, starting the real gateway. Its icon takes one of
three forms: a status notifier item (shown here by a headless watcher and host on a private
session bus), an XEmbed icon (embedded by trayer), or, where neither can be shown, a notice
window. The scenarios of the icon and its menu, shared with the Windows front, are in
test_tray_fronts.py; the choice between the three forms has scenarios of its own here."""

import os
import re
import signal
import subprocess
import tempfile

import pytest

from gtk_front import QUORVEL, TINDREL, XEmbedFront, launcher, program, with_gateway
from tray_harness import (REPO, WATCH_PERIOD, Desktop, NotifierWatcher, marked_pids, pid_alive,
                          require, wait_for)

NO_TRAY_TEXT = ("No system tray is available, so Zelvanor cannot show its icon here.\\n"
                "The gateway runs as long as this window stays open. Closing it ends the "
                "gateway and Zelvanor; so does ending Tindrel with a signal (Ctrl-C or SIGTERM).")
TRAY_HOST_WAIT = 5  # seconds the XEmbed icon waits for a tray before the notice comes


@pytest.fixture(scope="module")
def binaries():
    return require(TINDREL), require(QUORVEL)


@pytest.fixture
def desktop_run(binaries, tmp_path, scenario_dir):
    """Makes a desktop of its own for one scenario, with a watcher on its bus that takes or
    refuses items if asked for, and starts Tindrel on it in a directory with the gateway;
    ends everything afterwards."""
    made = []
    started = []

    def run(watcher=None, **desktop_kwargs):
        workdir = tempfile.TemporaryDirectory(prefix="zv-tray-")
        made.append(workdir)
        desktop = Desktop(workdir.name, **desktop_kwargs)
        made.append(desktop)
        host = NotifierWatcher(desktop.bus, refuse=watcher == "refuses") if watcher else None
        start, _ = launcher(desktop, binaries[0], tmp_path)
        tray = start(with_gateway(scenario_dir, binaries[1]))
        started.append(tray)
        return desktop, host, tray
    yield run
    for tray in started:
        tray.end()
    for thing in reversed(made):
        if isinstance(thing, Desktop):
            thing.close()
        else:
            thing.cleanup()


# The icon takes the first form the desktop can show.
@pytest.mark.parametrize("watcher, tray_host, shown", [
    ("takes", True, "item"),
    ("refuses", True, "xembed"),
    (None, True, "xembed"),
    (None, False, "notice"),
])
def test_the_first_form_the_desktop_can_show(watcher, tray_host, shown, desktop_run):
    desktop, host, tray = desktop_run(watcher, tray_host=tray_host, bus=True)
    gateway = tray.gateway()
    if shown == "item":
        host.item(tray.proc.pid).click("Version Info")
        window, _ = tray.box("Version Info")
        # The item alone: no XEmbed icon beside it, although a tray would take one.
        assert tray.windows() == {window}
        tray.dismiss(window)
    elif shown == "xembed":
        XEmbedFront(desktop).icon(tray)
        assert host is None or (host.refused, host.items) == (1, [])
    else:
        _, text = tray.box("Zelvanor", timeout=TRAY_HOST_WAIT + 10)
        assert text == NO_TRAY_TEXT
    assert tray.proc.poll() is None and pid_alive(gateway)

    # In every form a signal ends the supervisor and the gateway with it.
    tray.proc.send_signal(signal.SIGTERM)
    assert tray.exit_status() == 0
    assert not pid_alive(gateway)


def test_item_is_offered_again_when_the_panel_restarts(desktop_run):
    desktop, host, tray = desktop_run("takes", tray_host=False, bus=True)
    gateway = tray.gateway()
    host.item(tray.proc.pid)
    host.close()
    host = NotifierWatcher(desktop.bus)
    host.item(tray.proc.pid).click("Exit")
    assert tray.exit_status() == 0
    assert not pid_alive(gateway)
    assert tray.boxes() == []


# Without a session bus or a tray the notice stands in for the icon: the watch goes on, and
# closing the notice ends the gateway as "Exit" does.
@pytest.mark.parametrize("ending", ["notice closed", "gateway gone"])
def test_without_a_tray_the_notice_stands_in_for_the_icon(ending, desktop_run):
    desktop, _, tray = desktop_run(tray_host=False, bus=False)
    gateway = tray.gateway()
    notice, text = tray.box("Zelvanor", timeout=TRAY_HOST_WAIT + 10)
    assert text == NO_TRAY_TEXT
    if ending == "notice closed":
        desktop.press_return(notice)
    else:
        os.kill(gateway, 9)
        window, text = tray.box("Error", timeout=WATCH_PERIOD + 5)
        assert text == "Quorvel is terminated!"
        tray.dismiss(window)
    assert tray.exit_status() == 0
    assert not pid_alive(gateway)
    assert len(tray.boxes()) == (1 if ending == "notice closed" else 2)


# Under Wayland, with no X server at all: the item needs none, and without a watcher there is
# no XEmbed icon to try, so the notice comes instead.
@pytest.mark.parametrize("watcher", ["takes", None], ids=["item", "notice"])
def test_runs_natively_under_wayland(watcher, desktop_run):
    desktop, host, tray = desktop_run(watcher, wayland=True, bus=True)
    gateway = tray.gateway()
    if watcher:
        host.item(tray.proc.pid).click("Exit")
    else:
        wait_for("the notice", lambda: f"[Zelvanor] {NO_TRAY_TEXT}" in tray.boxes(),
                 TRAY_HOST_WAIT + 10)
        tray.proc.send_signal(signal.SIGTERM)
    assert tray.exit_status() == 0
    assert not pid_alive(gateway)


# With no display at all no box can be shown: its text goes to standard error, followed by
# what was missing and how to reach a display. Nothing is started, not even with a gateway at
# hand (in a namespace of its own all the same).
@pytest.mark.parametrize("display, missing", [
    ({}, "neither DISPLAY nor WAYLAND_DISPLAY is set."),
    ({"DISPLAY": ":9999"}, "none could be opened at DISPLAY=:9999."),
], ids=["unset", "unreachable"])
def test_without_a_display_it_says_how_to_reach_one(display, missing, binaries, tmp_path):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env.update(display, XDG_RUNTIME_DIR=str(tmp_path))
    with_gateway(tmp_path, binaries[1])
    r = subprocess.run(["unshare", "--net", str(TINDREL)], cwd=tmp_path, env=env,
                       capture_output=True, timeout=30)
    assert r.returncode == 1
    lines = r.stderr.decode().splitlines()
    assert lines[:2] == ["Tindrel: [Zelvanor] Application initialization failed.",
                         f"Tindrel: no display was found: {missing}"]
    assert len(lines) == 3 and "DISPLAY=:0" in lines[2] and "zelvanor-tray" in lines[2]


def test_make_tray_serves_a_folder_without_the_programs(binaries, tmp_path):
    """`make tray` (the tree's own way to try the tray) starts the built gateway in the
    folder it serves, and that folder holds none of the programs."""
    served = tmp_path / "served"
    with tempfile.TemporaryDirectory(prefix="zv-tray-") as workdir:
        desktop = Desktop(workdir, tray_host=True)
        try:
            desktop.start(["make", "-s", "-C", REPO, "tray", f"TRAY_DIR={served}"])

            def gateway():
                return [pid for pid in marked_pids(desktop.token)
                        if os.path.basename(program(pid)) == "Quorvel"]
            pid = wait_for("the gateway that make tray starts", gateway, 120, 0.5)[0]
            assert os.readlink(f"/proc/{pid}/cwd") == str(served)
            assert os.readlink(f"/proc/{pid}/exe") == str(QUORVEL)
            assert list(served.iterdir()) == []
        finally:
            desktop.close()


# --help and --version answer, and an unknown argument is a usage error, before anything is
# touched: no display, bus or lock is needed, and no gateway starts although one is at hand.
@pytest.mark.parametrize("args, status, out, err", [
    (["--help"], 0, "Usage: Tindrel [--help | --version]\nThe Zelvanor tray supervisor.", ""),
    (["-h"], 0, "Usage: Tindrel [--help | --version]\n", ""),
    (["--version"], 0, "Tindrel {version} (the package's version)\nZelvanor Version 1.0 "
     "Build 11010610 (the version \"Version Info\" shows)\n", ""),
    (["--display=:0"], 2, "", "Tindrel: unknown argument '--display=:0'\n"
     "Usage: Tindrel [--help | --version]\n"),
    (["--help", "--version"], 2, "", "Tindrel: one argument at most\n"),
], ids=["help", "h", "version", "unknown", "two"])
@pytest.mark.parametrize("with_display", [False, True], ids=["no-display", "display"])
def test_arguments_answer_without_starting_anything(args, status, out, err, with_display,
                                                    binaries, tmp_path):
    from gtk_front import build_dir
    cache = (build_dir() / "CMakeCache.txt").read_text()
    version = re.search(r"CMAKE_PROJECT_VERSION:STATIC=(.*)", cache).group(1)
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    with_gateway(tmp_path, binaries[1])
    argv = ["sh", "-c", 'cd "$0" && exec "$@"', str(tmp_path), str(TINDREL), *args]
    if with_display:
        with tempfile.TemporaryDirectory(prefix="zv-tray-") as workdir:
            desktop = Desktop(workdir, tray_host=False, bus=True)
            try:
                r = desktop.run(argv, env=desktop.env({"XDG_RUNTIME_DIR": str(runtime)}),
                                timeout=30, check=False)
                assert desktop.visible_windows("--name", ".") == []
            finally:
                desktop.close()
    else:
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env["XDG_RUNTIME_DIR"] = str(runtime)
        r = subprocess.run(["unshare", "--net", *argv], env=env, capture_output=True,
                           text=True, timeout=30)
    assert r.returncode == status, r.stderr
    assert r.stdout.startswith(out.replace("{version}", version)), r.stdout
    assert r.stderr.startswith(err), r.stderr
    assert [p.name for p in runtime.iterdir()] == []  # not even the single-copy lock
