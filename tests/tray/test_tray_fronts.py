"""The supervisor's scenarios, run once per front: the Linux front with its icon as a status
notifier item (shown by a headless watcher and host on a private session bus) and as an
XEmbed icon (embedded by trayer), and the Windows front, Tindrel.exe, under Wine. Each starts
the real gateway of its build. What only one front has is in its own file."""

import os
import shutil
import tempfile

import pytest

from gtk_front import NotifierFront, XEmbedFront
from tray_harness import WATCH_PERIOD, Desktop, NotifierWatcher, pid_alive, wait_for
from wine_front import WineFront

VERSION_TEXT = "Zelvanor Version 1.0 Build 11010610"


@pytest.fixture(scope="module", params=["notifier", "xembed", "wine"])
def front(request):
    notifier = request.param == "notifier"
    with tempfile.TemporaryDirectory(prefix="zv-tray-") as workdir:
        desktop = Desktop(workdir, tray_host=not notifier, bus=notifier)
        try:
            if notifier:
                yield NotifierFront(desktop, NotifierWatcher(desktop.bus))
            elif request.param == "xembed":
                yield XEmbedFront(desktop)
            else:
                yield WineFront(desktop, desktop.workdir)
        finally:
            desktop.close()


@pytest.fixture
def session(front, tmp_path):
    """Starts supervisors (`start(cwd, program=None)`) and ends whatever they left."""
    with front.session(tmp_path) as s:
        yield s


def test_icon_menu_version_info_and_exit(front, session, scenario_dir):
    tray = session.start(front.with_gateway(scenario_dir))
    gateway = tray.gateway()
    front.check_gateway(tray, gateway, scenario_dir)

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
    wait_for("the gateway to end", lambda: not pid_alive(gateway), 10)
    wait_for("the icon to go", lambda: front.gone(tray, icon), 10)
    if front.logs_boxes:
        assert tray.boxes() == [f"[Version Info] {VERSION_TEXT}"]


def test_second_copy_says_so_and_exits_0(front, session, scenario_dir):
    first = session.start(front.with_gateway(scenario_dir))
    gateway = first.gateway()
    front.icon(first)

    second = session.start(scenario_dir)
    window, text = second.box("Zelvanor")
    assert text == "The application is existed!"
    second.dismiss(window)
    assert second.exit_status() == 0
    assert session.gateways() == [gateway]
    assert first.proc.poll() is None


def test_missing_gateway_is_reported(front, session, scenario_dir, tmp_path):
    # The gateway beside the program file does not count: only the current directory does.
    tindrel, _ = front.binaries()
    beside = tmp_path / "installed"
    beside.mkdir()
    program = beside / front.tray_name
    shutil.copy2(tindrel, program)
    front.with_gateway(beside)
    tray = session.start(scenario_dir, program)
    window, text = tray.box("Error")
    assert text == f"Can not find {front.gateway_name}\\nPlease reinstall!"
    assert session.gateways() == []
    if front.logs_boxes:  # then where it looked, and what to do
        assert tray.notes() == [
            f"looked for the gateway at {scenario_dir / front.gateway_name}, in the current "
            "directory only (not beside the tray's own program): start the tray in the "
            f"directory that holds {front.gateway_name}."]
    tray.dismiss(window)
    assert tray.exit_status() == 0


def test_gateway_killed_from_outside_is_reported_within_one_watch(front, session, scenario_dir):
    tray = session.start(front.with_gateway(scenario_dir))
    gateway = tray.gateway()
    icon = front.icon(tray)
    os.kill(gateway, 9)
    window, text = tray.box("Error", timeout=WATCH_PERIOD + 5)
    assert text == front.as_logged(f"{front.gateway_name} is terminated!\\n")
    if front.logs_boxes:
        assert tray.notes() == [f"{front.gateway_name} ended with status 137 (signal 9): "
                                "something outside Zelvanor ended it."]
    tray.dismiss(window)
    assert tray.exit_status() == 0
    wait_for("the icon to go", lambda: front.gone(tray, icon), 10)


# A box that is up runs a loop of its own; a signal (on Windows, a request to close or the
# session's end) still ends the supervisor with 0, and the gateway with it, as "Exit" does.
@pytest.mark.parametrize("box", ["Can not find", "Version Info"])
def test_an_end_from_outside_ends_it_while_a_box_is_open(front, session, scenario_dir,
                                                         tmp_path, box):
    for number, ending in enumerate(front.endings):
        if box == "Can not find":
            empty = tmp_path / f"empty-{number}"
            empty.mkdir(mode=0o755)
            tray = session.start(empty)
            tray.box("Error")
            gateway = None
        else:
            tray = session.start(front.with_gateway(scenario_dir))
            gateway = tray.gateway()
            front.choose(tray, front.icon(tray), "Version Info")
            tray.box("Version Info")
        front.end_from_outside(tray, ending)
        assert tray.exit_status() == 0, ending
        if gateway is not None:
            wait_for("the gateway to end", lambda: not pid_alive(gateway), 10)
        assert session.gateways() == [], ending
