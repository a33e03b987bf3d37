"""The Windows front, Tindrel.exe, under Wine with Xvfb and trayer, as the shared tray
scenarios drive it, starting the real Quorvel.exe. Message-box texts are read back through a
small Win32 helper (wine_boxtext.c) that runs in the same Wine session."""

import contextlib
import fcntl
import os
import shutil
import subprocess
import uuid
from pathlib import Path

import pytest

from tray_harness import (MINGW_BUILD, HarnessError, cmdline, kill_marked, marked_pids, require,
                          wait_for, wait_until)

TINDREL = MINGW_BUILD / "tray" / "Tindrel.exe"
QUORVEL = MINGW_BUILD / "app" / "Quorvel.exe"
HERE = Path(__file__).resolve().parent
TEAL = "#17607D"  # the icon's background colour
WINE_ENV = {"WINEDEBUG": "-all", "WINEDLLOVERRIDES": "mscoree,mshtml="}


def build_dir():
    return TINDREL.parents[1]


@contextlib.contextmanager
def prefix_lock(timeout=600):
    """Serialises everything that uses the tray prefix, across test processes too: its
    named mutex and its wineserver are shared by every program run in it."""
    with open(build_dir() / "wine-prefix-tray.lock", "w") as lock:
        def take():
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return True
            except BlockingIOError:
                return False
        wait_for("the tray Wine prefix", take, timeout, 0.5)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def make_prefix(desktop):
    """The tray tests' own Wine prefix, made once per build folder (about 15 s) and kept."""
    path = build_dir() / "wine-prefix-tray"
    ready = path / ".zv-ready"
    with prefix_lock():
        if not ready.exists():
            shutil.rmtree(path, ignore_errors=True)
            partial = path.with_name(f"{path.name}.partial-{os.getpid()}")
            shutil.rmtree(partial, ignore_errors=True)
            token = uuid.uuid4().hex
            env = desktop.env(dict(WINE_ENV, WINEPREFIX=str(partial)), token=token)
            try:
                desktop.run(["wineboot", "-i"], env=env, timeout=240)
                desktop.run(["wineserver", "-w"], env=env, timeout=60)
            finally:
                kill_marked(token)
            partial.rename(path)
            ready.touch()
    return path


def build_boxtext(directory):
    out = directory / "boxtext.exe"
    subprocess.run(["x86_64-w64-mingw32-gcc-posix", "-O2", "-o", str(out),
                    str(HERE / "wine_boxtext.c")], check=True)
    return out


class WineSession:
    """Tindrel.exe copies in one Wine session; ends them and the session on close."""

    def __init__(self, desktop, prefix, boxtext):
        self.desktop = desktop
        self.boxtext = boxtext
        self.token = uuid.uuid4().hex
        self.env = desktop.env(dict(WINE_ENV, WINEPREFIX=str(prefix)), token=self.token)
        # A run killed outright may have left a session whose programs hold the mutex.
        desktop.run(["wineserver", "-k"], env=self.env, check=False)

    def start(self, cwd, program=None):
        return Tindrel(self, self.desktop.start(["wine", program or TINDREL], cwd=cwd,
                                                env=self.env))

    def gateways(self):
        return [p for p in marked_pids(self.token) if "Quorvel.exe" in cmdline(p)]

    def box_text(self, caption):
        result = self.desktop.run(["wine", self.boxtext, caption], env=self.env, check=False)
        return result.stdout.splitlines() if result.returncode == 0 else None

    def tray_icon(self):
        """The icon embedded in the tray by Wine's shell (a small explorer.exe window)."""
        return self.desktop.shown_window("^explorer.exe$", 4)

    def close(self):
        kill_marked(self.token)
        self.desktop.run(["wineserver", "-k"], env=self.env, check=False)
        kill_marked(self.token)


class Tindrel:
    def __init__(self, session, proc):
        self.session = session
        self.desktop = session.desktop
        self.proc = proc

    def gateway(self):
        return wait_for("the gateway process", self.session.gateways, 20)[0]

    def box(self, caption, timeout=15):
        """Waits for this copy's box with the caption; returns its window and its text."""
        window = wait_for(f"the box {caption!r}", lambda: self.desktop.visible_windows(
            "--pid", str(self.proc.pid), "--name", f"^{caption}$"), timeout, 0.2)[0]
        lines = wait_for("the box's text", lambda: self.session.box_text(caption), 10)
        return window, "\n".join(lines)

    def dismiss(self, window):
        self.desktop.press_return(window)
        wait_for("the box to close", lambda: self.proc.poll() is not None or window not in
                 self.desktop.visible_windows("--pid", str(self.proc.pid)), 10)

    def windows(self):
        return set(self.desktop.visible_windows("--pid", str(self.proc.pid)))

    def exit_status(self, timeout=15):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"Tindrel.exe still runs {timeout} s later")


class WineFront:
    """The shared scenarios' view of the Windows front: one desktop with trayer, the
    prefix, and a Wine session per scenario."""

    gateway_name = "Quorvel.exe"
    tray_name = "Tindrel.exe"
    logs_boxes = False  # the texts are read from the boxes themselves
    # A Windows program with windows and no console is ended from outside by a request to
    # close them (taskkill without /f, as Task Manager's "End task") or by the session's
    # end. Under Wine, SIGINT reaches only console programs, and SIGTERM ends a program
    # outright, with nothing the program could do about it.
    endings = ("taskkill", "end-session")

    @staticmethod
    def end_from_outside(tray, ending):
        argv = {"taskkill": ["wine", "taskkill", "/im", "Tindrel.exe"],
                "end-session": ["wine", "wineboot", "--end-session"]}[ending]
        tray.desktop.run(argv, env=tray.session.env, check=False)

    @staticmethod
    def as_logged(text):
        return text

    def __init__(self, desktop, helper_dir):
        self.desktop = desktop
        self.binaries()
        self.prefix = make_prefix(desktop)
        self.boxtext = build_boxtext(helper_dir)

    def binaries(self):
        return require(TINDREL), require(QUORVEL)

    @contextlib.contextmanager
    def session(self, tmp_path):
        with prefix_lock():
            session = WineSession(self.desktop, self.prefix, self.boxtext)
            try:
                yield session
            finally:
                session.close()

    def with_gateway(self, directory):
        shutil.copy2(QUORVEL, directory / "Quorvel.exe")
        return directory

    def check_gateway(self, tray, gateway, cwd):
        """Nothing to add: a Windows program under Wine holds the wineserver's descriptors,
        and what it was given is Windows' business."""

    def icon(self, tray):
        return wait_for("the tray icon", tray.session.tray_icon, 20, 0.3)

    def check_icon(self, tray, icon):
        shot = self.desktop.screenshot(build_dir() / "tray-wine-icon.png")
        assert shot.stat().st_size > 0
        assert TEAL in self.desktop.colours(icon[1]), "the icon's picture is not in the tray"

    def windows(self, icon):
        return set()  # the icon belongs to Wine's shell, not to Tindrel.exe

    def plain_activations(self, tray, icon):
        """Left clicks and a double click."""
        self.desktop.xdotool("mousemove", "--window", icon[0], "4", "4", "click", "1", "click",
                             "--repeat", "2", "1")

    def _open_menu(self, icon):
        # Right after a menu was dismissed, Wine's menu loop is still ending for a moment
        # and a right click then opens nothing: click again until the menu shows.
        window, geometry = icon
        for _ in range(10):
            self.desktop.xdotool("mousemove", "--window", window, str(geometry["WIDTH"] // 2),
                                 str(geometry["HEIGHT"] // 2), "click", "3")
            with contextlib.suppress(HarnessError):
                return wait_until("a popup menu",
                                  lambda: self.desktop.shown_window("^tindrel.exe$", 20), 1, 0.2)
        pytest.fail("no popup menu after 10 right clicks")

    def dismiss_menu(self, tray, icon):
        # A click outside closes the menu and chooses nothing (the menu does not have the
        # keyboard: no window manager gives it focus).
        menu, _ = self._open_menu(icon)
        self.desktop.xdotool("mousemove", "400", "500", "click", "1")
        wait_for("the menu to close",
                 lambda: menu not in self.desktop.visible_windows("--classname", "^tindrel.exe$"),
                 10)

    def choose(self, tray, icon, label):
        """Clicks the menu at 1/4 of its height (the first item) or 3/4 (the second)."""
        _, menu = self._open_menu(icon)
        quarter = {"Version Info": 1, "Exit": 3}[label]
        self.desktop.xdotool("mousemove", str(menu["X"] + menu["WIDTH"] // 2),
                             str(menu["Y"] + menu["HEIGHT"] * quarter // 4), "click", "1")

    def gone(self, tray, icon):
        return tray.session.tray_icon() is None
