"""The Debian packages: zelvanor (gateway, client, unit), zelvanor-tray (the tray
supervisor) and the library's libzelvanor1, libzelvanor-dev and python3-zelvanor. Lint,
what each depends on, installing them with dpkg, the unit and its preset, the tray's
launcher, the manual pages and the shell completion, removal, the maintainer scripts' life
cycle, and tools built against the installed library.

Everything that installs, upgrades, removes or purges does it in a throwaway root (an
overlay of this machine's root in a mount namespace of its own, throwaway_root.py): this
machine's package database and /etc are never touched (conftest.py checks that), and two
runs at once never meet. Nothing here starts the gateway: the maintainer scripts enable and
start nothing (a stand-in systemctl records what they ask of it), and the launcher test
swaps the tray program for a stub."""

import re
import subprocess
from pathlib import Path

import pytest

from conftest import REPO, one_package
from throwaway_root import ThrowawayRoot

PACKAGE = "zelvanor"
TRAY_PACKAGE = "zelvanor-tray"
UNIT = "quorvel.service"
PRESET = "/usr/lib/systemd/system-preset/50-zelvanor.preset"
EXPECTED = {
    PACKAGE: {
        "/usr/bin/Quorvel", "/usr/bin/quorvel-client",
        "/usr/lib/systemd/system/quorvel.service", PRESET,
        "/usr/share/doc/zelvanor/copyright", "/usr/share/doc/zelvanor/changelog.gz",
        "/usr/share/doc/zelvanor/README.md",
        "/usr/share/man/man1/Quorvel.1.gz", "/usr/share/man/man1/quorvel-client.1.gz",
        "/usr/share/bash-completion/completions/quorvel-client",
    },
    TRAY_PACKAGE: {
        "/usr/bin/Tindrel", "/usr/bin/zelvanor-tray",
        "/usr/share/applications/zelvanor.desktop",
        "/usr/share/icons/hicolor/48x48/apps/zelvanor.png",
        "/usr/share/doc/zelvanor-tray/copyright", "/usr/share/doc/zelvanor-tray/changelog.gz",
        "/usr/share/man/man1/Tindrel.1.gz", "/usr/share/man/man1/zelvanor-tray.1.gz",
    },
}
LIBRARY_PACKAGES = ("libzelvanor1", "libzelvanor-dev", "python3-zelvanor")
CLIENT = "/usr/bin/quorvel-client"
COMPLETION = "/usr/share/bash-completion/completions/quorvel-client"
# Libraries of a desktop: a host without one must not get them with the gateway.
GUI_LIBRARIES = re.compile(r"\blib(gtk|gdk|x11|xcb|wayland|cairo|pango|atk|ayatana|"
                           r"appindicator|dbusmenu)", re.I)


def run(*argv, timeout=120, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)


@pytest.fixture(scope="module")
def deb():
    return one_package("zelvanor_*.deb")


@pytest.fixture(scope="module")
def tray_deb():
    return one_package("zelvanor-tray_*.deb")


def field(deb: Path, name: str) -> str:
    return run("dpkg-deb", "-f", str(deb), name).stdout.strip()


def fresh_root(*debs: Path, runtime: bool = True) -> ThrowawayRoot:
    """A throwaway root without any copy of the packages this machine may have, and the
    packages given copied into its /tmp. runtime: with libzelvanor1 installed already, as
    apt would install it for zelvanor (quorvel-client needs it)."""
    root = ThrowawayRoot()
    for name in (TRAY_PACKAGE, PACKAGE, "python3-zelvanor", "libzelvanor-dev", "libzelvanor1"):
        if root.run("dpkg-query", "-W", name).returncode == 0:
            root.run("dpkg", "-P", name, check=True)  # in the root only
    if runtime:
        library = one_package("libzelvanor1_*.deb")
        root.put(library, f"/tmp/{library.name}")
        root.run("dpkg", "-i", f"/tmp/{library.name}", check=True)
    root.systemctl_calls()  # what those purges and that install did is no test's
    for d in debs:
        root.put(d, f"/tmp/{d.name}")
    return root


@pytest.fixture(scope="module")
def installed(deb, tray_deb):
    """A throwaway root with both packages installed; its `files` are the packages' files."""
    root = fresh_root(deb, tray_deb)
    try:
        root.run("dpkg", "-i", f"/tmp/{deb.name}", f"/tmp/{tray_deb.name}", check=True)
        root.files = {}
        for name in (PACKAGE, TRAY_PACKAGE):
            listed = root.run("dpkg-query", "-L", name, check=True).stdout.split("\n")
            kinds = root.run("sh", "-c", 'for f; do [ -d "$f" ] || echo "$f"; done', "kinds",
                             *[f for f in listed if f], check=True).stdout.split("\n")
            root.files[name] = {f for f in kinds if f}
        yield root
    finally:
        root.close()


@pytest.fixture(scope="module")
def library_debs():
    return {name: one_package(f"{name}_*.deb") for name in LIBRARY_PACKAGES}


@pytest.fixture(params=[PACKAGE, TRAY_PACKAGE, *LIBRARY_PACKAGES])
def each_deb(request):
    return one_package(f"{request.param}_*.deb")


def test_lintian_reports_no_errors_or_warnings(each_deb):
    # With the informational tags shown: some hardening tags are only that.
    r = run("lintian", "--fail-on", "error,warning", "--display-info", "--tag-display-limit",
            "0", str(each_deb), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not re.search(r"^[EW]: ", r.stdout, re.M), r.stdout
    assert "hardening-" not in r.stdout, r.stdout


PROGRAMS = ("usr/bin/Quorvel", "usr/bin/Tindrel", "usr/bin/quorvel-client")

LIB = "/usr/lib/x86_64-linux-gnu"
# Per package: section, architecture, its Depends (None: found by dpkg-shlibdeps), its
# control files besides control and md5sums, and every file it ships.
LIBRARY_LAYOUT = {
    "libzelvanor1": ("libs", "amd64", None, {"shlibs", "symbols", "triggers"}, {
        f"{LIB}/libzelvanor.so.1", f"{LIB}/libzelvanor.so.1.0.0",
        "/usr/share/doc/libzelvanor1/copyright", "/usr/share/doc/libzelvanor1/changelog.gz"}),
    "libzelvanor-dev": ("libdevel", "amd64", "libzelvanor1 (= {v})", set(), {
        "/usr/include/zelvanor.h", f"{LIB}/libzelvanor.so", f"{LIB}/pkgconfig/zelvanor.pc",
        f"{LIB}/cmake/Zelvanor/ZelvanorConfig.cmake",
        f"{LIB}/cmake/Zelvanor/ZelvanorConfigVersion.cmake",
        f"{LIB}/cmake/Zelvanor/ZelvanorTargets.cmake",
        f"{LIB}/cmake/Zelvanor/ZelvanorTargets-relwithdebinfo.cmake",
        "/usr/share/man/man3/zelvanor.3.gz",
        "/usr/share/doc/libzelvanor-dev/copyright",
        "/usr/share/doc/libzelvanor-dev/changelog.gz"}),
    "python3-zelvanor": ("python", "all", "libzelvanor1 (= {v}), python3 (>= 3.11)", set(), {
        *(f"/usr/lib/python3/dist-packages/zelvanor/{f}" for f in (
            "__init__.py", "_calls.py", "_native.py", "client.py", "device.py", "errors.py",
            "py.typed", "status.py")),
        "/usr/share/doc/python3-zelvanor/copyright",
        "/usr/share/doc/python3-zelvanor/changelog.gz"}),
}


def test_library_packages_split_as_debian_splits_a_library(library_debs, tmp_path):
    """The runtime holds the library alone and has the loader's cache rebuilt by the
    ldconfig trigger, not by scripts; the development files and the Python package need
    the runtime of their own version."""
    for name, (section, arch, depends, control, files) in LIBRARY_LAYOUT.items():
        d = library_debs[name]
        version = field(d, "Version")
        assert (field(d, "Section"), field(d, "Architecture")) == (section, arch), name
        if depends is None:
            assert re.match(r"libc6 \(>= [\d.]+\)", field(d, "Depends")), name
        else:
            assert field(d, "Depends") == depends.format(v=version), name
        listing = run("dpkg-deb", "-c", str(d)).stdout.splitlines()
        # dpkg-deb -c lists as tar -tv does: a link as "NAME -> TARGET".
        shipped = {line.split()[5].removeprefix(".") for line in listing
                   if not line.startswith("d")}
        assert shipped == files, (name, sorted(shipped ^ files))
        run("dpkg-deb", "-e", str(d), str(tmp_path / name))
        members = {p.name for p in (tmp_path / name).iterdir()} - {"control", "md5sums"}
        assert members == control, (name, members)
    trigger = (tmp_path / "libzelvanor1/triggers").read_text()
    assert trigger == "activate-noawait ldconfig\n"
    shlibs = (tmp_path / "libzelvanor1/shlibs").read_text()
    assert shlibs.startswith("libzelvanor 1 libzelvanor1 (>= "), shlibs


def test_symbols_file_lists_exactly_what_the_library_exports(library_debs, tmp_path):
    """dpkg-gensymbols in its strictest mode: an exported call missing from the symbols
    file, or one listed that the library no longer has, fails."""
    d = library_debs["libzelvanor1"]
    run("dpkg-deb", "-x", str(d), str(tmp_path / "pkg"))
    run("dpkg-deb", "-e", str(d), str(tmp_path / "control"))
    symbols = (tmp_path / "control/symbols").read_text()
    assert symbols.splitlines()[0] == "libzelvanor.so.1 libzelvanor1 #MINVER#"
    assert " zv_version@ZELVANOR_1 " in symbols
    r = run("dpkg-gensymbols", f"-v{field(d, 'Version')}", "-plibzelvanor1",
            f"-P{tmp_path / 'pkg'}", f"-I{tmp_path / 'control/symbols'}", "-c4",
            "-O/dev/null", cwd=tmp_path)
    assert r.returncode == 0, r.stdout + r.stderr


TOOL = r"""
#include <stdio.h>
#include <zelvanor.h>
int main(void) { printf("%s\n", zv_version()); return 0; }
"""
TOOL_CMAKE = """cmake_minimum_required(VERSION 3.25)
project(tool C)
find_package(Zelvanor 1 REQUIRED)
add_executable(tool tool.c)
target_link_libraries(tool PRIVATE Zelvanor::zelvanor)
"""


def test_tools_build_and_run_against_the_installed_library(library_debs):
    """In a root where only the packages brought the library: the loader's cache knows it
    (the trigger ran), a C tool builds with pkg-config and with find_package(Zelvanor)
    and runs, the Python package loads it; removal takes it from the cache again."""
    root = fresh_root(*library_debs.values(), runtime=False)
    try:
        root.run("dpkg", "-i", *(f"/tmp/{d.name}" for d in library_debs.values()), check=True)
        version = root.run("dpkg-query", "-W", "-f=${Version}", "libzelvanor1").stdout
        assert "libzelvanor.so.1 " in root.run("ldconfig", "-p", check=True).stdout
        root.run("sh", "-c", 'mkdir -p /tmp/tool && cat > /tmp/tool/tool.c', input=TOOL,
                 check=True)
        root.run("sh", "-c", 'cat > /tmp/tool/CMakeLists.txt', input=TOOL_CMAKE, check=True)
        root.run("sh", "-c", "cc -std=c99 -Wall -Werror -o /tmp/tool/by-pkg-config "
                 "/tmp/tool/tool.c $(pkg-config --cflags --libs zelvanor)", check=True)
        root.run("cmake", "-S", "/tmp/tool", "-B", "/tmp/tool/build", "-G", "Ninja",
                 check=True)
        root.run("cmake", "--build", "/tmp/tool/build", check=True)
        for tool in ("/tmp/tool/by-pkg-config", "/tmp/tool/build/tool"):
            r = root.run(tool)
            assert (r.returncode, r.stdout) == (0, f"{version}\n"), (tool, r.stderr)
            loaded = root.run("ldd", tool, check=True).stdout
            assert re.search(r"libzelvanor\.so\.1 => (/usr)?/lib/x86_64-linux-gnu/", loaded)
        r = root.run("python3", "-c", "import zelvanor; print(zelvanor.version())", cwd="/")
        assert (r.returncode, r.stdout) == (0, f"{version}\n"), r.stderr

        root.run("dpkg", "-r", *reversed(LIBRARY_PACKAGES), check=True)
        assert "libzelvanor" not in root.run("ldconfig", "-p", check=True).stdout
    finally:
        root.close()


def test_programs_are_hardened_and_stripped_as_debian_does(deb, tray_deb, tmp_path):
    """Fortified calls, stack protector, PIE, RELRO with immediate binding (control-flow
    protection aside: Debian 12 does not build with it), and no .comment section."""
    for d in (deb, tray_deb):
        r = run("dpkg-deb", "-x", str(d), str(tmp_path))
        assert r.returncode == 0, r.stderr
    if not Path("/usr/bin/hardening-check").exists():
        pytest.fail("hardening-check is missing (scripts/install-deps package installs "
                    "devscripts)", pytrace=False)
    programs = [str(tmp_path / p) for p in PROGRAMS]
    r = run("hardening-check", "--nocfprotection", *programs)
    assert r.returncode == 0, r.stdout + r.stderr
    for program in programs:
        sections = run("readelf", "-W", "-S", program).stdout
        assert ".text" in sections, program
        assert " .comment " not in sections and " .note " not in sections, (program, sections)
        assert ".gnu_debuglink" not in sections and ".debug_info" not in sections, program


def test_gateway_package_needs_no_desktop_and_the_tray_needs_the_same_gateway(deb, tray_deb):
    """zelvanor stands on no GUI library (a headless host installs it without a desktop);
    zelvanor-tray depends on the zelvanor of its own version, and on the GUI libraries
    Tindrel needs. The completion is only recommended."""
    depends = field(deb, "Depends")
    assert depends and not GUI_LIBRARIES.search(depends), depends
    assert field(deb, "Recommends") == "bash-completion"
    assert "bash-completion" not in depends
    version = field(deb, "Version")
    # The client's conversation with the gateway is the library's, of the same build.
    assert f"libzelvanor1 (= {version})" in [d.strip() for d in depends.split(",")], depends
    tray_depends = [d.strip() for d in field(tray_deb, "Depends").split(",")]
    assert f"zelvanor (= {version})" in tray_depends, tray_depends
    assert any(GUI_LIBRARIES.search(d) for d in tray_depends), tray_depends
    assert field(tray_deb, "Version") == version


def test_gateway_package_installs_alone(deb):
    """A host without the tray: zelvanor installs with the library alone (its one
    dependency of this project's), its programs find every library, and its files hold
    nothing of the tray's."""
    root = fresh_root(deb)
    try:
        root.run("dpkg", "-i", f"/tmp/{deb.name}", check=True)
        listed = set(root.run("dpkg-query", "-L", PACKAGE, check=True).stdout.split())
        assert EXPECTED[PACKAGE] <= listed, sorted(EXPECTED[PACKAGE] - listed)
        assert not EXPECTED[TRAY_PACKAGE] & listed
        for program in ("/usr/bin/Quorvel", CLIENT):
            r = root.run("ldd", program)
            assert r.returncode == 0 and "not found" not in r.stdout, r.stdout
    finally:
        root.close()


def test_install_puts_every_part_in_place(installed):
    root = installed
    for name, expected in EXPECTED.items():
        assert expected <= root.files[name], (name, sorted(expected - root.files[name]))
    for program in ("/usr/bin/Quorvel", "/usr/bin/Tindrel", CLIENT, "/usr/bin/zelvanor-tray"):
        assert root.run("test", "-x", program).returncode == 0, program
    # The unit points to the gateway's manual; the README is the package user's.
    unit = root.read(f"/usr/lib/systemd/system/{UNIT}")
    assert "\nDocumentation=man:Quorvel(1) " in unit, unit
    readme = root.read("/usr/share/doc/zelvanor/README.md")
    assert "make " not in readme and "systemctl enable --now quorvel.service" in readme
    assert "apt purge zelvanor" in readme and "/var/lib/zelvanor" in readme
    assert "apt install zelvanor-tray" in readme
    entry = root.read("/usr/share/applications/zelvanor.desktop")
    assert "\nExec=zelvanor-tray\n" in entry and "\nIcon=zelvanor\n" in entry
    # Every library the programs need is there (the packages' Depends are complete).
    for program in ("/usr/bin/Quorvel", "/usr/bin/Tindrel", CLIENT):
        r = root.run("ldd", program)
        assert r.returncode == 0 and "not found" not in r.stdout, r.stdout


@pytest.fixture
def scratch(deb):
    root = fresh_root(deb)
    yield root
    root.close()


WANTS = "/etc/systemd/system/multi-user.target.wants/quorvel.service"
MASK = "/etc/systemd/system/quorvel.service"
STATE = "/var/lib/systemd/deb-systemd-helper-enabled/quorvel.service.dsh-also"


def links(root, *paths):
    """What each path is in the root: the link's target, 'file', or None."""
    script = 'for p; do if [ -L "$p" ]; then readlink "$p"; elif [ -e "$p" ]; then ' \
             'echo file; else echo none; fi; done'
    out = root.run("sh", "-c", script, "links", *paths, check=True).stdout.split()
    return [None if o == "none" else o for o in out]


def leftovers(root):
    """Names under /etc/systemd and /var/lib/systemd that mention the unit, and dangling
    links under /etc/systemd."""
    script = ('find /etc/systemd /var/lib/systemd -name "*quorvel*"; '
              'find /etc/systemd -xtype l')
    return sorted(set(root.run("sh", "-c", script, check=True).stdout.split()))


def test_maintainer_scripts_install_enable_upgrade_remove_purge(deb, scratch):
    root = scratch
    before = leftovers(root)
    package = f"/tmp/{deb.name}"

    # Install: the unit is known to systemd, not enabled, not started.
    root.run("dpkg", "-i", package, check=True)
    assert root.systemctl_calls() == ["--system daemon-reload"]
    assert links(root, WANTS, f"/usr/lib/systemd/system/{UNIT}") == [None, "file"]
    # The links enabling would make are on record, so that purge finds them.
    assert root.run("cat", STATE, check=True).stdout.split() == [WANTS]
    r = root.run("systemd-analyze", "verify", f"/usr/lib/systemd/system/{UNIT}")
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr

    # The administrator enables it (systemctl enable --now, without a running systemd).
    root.run("systemctl", "--root=/", "enable", UNIT, check=True)
    root.systemctl_calls()
    assert links(root, WANTS) == [f"/lib/systemd/system/{UNIT}"] or \
        links(root, WANTS) == [f"/usr/lib/systemd/system/{UNIT}"]

    # Upgrade: the choice stays, a running gateway is restarted on the new program.
    root.run("dpkg", "-i", package, check=True)
    assert root.systemctl_calls() == ["--system daemon-reload", f"try-restart {UNIT}"]
    assert links(root, WANTS)[0] is not None

    # The service has stored files: /var/lib/zelvanor links to systemd's private place of
    # a dynamic user's state.
    root.run("sh", "-c", "mkdir -p /var/lib/private/zelvanor && echo upload > "
             "/var/lib/private/zelvanor/1 && ln -s private/zelvanor /var/lib/zelvanor",
             check=True)

    # Remove: stopped first, then forgotten; masked while its links stay with the
    # configuration, as Debian keeps configuration until purge. The files stay.
    root.run("dpkg", "-r", PACKAGE, check=True)
    assert root.run("cat", "/var/lib/zelvanor/1", check=True).stdout == "upload\n"
    calls = root.systemctl_calls()
    assert calls[0] == f"stop {UNIT}" and "--system daemon-reload" in calls[1:], calls
    assert links(root, "/usr/bin/Quorvel", f"/usr/lib/systemd/system/{UNIT}", MASK) == \
        [None, None, "/dev/null"]

    # Purge: no link, mask or record of the unit is left, and no dangling link; the
    # service's files are deleted, and it says so.
    r = root.run("dpkg", "-P", PACKAGE, check=True)
    assert "zelvanor: deleting /var/lib/zelvanor, the service's files included" in r.stdout
    assert leftovers(root) == before
    assert links(root, "/var/lib/zelvanor", "/var/lib/private/zelvanor") == [None, None]


def test_reinstall_after_remove_keeps_the_administrators_choice(deb, scratch):
    """Removed but not purged, then installed again: enabled stays enabled (the mask
    goes), and a unit never enabled stays off."""
    root = scratch
    package = f"/tmp/{deb.name}"
    for enabled in (True, False):
        root.run("dpkg", "-i", package, check=True)
        if enabled:
            root.run("systemctl", "--root=/", "enable", UNIT, check=True)
        root.run("dpkg", "-r", PACKAGE, check=True)
        root.run("dpkg", "-i", package, check=True)
        wants, mask = links(root, WANTS, MASK)
        assert mask is None
        assert (wants is not None) == enabled
        root.run("dpkg", "-P", PACKAGE, check=True)
        assert links(root, WANTS, MASK) == [None, None]


def test_preset_keeps_the_gateway_off(deb, scratch):
    """`systemctl preset` (what an image build or `preset-all` runs) leaves the unit
    disabled, whatever the host's other presets say (here: enable everything); an
    administrator's own enable still wins."""
    root = scratch
    root.run("dpkg", "-i", f"/tmp/{deb.name}", check=True)
    assert root.read(PRESET).splitlines()[-1] == f"disable {UNIT}"
    root.run("sh", "-c", "echo 'enable *' > /usr/lib/systemd/system-preset/99-test.preset",
             check=True)
    r = root.run("/usr/bin/systemctl", "--root=/", "preset", UNIT)
    assert r.returncode == 0, r.stderr
    assert links(root, WANTS) == [None]
    root.run("/usr/bin/systemctl", "--root=/", "enable", UNIT, check=True)
    assert links(root, WANTS)[0] is not None


def test_unit_verifies_and_runs_without_privileges(installed):
    unit = f"/usr/lib/systemd/system/{UNIT}"
    r = installed.run("systemd-analyze", "verify", unit)
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr
    # The exposure score sums up user, capabilities, file system and system call
    # restrictions; 2.0 keeps the gateway at no root rights and a read-only system.
    r = installed.run("systemd-analyze", "security", "--offline=true", "--threshold=20",
                      "--no-pager", unit)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr


def test_tray_launcher_keeps_the_program_out_of_the_served_directory(installed):
    """The desktop entry's launcher starts the tray in a private directory of its own (the
    tray starts the gateway from its current directory); the gateway found there runs the
    installed one in the data directory, which holds only the file service's files: no
    link to the program among them (an old one is removed, uploads stay). Tindrel and
    Quorvel are replaced by stubs that report what they see."""
    root = installed
    root.run("sh", "-c", r"""set -e
        rm -rf /tmp/launch && mkdir -p /tmp/launch/home/.local/share/zelvanor
        printf '#!/bin/sh\npwd\n"$PWD/Quorvel"\nls -A "$ZELVANOR_DATA_DIR"\n' \
            > /tmp/launch/tindrel-stub
        printf '#!/bin/sh\npwd\n' > /tmp/launch/quorvel-stub
        chmod 755 /tmp/launch/tindrel-stub /tmp/launch/quorvel-stub
        ln -s /usr/bin/Quorvel /tmp/launch/home/.local/share/zelvanor/Quorvel
        printf upload > /tmp/launch/home/.local/share/zelvanor/1""", check=True)
    home = "/tmp/launch/home"
    data = f"{home}/.local/share/zelvanor"
    script = ('mount --bind /tmp/launch/tindrel-stub /usr/bin/Tindrel && '
              'mount --bind /tmp/launch/quorvel-stub /usr/bin/Quorvel && '
              'exec /usr/bin/zelvanor-tray')
    env = {"PATH": "/usr/bin:/bin", "HOME": home}
    r = root.run("unshare", "-n", "-m", "sh", "-c", script, env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n") == [f"{home}/.local/share/zelvanor-launch", data, "1", ""]
    assert root.read(f"{data}/1") == "upload"

    env["XDG_DATA_HOME"] = "/tmp/launch/data"
    r = root.run("unshare", "-n", "-m", "sh", "-c", script, env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == ["/tmp/launch/data/zelvanor-launch",
                                         "/tmp/launch/data/zelvanor", ""]


def normalized(text):
    return " ".join(text.split())


def rendered_manual(root, page, width=80):
    """The page as man shows it, with man's and groff's complaints (--warnings)."""
    env = {"PATH": "/usr/bin:/bin", "MANWIDTH": str(width), "LC_ALL": "C.UTF-8"}
    return root.run("man", "--warnings", "--nh", "--nj", "-E", "ascii", "-l", page, env=env)


def test_manual_pages_render_without_warnings(installed):
    for page in ("Quorvel", "Tindrel", "quorvel-client", "zelvanor-tray"):
        r = rendered_manual(installed, f"/usr/share/man/man1/{page}.1.gz")
        assert r.returncode == 0 and r.stderr == "", (page, r.stderr)
        assert "NAME" in r.stdout and "SEE ALSO" in r.stdout, page
    assert "zelvanor-tray" in rendered_manual(installed,
                                              "/usr/share/man/man1/zelvanor-tray.1.gz").stdout


def help_of(root, *args):
    r = root.run(CLIENT, *args, "--help")
    assert r.returncode == 0, r.stderr
    return r.stdout


def subcommands(root):
    listing = help_of(root).split("Subcommands:\n")[1].split("\n\n")[0]
    return [line.split()[0] for line in listing.splitlines()]


def help_parts(text):
    """The description paragraph after the Usage line and each option with its text."""
    lines = text.splitlines()
    end = next(i for i, line in enumerate(lines) if i > 0 and not line.strip())
    parts = [normalized("\n".join(lines[1:end]))] if end > 1 else []
    options = []
    for line in lines[end:]:
        if line.startswith("  -"):
            options.append(line)
        elif line.startswith("    ") and options:
            options[-1] += " " + line
    return parts + [normalized(o) for o in options]


def test_client_help_and_manual_say_the_same(installed):
    root = installed
    manual = normalized(rendered_manual(root, "/usr/share/man/man1/quorvel-client.1.gz",
                                        1000).stdout)
    names = subcommands(root)
    assert {"devices", "search", "register", "get"} <= set(names)
    top = help_of(root)
    for part in help_parts(top)[1:] + [normalized(top.splitlines()[-1])]:
        assert part in manual, part
    for name in names:
        assert f"quorvel-client {name}" in manual, name
        for part in help_parts(help_of(root, name)):
            assert part in manual, (name, part)


def gateway_help_paragraphs(root):
    r = root.run("/usr/bin/Quorvel", "--help", timeout=10)
    assert r.returncode == 0 and r.stderr == "", r.stderr
    usage, _, rest = r.stdout.partition("\n")
    assert usage == "Usage: Quorvel [--help | --version]"
    return [normalized(p) for p in rest.split("\n\n")]


# Facts each document states word for word; the program's own help is the source of the
# gateway's. The README is read as text, its line breaks aside.
EVICTION = ("ends every connection that recorded the same hardware address, the registering "
            "one included when it repeats its own address")


def test_gateway_manual_and_readme_say_what_the_program_says(installed):
    """Quorvel(1) holds every paragraph of `Quorvel --help`; the README its exit
    statuses; all three documents the eviction rule as the gateway applies it."""
    root = installed
    manual = normalized(rendered_manual(root, "/usr/share/man/man1/Quorvel.1.gz", 1000).stdout)
    readme = normalized((REPO / "README.md").read_text())
    protocol = normalized((REPO / "docs/protocol.md").read_text())
    description, options, status = gateway_help_paragraphs(root)
    assert description in manual
    assert options in manual
    assert status in manual and status in readme
    assert status.startswith("Exit status: 0 ") and "1 when it cannot start" in status
    for text in (manual, readme, protocol):
        assert EVICTION in text
    assert "every other connection that registered" not in manual
    version = root.run("/usr/bin/Quorvel", "--version", timeout=10).stdout
    package_version = root.run("dpkg-query", "-W", "-f=${Version}", PACKAGE).stdout
    assert version == f"Quorvel {package_version}\n"


def complete(root, *words, cwd=None):
    """What the installed completion offers for the command line `words` (the last word
    is the one being completed)."""
    script = (f'source {COMPLETION}; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
              '_quorvel_client; printf "%s\\n" "${COMPREPLY[@]}"')
    r = root.run("bash", "-c", script, "bash", "quorvel-client", *words, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return sorted(w for w in r.stdout.split("\n") if w)


def test_completion_offers_what_help_describes(installed):
    root = installed
    names = subcommands(root)
    assert complete(root, "") == sorted(names)
    assert complete(root, "d") == ["delete", "device", "devices"]
    # Options and their values do not count as the subcommand.
    assert complete(root, "--host", "10.0.0.1", "--timeout", "2", "se") == ["search", "send"]
    for name in names:
        text = help_of(root, name)
        described = {m for line in text.splitlines() if line.startswith("  -")
                     for m in re.findall(r"--[a-z-]+", line.split("  ", 2)[1])}
        assert set(complete(root, name, "--")) == described, name
    assert complete(root, "search", "10.0.0.5", "--wait", "") == []


def test_completion_offers_local_files_only_for_local_names(installed):
    """A remote name is the gateway's: this machine's files are no answer for it."""
    root = installed
    root.run("sh", "-c", "rm -rf /tmp/files && mkdir /tmp/files && "
             "echo x > /tmp/files/notes.txt && echo x > /tmp/files/nine.bin", check=True)
    cases = [
        (["get", ""], []),                                     # REMOTE
        (["get", "1", "n"], ["nine.bin", "notes.txt"]),        # LOCAL
        (["--host", "10.0.0.1", "get", "--window", "2", "1", "no"], ["notes.txt"]),
        (["get", "-q", "--window", "2", ""], []),              # still REMOTE
        (["put", "no"], ["notes.txt"]),                        # LOCAL
        (["put", "notes.txt", ""], []),                        # nothing more to name
        (["delete", ""], []),                                  # NAME on the gateway
    ]
    for words, offered in cases:
        assert complete(root, *words, cwd="/tmp/files") == offered, words


# Last: it takes the packages away from the tests above.
def test_remove_leaves_no_file_behind(installed):
    """The gateway cannot go while the tray needs it; the tray first, then the gateway,
    and nothing of either is left."""
    root = installed
    r = root.run("dpkg", "-r", PACKAGE)
    assert r.returncode != 0 and "zelvanor-tray depends on zelvanor" in r.stderr, r.stderr
    root.run("dpkg", "-r", TRAY_PACKAGE, check=True)
    root.run("dpkg", "-r", PACKAGE, check=True)
    for name in (PACKAGE, TRAY_PACKAGE):
        status = root.run("dpkg-query", "-W", "-f=${Status}", name).stdout
        assert "installed" not in status.split(), (name, status)
    files = sorted(root.files[PACKAGE] | root.files[TRAY_PACKAGE])
    left = root.run("sh", "-c", 'for f; do [ -e "$f" ] || [ -L "$f" ] && echo "$f"; done; '
                    "true", "left", *files, check=True).stdout.split()
    assert left == [], left
