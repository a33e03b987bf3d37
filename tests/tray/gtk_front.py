"""The Linux front of Tindrel as the shared tray scenarios drive it: the supervisor process
with its message boxes, and its icon in the two forms a desktop can show it (a status
notifier item, an XEmbed icon in trayer)."""

import contextlib
import os
import shutil
import signal
import subprocess
import uuid

import pytest

from tray_harness import NATIVE_BUILD, GLib, kill_marked, require, wait_for

TINDREL = NATIVE_BUILD / "tray" / "Tindrel"
QUORVEL = NATIVE_BUILD / "app" / "Quorvel"
TEAL = "#17607D"  # the icon's background colour
TEAL_ARGB = bytes([0xFF, 0x17, 0x60, 0x7D])


def build_dir():
    return TINDREL.parents[1]


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid and fields[0] != "Z":
                found.append(int(entry))
    return found


def program(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


class Supervisor:
    """One Tindrel process; its message boxes are also logged to its standard error."""

    def __init__(self, desktop, tindrel, cwd, runtime_dir):
        self.desktop = desktop
        self.lock = runtime_dir / "Zelvanor.lock"
        self.token = uuid.uuid4().hex
        self.log = cwd.parent / f"tindrel-{self.token[:8]}.log"
        with open(self.log, "wb") as err:
            self.proc = desktop.start(
                [tindrel], cwd=cwd, stderr=err,
                env=desktop.env({"XDG_RUNTIME_DIR": str(runtime_dir)}, token=self.token))

    def boxes(self):
        """Every box as "[caption] text", its line breaks written as \\n (as the Windows
        front's box reader shows them); a final line break only ends the logged line."""
        boxes = []
        for line in self.log.read_text(errors="replace").splitlines():
            if line.startswith("Tindrel: ["):
                boxes.append(line.removeprefix("Tindrel: "))
            elif line.startswith("  ") and boxes:
                boxes[-1] += "\\n" + line[2:]
        return boxes

    def notes(self):
        """The lines after the boxes that say what caused them."""
        lines = self.log.read_text(errors="replace").splitlines()
        return [line.removeprefix("Tindrel: ") for line in lines
                if line.startswith("Tindrel: ") and not line.startswith("Tindrel: [")]

    def windows(self):
        return set(self.desktop.visible_windows("--pid", str(self.proc.pid)))

    def gateway(self):
        """PID of the gateway it started, once it runs the gateway's program (between fork
        and exec the child is still a copy of the supervisor)."""
        def started():
            return [pid for pid in children(self.proc.pid)
                    if os.path.basename(program(pid)) == "Quorvel"]
        return wait_for("the gateway process", started, 10)[0]

    def box(self, caption, timeout=10):
        """Waits for a box with this caption, returns its window and the logged text."""
        window = wait_for(f"the box {caption!r}", lambda: self.desktop.visible_windows(
            "--pid", str(self.proc.pid), "--name", f"^{caption}$"), timeout, 0.2)[0]
        texts = [b.split("] ", 1)[1] for b in self.boxes() if b.startswith(f"[{caption}] ")]
        return window, texts[-1] if texts else None

    def dismiss(self, window):
        self.desktop.press_return(window)
        wait_for("the box to close", lambda: self.proc.poll() is not None or window not in
                 self.desktop.visible_windows("--pid", str(self.proc.pid)), 10)

    def exit_status(self, timeout=10):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            pytest.fail(f"Tindrel still runs {timeout} s later; boxes: {self.boxes()}")

    def end(self):
        kill_marked(self.token)


class LinuxFront:
    """What the shared scenarios need of the Linux front besides its icon: its programs,
    a session in which to start supervisors, and checks of the gateway it started."""

    gateway_name = "Quorvel"
    tray_name = "Tindrel"
    logs_boxes = True  # every box's text is also written to standard error
    # How a session or a terminal ends the supervisor from outside.
    endings = ("SIGTERM", "SIGINT")

    @staticmethod
    def end_from_outside(tray, ending):
        tray.proc.send_signal(getattr(signal, ending))

    @staticmethod
    def as_logged(text):
        return text.removesuffix("\\n")

    def binaries(self):
        return require(TINDREL), require(QUORVEL)

    @contextlib.contextmanager
    def session(self, tmp_path):
        start, started = launcher(self.desktop, TINDREL, tmp_path)
        try:
            yield LinuxSession(start, started)
        finally:
            for s in started:
                s.end()

    def with_gateway(self, directory):
        return with_gateway(directory, QUORVEL)

    def check_gateway(self, tray, gateway, cwd):
        """Started in the supervisor's current directory, with /dev/null for its standard
        descriptors and without the supervisor's lock."""
        assert os.readlink(f"/proc/{gateway}/cwd") == str(cwd)
        descriptors = {fd: os.readlink(f"/proc/{gateway}/fd/{fd}")
                       for fd in os.listdir(f"/proc/{gateway}/fd")}
        assert [descriptors.get(fd) for fd in "012"] == ["/dev/null"] * 3
        assert str(tray.lock) not in descriptors.values()


class LinuxSession:
    def __init__(self, start, started):
        self.start = start
        self.started = started

    def gateways(self):
        """Gateways started by any supervisor of this session, still running."""
        return [pid for s in self.started for pid in children(s.proc.pid)
                if os.path.basename(program(pid)) == "Quorvel"]


class XEmbedFront(LinuxFront):
    """The icon as an X window in trayer, used with xdotool."""

    def __init__(self, desktop):
        self.desktop = desktop

    def icon(self, tray):
        """The icon's X window and geometry, once embedded (it starts at 1x1)."""
        def embedded():
            for window in self.desktop.visible_windows("--pid", str(tray.proc.pid), "--name",
                                                       "^Zelvanor$"):
                geometry = self.desktop.geometry(window)
                if geometry.get("WIDTH", 0) > 1:
                    return window, geometry
            return None
        return wait_for("the tray icon", embedded, 15, 0.2)

    def check_icon(self, tray, icon):
        shot = self.desktop.screenshot(build_dir() / "tray-gtk-icon.png")
        assert shot.stat().st_size > 0
        assert TEAL in self.desktop.colours(icon[1]), "the icon's picture is not in the tray"

    def windows(self, icon):
        return {icon[0]}

    def plain_activations(self, tray, icon):
        """Left clicks and a double click."""
        self.desktop.xdotool("mousemove", "--window", icon[0], "4", "4", "click", "1", "click",
                             "--repeat", "2", "1")

    def _open_menu(self, tray, icon):
        window, geometry = icon
        before = tray.windows()
        self.desktop.xdotool("mousemove", "--window", window, str(geometry["WIDTH"] // 2),
                             str(geometry["HEIGHT"] // 2), "click", "3")
        return wait_for("the popup menu", lambda: tray.windows() - before, 10, 0.2)

    def dismiss_menu(self, tray, icon):
        menu = self._open_menu(tray, icon)
        self.desktop.xdotool("key", "Escape")
        wait_for("the menu to close", lambda: not menu & tray.windows(), 10)

    def choose(self, tray, icon, label):
        self._open_menu(tray, icon)
        downs = {"Version Info": 1, "Exit": 2}[label]
        self.desktop.xdotool("key", *(["Down"] * downs), "Return")

    def gone(self, tray, icon):
        return icon[0] not in self.desktop.visible_windows("--name", "^Zelvanor$")


class NotifierFront(LinuxFront):
    """The icon as a status notifier item, seen by the headless watcher and host."""

    def __init__(self, desktop, watcher):
        self.desktop = desktop
        self.watcher = watcher

    def icon(self, tray):
        return self.watcher.item(tray.proc.pid)

    def check_icon(self, tray, item):
        props = item.properties()
        assert (props["Title"], props["ToolTip"][2]) == ("Zelvanor", "Zelvanor")
        # A passive item is hidden, and an item that is a menu opens it on a plain click.
        assert (props["Status"], props["ItemIsMenu"]) == ("Active", False)
        images = props["IconPixmap"]
        assert [(w, h) for w, h, _ in images] == [(48, 48)]
        pixels = bytes(images[0][2])
        assert len(pixels) == 48 * 48 * 4
        assert TEAL_ARGB in {pixels[i:i + 4] for i in range(0, len(pixels), 4)}

        root, root_props, entries = item.layout()
        assert (root, root_props.get("children-display")) == (0, "submenu")
        assert [(props["label"], props["enabled"], props["visible"], children)
                for _, props, children in entries] == [("Version Info", True, True, []),
                                                       ("Exit", True, True, [])]

    def windows(self, item):
        return set()

    def plain_activations(self, tray, item):
        for method in ("Activate", "SecondaryActivate", "ContextMenu"):
            item.call(method, GLib.Variant("(ii)", (4, 4)))
        item.call("Scroll", GLib.Variant("(is)", (1, "vertical")))

    def dismiss_menu(self, tray, item):
        item.event(0, "opened")
        item.event(item.entry("Exit"), "hovered")
        item.event(0, "closed")

    def choose(self, tray, item, label):
        item.click(label)

    def gone(self, tray, item):
        return not item.alive()


def launcher(desktop, tindrel, tmp_path):
    runtime_dir = tmp_path / "xdg-runtime"
    runtime_dir.mkdir(mode=0o700)
    started = []

    def start(cwd, program=None):
        s = Supervisor(desktop, program or tindrel, cwd, runtime_dir)
        started.append(s)
        return s
    return start, started


def with_gateway(directory, quorvel):
    shutil.copy2(quorvel, directory / "Quorvel")
    return directory
