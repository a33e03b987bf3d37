"""Harness for the tray supervisor's end-to-end tests (imported by conftest.py and the tests;
named apart from conftest so that it cannot be confused with another suite's conftest).

Everything runs inside a private network namespace made for the run: an X server (Xvfb), an
XEmbed tray host (trayer) where a desktop has one, a private session bus (dbus-daemon) where
it has one, the supervisor and the real gateway it starts, and xdotool. A desktop that shows
status notifier items gets a headless watcher and host on its bus (NotifierWatcher, run by
this process over the bus's socket). Every process started here carries a per-test marker in
its environment; on every way out the harness ends each marked process by PID, then deletes
the namespace and its /etc/netns folder. Namespaces and process look-ups come from the
shared package tests/harness; what is here is the desktop and its session bus.
"""

import fcntl
import os
import re
import subprocess
import sys
import uuid
from pathlib import Path

import gi
import pytest

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests"))

from harness.namespaces import Namespace, sweep_stale_namespaces  # noqa: E402  (tests/harness)
# cmdline and pid_alive are for the tests, which import them from here.
from harness.processes import (  # noqa: E402, F401
    HarnessError, cmdline, kill_all, pid_alive, pids_with_env, wait_until)

NATIVE_BUILD = REPO / "build" / "default"
MINGW_BUILD = REPO / "build" / "mingw"

WATCH_PERIOD = 10.0  # the supervisor polls its gateway this often
MARKER = "ZV_TRAY_TEST"
HOSTNAME = "zvtray"


def require(path):
    if not path.exists():
        pytest.skip(f"{path.relative_to(REPO)} is not built")
    return path


def wait_for(what, check, timeout, interval=0.1):
    """Polls check() until it returns something truthy; fails the test after timeout seconds.
    Meanwhile a watcher on a test's session bus answers its calls."""
    def pumped():
        pump()
        return check()

    try:
        return wait_until(what, pumped, timeout, interval)
    except HarnessError:
        pytest.fail(f"timed out after {timeout:.0f} s waiting for {what}")


def marked_pids(token):
    """Every process whose environment carries our marker with this token."""
    return pids_with_env(f"{MARKER}={token}")


def kill_marked(token):
    """SIGKILLs our marked processes by PID and waits (bounded) until they are gone."""
    kill_all(lambda: marked_pids(token))


NS_PREFIX = "zvtray-"


def namespace():
    """A network namespace with loopback and one veth address that the host name resolves
    to, so that the gateway finds a local address; nothing in it reaches the host's
    network. Namespaces of runs whose test process is gone are removed first."""
    sweep_stale_namespaces(NS_PREFIX)
    return Namespace(f"{NS_PREFIX}{os.getpid()}-{uuid.uuid4().hex[:8]}", [
        "link add zv0 type veth peer name zv1", "addr add 10.213.7.1/24 dev zv0",
        "link set zv0 up", "link set zv1 up",
    ], etc={"hosts": f"127.0.0.1 localhost\n10.213.7.1 {HOSTNAME}\n", "host.conf": "multi on\n"})


class Desktop:
    """Xvfb in a namespace, with trayer (tray_host) and a session bus (bus) if asked for;
    runs programs and xdotool against that display. With wayland=True the display is a
    headless Wayland compositor (weston) instead, and there is no X server at all."""

    def __init__(self, workdir, tray_host=True, bus=False, wayland=False):
        self.workdir = Path(workdir)
        self.token = uuid.uuid4().hex
        self.procs = []
        self.bus = None
        self.wayland = None
        self.ns = namespace()
        try:
            if wayland:
                self._start_wayland()
            else:
                self._start_display(tray_host)
            if bus:
                self.bus = SessionBus(self)
        except BaseException:
            self.close()
            raise

    def env(self, extra=None, token=None):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("WINE", "XDG_"))}
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("WAYLAND_DISPLAY", None)
        env[MARKER] = token or self.token
        env["NO_AT_BRIDGE"] = "1"  # no accessibility bus in the namespace
        if self.wayland is not None:
            # Programs choose their display backend themselves.
            env.pop("DISPLAY", None)
            env.pop("GDK_BACKEND", None)
            env["WAYLAND_DISPLAY"] = str(self.wayland)
        else:
            env["DISPLAY"] = getattr(self, "display", "")
            env["GDK_BACKEND"] = "x11"
        if self.bus is not None:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.address
        env.update(extra or {})
        return env

    def start(self, argv, cwd=None, env=None, stderr=None, pass_fds=()):
        proc = subprocess.Popen(self.ns.wrap(argv, HOSTNAME), cwd=cwd or self.workdir,
                                env=env or self.env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=stderr if stderr is not None else subprocess.DEVNULL,
                                pass_fds=pass_fds)
        self.procs.append(proc)
        return proc

    def run(self, argv, env=None, timeout=60, check=True):
        result = subprocess.run(self.ns.wrap(argv, HOSTNAME), cwd=self.workdir,
                                env=env or self.env(),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=timeout)
        if check and result.returncode != 0:
            raise AssertionError(f"{argv} failed ({result.returncode}): {result.stderr}")
        return result

    def _start_wayland(self):
        runtime = self.workdir / f"wayland-{uuid.uuid4().hex[:8]}"
        runtime.mkdir(mode=0o700)
        socket = runtime / "wayland-0"
        env = self.env({"XDG_RUNTIME_DIR": str(runtime)})
        self.start(["weston", "--backend=headless-backend.so", "--socket=wayland-0",
                    "--idle-time=0", "--no-config"], env=env)
        wait_for("the Wayland compositor", socket.exists, 30)
        self.wayland = socket

    def _start_display(self, tray_host):
        read_end, write_end = os.pipe()
        try:
            # -noreset: an X server resets itself when its last client leaves, and a client
            # that connects meanwhile (the next supervisor, where no tray host stays
            # connected) is refused and finds no display.
            self.xvfb = self.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                    "800x600x24", "-nolisten", "tcp", "-noreset"],
                                   pass_fds=(write_end,))
            os.close(write_end)
            write_end = -1
            fcntl.fcntl(read_end, fcntl.F_SETFL, os.O_NONBLOCK)
            text = b""

            def display_number():
                nonlocal text
                try:
                    text += os.read(read_end, 64)
                except BlockingIOError:
                    pass
                if self.xvfb.poll() is not None:
                    pytest.fail("Xvfb ended at start-up")
                return text.endswith(b"\n")

            wait_for("the X display", display_number, 30)
            self.display = ":" + text.decode().strip()
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        if not tray_host:
            return
        argv = ["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                "--height", "32", "--SetDockType", "true", "--transparent", "false"]
        self.trayer = self.start(argv)
        restarts = [0]

        # The tray host owns the system-tray selection once it has a window on screen. A
        # trayer that ended before it showed one (seen now and then on a fresh display) is
        # started again, twice at most.
        def shown():
            if self.trayer.poll() is not None and restarts[0] < 2:
                restarts[0] += 1
                self.trayer = self.start(argv)
            return self.xdotool("search", "--onlyvisible", "--class", "^trayer$")
        wait_for("the tray host", shown, 30, 0.2)

    def xdotool(self, *args, check=False):
        result = self.run(["xdotool", *args], check=check)
        return result.stdout.split() if result.returncode == 0 else []

    def geometry(self, window):
        out = self.run(["xdotool", "getwindowgeometry", "--shell", window], check=False).stdout
        values = dict(re.findall(r"(\w+)=(-?\d+)", out))
        return {k: int(v) for k, v in values.items()}

    def visible_windows(self, *criteria):
        return self.xdotool("search", "--all", "--onlyvisible", *criteria)

    def shown_window(self, classname, min_width):
        """The first visible window of that class wider than min_width, and its geometry;
        None while there is none."""
        for window in self.visible_windows("--classname", classname):
            geometry = self.geometry(window)
            if geometry.get("WIDTH", 0) > min_width:
                return window, geometry
        return None

    def press_return(self, window):
        # No window manager runs: the box gets the keyboard only once focused.
        self.xdotool("windowfocus", "--sync", window, "key", "Return")

    def screenshot(self, path, crop=None):
        argv = ["import", "-window", "root"]
        if crop:
            argv += ["-crop", "{WIDTH}x{HEIGHT}+{X}+{Y}".format(**crop)]
        self.run(argv + [str(path)])
        return path

    def colours(self, crop):
        """The distinct colours (as #RRGGBB) inside a rectangle of the screen."""
        out = self.run(["import", "-window", "root", "-crop",
                        "{WIDTH}x{HEIGHT}+{X}+{Y}".format(**crop), "-depth", "8",
                        "-format", "%c", "histogram:info:-"]).stdout
        return {m.upper() for m in re.findall(r"#[0-9A-Fa-f]{6}", out)}

    def close(self):
        if self.bus is not None:
            self.bus.close()
        kill_marked(self.token)
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
        self.ns.delete()


def pump():
    """Runs what is due in this process's GLib main context (the watcher's calls)."""
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


class SessionBus:
    """A private session bus: dbus-daemon in the desktop's namespace, listening on a socket
    in the work directory, and this process's connection to it."""

    def __init__(self, desktop):
        path = desktop.workdir / f"bus-{uuid.uuid4().hex[:8]}"
        self.address = f"unix:path={path}"
        desktop.start(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                       f"--address={self.address}"])
        wait_for("the session bus", path.exists, 15)

        def connect():
            try:
                return Gio.DBusConnection.new_for_address_sync(
                    self.address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
                    | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
            except GLib.Error:
                return None
        self.conn = wait_for("a connection to the session bus", connect, 15)
        self.conn.set_exit_on_close(False)

    def call(self, name, path, interface, method, args=None, timeout=5):
        """A method call and its reply as Python values; raises GLib.Error on an error."""
        reply = self.conn.call_sync(name, path, interface, method, args, None,
                                    Gio.DBusCallFlags.NONE, int(timeout * 1000), None)
        return reply.unpack() if reply is not None else None

    def name_has_owner(self, name):
        return self.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", GLib.Variant("(s)", (name,)))[0]

    def close(self):
        try:
            self.conn.close_sync(None)
        except GLib.Error:
            pass


WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
 <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
 <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""


class NotifierWatcher:
    """What a panel that shows status notifier items does, headless: it owns the watcher's
    name, keeps the items that register (or refuses them, with refuse=True), and as the host
    reads their properties and menus and sends the menu's events."""

    NAME = "org.kde.StatusNotifierWatcher"
    PATH = "/StatusNotifierWatcher"

    def __init__(self, bus, refuse=False):
        self.bus = bus
        self.refuse = refuse
        self.items = []  # (bus name, object path) in the order they registered
        self.refused = 0
        info = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
        self.object = bus.conn.register_object(self.PATH, info, self._call, self._get, None)
        owned = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", GLib.Variant("(su)", (self.NAME, 4)))[0]
        assert owned == 1, f"RequestName answered {owned}"

    def _call(self, conn, sender, path, interface, method, args, invocation):
        if method == "RegisterStatusNotifierItem" and self.refuse:
            self.refused += 1
            invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "not taken")
            return
        if method == "RegisterStatusNotifierItem":
            service = args.unpack()[0]
            # An item names either its bus name (then at the usual path) or only a path.
            item = ((sender, service) if service.startswith("/")
                    else (service, "/StatusNotifierItem"))
            self.items.append(item)
            conn.emit_signal(None, self.PATH, self.NAME, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (item[0] + item[1],)))
        invocation.return_value(None)

    def _get(self, conn, sender, path, interface, name):
        return {"RegisteredStatusNotifierItems": GLib.Variant("as", [n + p for n, p in self.items]),
                "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
                "ProtocolVersion": GLib.Variant("i", 0)}[name]

    def item(self, pid, timeout=15):
        """The item that process pid registered, once it has: a NotifierItem."""
        def registered():
            for name, path in self.items:
                try:
                    owner = self.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                          GLib.Variant("(s)", (name,)))[0]
                except GLib.Error:
                    continue  # gone already
                if owner == pid:
                    return NotifierItem(self.bus, name, path)
            return None
        return wait_for("the item to register", registered, timeout, 0.05)

    def close(self):
        """Goes away as a panel that ends does: the name is released, the object removed."""
        self.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                      "ReleaseName", GLib.Variant("(s)", (self.NAME,)))
        self.bus.conn.unregister_object(self.object)


class NotifierItem:
    """One registered item, seen from the host."""

    def __init__(self, bus, name, path):
        self.bus = bus
        self.name = name
        self.path = path
        self.menu_path = None

    def properties(self):
        return self.bus.call(self.name, self.path, "org.freedesktop.DBus.Properties", "GetAll",
                             GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)))[0]

    def call(self, method, args=None):
        return self.bus.call(self.name, self.path, "org.kde.StatusNotifierItem", method, args)

    def menu(self, method, args=None):
        if self.menu_path is None:
            self.menu_path = self.properties()["Menu"]
        return self.bus.call(self.name, self.menu_path, "com.canonical.dbusmenu", method, args)

    def layout(self):
        """The menu as (id, properties, children) with children in the same form."""
        def node(value):
            id_, props, children = value
            return id_, props, [node(child) for child in children]
        revision, root = self.menu("GetLayout", GLib.Variant("(iias)", (0, -1, [])))
        return node(root)

    def entry(self, label):
        return next(id_ for id_, props, _ in self.layout()[2] if props.get("label") == label)

    def event(self, id_, event):
        self.menu("Event", GLib.Variant("(isvu)", (id_, event, GLib.Variant("i", 0), 0)))

    def click(self, label):
        """What a panel sends when the entry is chosen in the menu it shows: the menu closes
        as the choice is made, and the choice may end the item."""
        id_ = self.entry(label)
        self.menu("AboutToShow", GLib.Variant("(i)", (0,)))
        self.event(0, "opened")
        self.event(0, "closed")
        self.event(id_, "clicked")

    def alive(self):
        return self.bus.name_has_owner(self.name)
