"""The Linux front of Tindrel under Xvfb, starting the real gateway. Its icon takes one of
three forms: a status notifier item (shown here by a headless watcher and host on a private
session bus), an XEmbed icon (embedded by trayer), or, where neither can be shown, a notice
window. The scenarios of the icon and its menu run for the first two; the choice between
the three has scenarios of its own."""

import os
import shutil
import signal
import subprocess
import tempfile
import uuid

import pytest

from tray_harness import (NATIVE_BUILD, WATCH_PERIOD, Desktop, GLib, NotifierWatcher,
                          kill_marked, pid_alive, require, wait_for)

TINDREL = NATIVE_BUILD / "tray" / "Tindrel"
QUORVEL = NATIVE_BUILD / "app" / "Quorvel"
TEAL = "#17607D"  # the icon's background colour
TEAL_ARGB = bytes([0xFF, 0x17, 0x60, 0x7D])
VERSION_TEXT = "Zelvanor Version 1.0 Build 11010610"
NO_TRAY_TEXT = ("No system tray is available, so Zelvanor cannot show its icon here.\\n"
                "The gateway runs as long as this window stays open. Closing it ends the "
                "gateway and Zelvanor; so does ending Tindrel with a signal (Ctrl-C or SIGTERM).")
TRAY_HOST_WAIT = 5  # seconds the XEmbed icon waits for a tray before the notice comes


@pytest.fixture(scope="module")
def binaries():
    return require(TINDREL), require(QUORVEL)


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
        lines = self.log.read_text(errors="replace").splitlines()
        return [line.removeprefix("Tindrel: ") for line in lines if line.startswith("Tindrel: [")]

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


class XEmbedFront:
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


class NotifierFront:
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


@pytest.fixture(scope="module", params=["notifier", "xembed"])
def front(request):
    notifier = request.param == "notifier"
    with tempfile.TemporaryDirectory(prefix="zv-tray-") as workdir:
        desktop = Desktop(workdir, tray_host=not notifier, bus=notifier)
        try:
            yield (NotifierFront(desktop, NotifierWatcher(desktop.bus)) if notifier
                   else XEmbedFront(desktop))
        finally:
            desktop.close()


def launcher(desktop, tindrel, tmp_path):
    runtime_dir = tmp_path / "xdg-runtime"
    runtime_dir.mkdir(mode=0o700)
    started = []

    def start(cwd, program=None):
        s = Supervisor(desktop, program or tindrel, cwd, runtime_dir)
        started.append(s)
        return s
    return start, started


@pytest.fixture
def launch(front, binaries, tmp_path):
    start, started = launcher(front.desktop, binaries[0], tmp_path)
    yield start
    for s in started:
        s.end()


def with_gateway(directory, quorvel):
    shutil.copy2(quorvel, directory / "Quorvel")
    return directory


def test_icon_menu_version_info_and_exit(front, launch, binaries, scenario_dir):
    tray = launch(with_gateway(scenario_dir, binaries[1]))
    gateway = tray.gateway()
    assert os.readlink(f"/proc/{gateway}/cwd") == str(scenario_dir)
    descriptors = {fd: os.readlink(f"/proc/{gateway}/fd/{fd}")
                   for fd in os.listdir(f"/proc/{gateway}/fd")}
    assert [descriptors.get(fd) for fd in "012"] == ["/dev/null"] * 3
    assert str(tray.lock) not in descriptors.values()

    icon = front.icon(tray)
    front.check_icon(tray, icon)

    # Plain activations and a dismissed menu open nothing. The version box that follows is
    # the proof: events are handled in order, so whatever they had opened would be up first.
    front.plain_activations(tray, icon)
    front.dismiss_menu(tray, icon)
    front.choose(tray, icon, "Version Info")
    window, text = tray.box("Version Info")
    assert text == VERSION_TEXT
    assert tray.windows() == front.windows(icon) | {window}
    tray.dismiss(window)
    assert pid_alive(gateway) and tray.proc.poll() is None

    # Had they shown a box, "Exit" would now find it up and do nothing.
    front.plain_activations(tray, icon)
    front.choose(tray, icon, "Exit")
    assert tray.exit_status() == 0
    assert not pid_alive(gateway)
    assert front.gone(tray, icon)
    assert tray.boxes() == [f"[Version Info] {VERSION_TEXT}"]


def test_second_copy_says_so_and_exits_0(front, launch, binaries, scenario_dir):
    first = launch(with_gateway(scenario_dir, binaries[1]))
    gateway = first.gateway()
    front.icon(first)

    second = launch(scenario_dir)
    window, text = second.box("Zelvanor")
    assert text == "The application is existed!"
    assert children(second.proc.pid) == []
    second.dismiss(window)
    assert second.exit_status() == 0
    assert children(first.proc.pid) == [gateway]


def test_missing_gateway_is_reported(launch, binaries, scenario_dir, tmp_path):
    # The gateway beside the program file does not count: only the current directory does.
    beside = tmp_path / "installed"
    beside.mkdir()
    shutil.copy2(binaries[0], beside / "Tindrel")
    with_gateway(beside, binaries[1])
    tray = launch(scenario_dir, beside / "Tindrel")
    window, text = tray.box("Error")
    assert text == "Can not find Quorvel\\nPlease reinstall!"
    assert children(tray.proc.pid) == []
    tray.dismiss(window)
    assert tray.exit_status() == 0


def test_gateway_killed_from_outside_is_reported_within_one_watch(front, launch, binaries,
                                                                  scenario_dir):
    tray = launch(with_gateway(scenario_dir, binaries[1]))
    gateway = tray.gateway()
    icon = front.icon(tray)
    os.kill(gateway, 9)
    window, text = tray.box("Error", timeout=WATCH_PERIOD + 5)
    assert text == "Quorvel is terminated!\\n"
    tray.dismiss(window)
    assert tray.exit_status() == 0
    assert front.gone(tray, icon)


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
        assert text == "Quorvel is terminated!\\n"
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
