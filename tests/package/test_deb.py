"""The Debian package: lint, install with dpkg, the unit, the tray's launcher, the manual
pages and the shell completion, removal, and the maintainer scripts' life cycle.

The package is installed into this machine for the module and removed again on every
exit path. Nothing here starts the gateway: the maintainer scripts enable and start
nothing (and this machine runs no systemd), and the launcher test swaps the tray program
for a stub inside private namespaces. The life cycle of the unit (install, enable,
upgrade, remove, purge) runs in a throwaway root, where the scripts believe systemd runs
and a stand-in systemctl records what they ask of it."""

import contextlib
import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import REPO, one_package
from harness import HarnessError, wait_until
from throwaway_root import ThrowawayRoot

PACKAGE = "zelvanor"
UNIT = "quorvel.service"
EXPECTED = {
    "/usr/bin/Quorvel", "/usr/bin/Tindrel", "/usr/bin/quorvel-client", "/usr/bin/zelvanor-tray",
    "/usr/share/applications/zelvanor.desktop",
    "/usr/share/icons/hicolor/48x48/apps/zelvanor.png",
    "/usr/lib/systemd/system/quorvel.service",
    "/usr/share/doc/zelvanor/copyright", "/usr/share/doc/zelvanor/changelog.gz",
    "/usr/share/doc/zelvanor/README.md",
    "/usr/share/man/man1/Quorvel.1.gz", "/usr/share/man/man1/Tindrel.1.gz",
    "/usr/share/man/man1/quorvel-client.1.gz", "/usr/share/man/man1/zelvanor-tray.1.gz",
    "/usr/share/bash-completion/completions/quorvel-client",
}
CLIENT = "/usr/bin/quorvel-client"
COMPLETION = "/usr/share/bash-completion/completions/quorvel-client"


def run(*argv, timeout=120, **kwargs):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kwargs)


def installed_version():
    r = run("dpkg-query", "-W", "-f=${Status}", PACKAGE)
    return r.returncode == 0 and "install ok installed" in r.stdout


def dpkg(*args, timeout=120):
    """dpkg, waiting (bounded) while someone else's apt or dpkg holds the lock."""
    last = {}

    def unlocked() -> bool:
        r = last["r"] = run("dpkg", *args, timeout=timeout)
        return r.returncode == 0 or "lock" not in r.stderr

    with contextlib.suppress(HarnessError):
        wait_until("dpkg's lock", unlocked, timeout, 2)
    return last["r"]


@pytest.fixture(scope="module")
def deb():
    return one_package("zelvanor_*.deb")


@pytest.fixture(scope="module")
def installed(deb):
    if installed_version():
        pytest.skip(f"{PACKAGE} is installed already; not touching someone else's install")
    r = dpkg("-i", str(deb))
    try:
        assert r.returncode == 0, r.stdout + r.stderr
        files = run("dpkg-query", "-L", PACKAGE).stdout.split("\n")
        yield {f for f in files if f and not Path(f).is_dir()}
    finally:
        if installed_version() or run("dpkg-query", "-W", PACKAGE).returncode == 0:
            dpkg("-P", PACKAGE)


def test_lintian_reports_no_errors_or_warnings(deb):
    # With the informational tags shown: some hardening tags are only that.
    r = run("lintian", "--fail-on", "error,warning", "--display-info", "--tag-display-limit",
            "0", str(deb), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not re.search(r"^[EW]: ", r.stdout, re.M), r.stdout
    assert "hardening-" not in r.stdout, r.stdout


PROGRAMS = ("usr/bin/Quorvel", "usr/bin/Tindrel", "usr/bin/quorvel-client")


def test_programs_are_hardened_and_stripped_as_debian_does(deb, tmp_path):
    """Fortified calls, stack protector, PIE, RELRO with immediate binding (control-flow
    protection aside: Debian 12 does not build with it), and no .comment section."""
    r = run("dpkg-deb", "-x", str(deb), str(tmp_path))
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


def test_install_puts_every_part_in_place(installed):
    assert EXPECTED <= installed, sorted(EXPECTED - installed)
    for program in ("/usr/bin/Quorvel", "/usr/bin/Tindrel", "/usr/bin/quorvel-client",
                    "/usr/bin/zelvanor-tray"):
        assert os.access(program, os.X_OK), program
    # The unit points to the gateway's manual; the README is the package user's.
    unit = Path(f"/usr/lib/systemd/system/{UNIT}").read_text()
    assert "\nDocumentation=man:Quorvel(1) " in unit, unit
    readme = Path("/usr/share/doc/zelvanor/README.md").read_text()
    assert "make " not in readme and "systemctl enable --now quorvel.service" in readme
    assert "apt purge zelvanor" in readme and "/var/lib/zelvanor" in readme
    entry = Path("/usr/share/applications/zelvanor.desktop").read_text()
    assert "\nExec=zelvanor-tray\n" in entry and "\nIcon=zelvanor\n" in entry
    # Every library the programs need is there (the package's Depends are complete).
    for program in ("/usr/bin/Quorvel", "/usr/bin/Tindrel", "/usr/bin/quorvel-client"):
        r = run("ldd", program)
        assert r.returncode == 0 and "not found" not in r.stdout, r.stdout


def test_control_recommends_bash_completion(deb):
    r = run("dpkg-deb", "-f", str(deb), "Recommends", "Depends")
    assert "Recommends: bash-completion\n" in r.stdout, r.stdout
    assert "bash-completion" not in r.stdout.split("Depends:")[1], r.stdout


@pytest.fixture
def scratch():
    root = ThrowawayRoot()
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
    if root.run("dpkg-query", "-W", PACKAGE).returncode == 0:
        root.run("dpkg", "-P", PACKAGE, check=True)  # this machine's copy, in the root only
        root.systemctl_calls()  # what that purge did is not this test's
    before = leftovers(root)
    root.put(deb, "/tmp/zelvanor.deb")

    # Install: the unit is known to systemd, not enabled, not started.
    root.run("dpkg", "-i", "/tmp/zelvanor.deb", check=True)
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
    root.run("dpkg", "-i", "/tmp/zelvanor.deb", check=True)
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
    if root.run("dpkg-query", "-W", PACKAGE).returncode == 0:
        root.run("dpkg", "-P", PACKAGE, check=True)
    root.put(deb, "/tmp/zelvanor.deb")
    for enabled in (True, False):
        root.run("dpkg", "-i", "/tmp/zelvanor.deb", check=True)
        if enabled:
            root.run("systemctl", "--root=/", "enable", UNIT, check=True)
        root.run("dpkg", "-r", PACKAGE, check=True)
        root.run("dpkg", "-i", "/tmp/zelvanor.deb", check=True)
        wants, mask = links(root, WANTS, MASK)
        assert mask is None
        assert (wants is not None) == enabled
        root.run("dpkg", "-P", PACKAGE, check=True)
        assert links(root, WANTS, MASK) == [None, None]


def test_unit_verifies_and_runs_without_privileges(installed):
    unit = f"/usr/lib/systemd/system/{UNIT}"
    r = run("systemd-analyze", "verify", unit)
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr
    # The exposure score sums up user, capabilities, file system and system call
    # restrictions; 2.0 keeps the gateway at no root rights and a read-only system.
    r = run("systemd-analyze", "security", "--offline=true", "--threshold=20", "--no-pager",
            unit)
    assert r.returncode == 0, r.stdout[-3000:] + r.stderr


def test_tray_launcher_keeps_the_program_out_of_the_served_directory(installed, tmp_path):
    """The desktop entry's launcher starts the tray in a private directory of its own (the
    tray starts the gateway from its current directory); the gateway found there runs the
    installed one in the data directory, which holds only the file service's files: no
    link to the program among them (an old one is removed, uploads stay). Tindrel and
    Quorvel are replaced by stubs that report what they see."""
    stub = tmp_path / "tindrel-stub"
    stub.write_text('#!/bin/sh\npwd\n"$PWD/Quorvel"\nls -A "$ZELVANOR_DATA_DIR"\n')
    stub.chmod(0o755)
    gateway_stub = tmp_path / "quorvel-stub"
    gateway_stub.write_text("#!/bin/sh\npwd\n")
    gateway_stub.chmod(0o755)
    home = tmp_path / "home"
    data = home / ".local/share/zelvanor"
    data.mkdir(parents=True)
    (data / "Quorvel").symlink_to("/usr/bin/Quorvel")
    (data / "1").write_bytes(b"upload")
    script = (f'mount --bind "{stub}" /usr/bin/Tindrel && '
              f'mount --bind "{gateway_stub}" /usr/bin/Quorvel && exec /usr/bin/zelvanor-tray')
    env = {"PATH": "/usr/bin:/bin", "HOME": str(home)}
    r = run("unshare", "-n", "-m", "sh", "-c", script, env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n") == [str(home / ".local/share/zelvanor-launch"), str(data),
                                     "1", ""]
    assert (data / "1").read_bytes() == b"upload"

    env["XDG_DATA_HOME"] = str(tmp_path / "data")
    r = run("unshare", "-n", "-m", "sh", "-c", script, env=env, timeout=30)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:3] == [str(tmp_path / "data/zelvanor-launch"),
                                         str(tmp_path / "data/zelvanor"), ""]


def normalized(text):
    return " ".join(text.split())


def rendered_manual(page, width=80):
    """The page as man shows it, with man's and groff's complaints (--warnings)."""
    env = {"PATH": "/usr/bin:/bin", "MANWIDTH": str(width), "LC_ALL": "C.UTF-8"}
    return run("man", "--warnings", "--nh", "--nj", "-E", "ascii", "-l", page, env=env)


def test_manual_pages_render_without_warnings(installed):
    for page in ("Quorvel", "Tindrel", "quorvel-client", "zelvanor-tray"):
        r = rendered_manual(f"/usr/share/man/man1/{page}.1.gz")
        assert r.returncode == 0 and r.stderr == "", (page, r.stderr)
        assert "NAME" in r.stdout and "SEE ALSO" in r.stdout, page
    assert "zelvanor-tray" in rendered_manual("/usr/share/man/man1/zelvanor-tray.1.gz").stdout


def help_of(*args):
    r = run(CLIENT, *args, "--help")
    assert r.returncode == 0, r.stderr
    return r.stdout


def subcommands():
    listing = help_of().split("Subcommands:\n")[1].split("\n\n")[0]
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
    manual = normalized(rendered_manual("/usr/share/man/man1/quorvel-client.1.gz", 1000).stdout)
    names = subcommands()
    assert {"devices", "search", "register", "get"} <= set(names)
    top = help_of()
    for part in help_parts(top)[1:] + [normalized(top.splitlines()[-1])]:
        assert part in manual, part
    for name in names:
        assert f"quorvel-client {name}" in manual, name
        for part in help_parts(help_of(name)):
            assert part in manual, (name, part)


def gateway_help_paragraphs():
    r = run("/usr/bin/Quorvel", "--help", timeout=10)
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
    manual = normalized(rendered_manual("/usr/share/man/man1/Quorvel.1.gz", 1000).stdout)
    readme = normalized((REPO / "README.md").read_text())
    protocol = normalized((REPO / "docs/protocol.md").read_text())
    description, options, status = gateway_help_paragraphs()
    assert description in manual
    assert options in manual
    assert status in manual and status in readme
    assert status.startswith("Exit status: 0 ") and "1 when it cannot start" in status
    for text in (manual, readme, protocol):
        assert EVICTION in text
    assert "every other connection that registered" not in manual
    version = run("/usr/bin/Quorvel", "--version", timeout=10).stdout
    assert version == f"Quorvel {installed_package_version()}\n"


def installed_package_version():
    return run("dpkg-query", "-W", "-f=${Version}", PACKAGE).stdout


def complete(*words, cwd=None):
    """What the installed completion offers for the command line `words` (the last word
    is the one being completed)."""
    script = (f'source {COMPLETION}; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); '
              '_quorvel_client; printf "%s\\n" "${COMPREPLY[@]}"')
    r = run("bash", "-c", script, "bash", "quorvel-client", *words, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return sorted(w for w in r.stdout.split("\n") if w)


def test_completion_offers_what_help_describes(installed):
    names = subcommands()
    assert complete("") == sorted(names)
    assert complete("d") == ["delete", "device", "devices"]
    # Options and their values do not count as the subcommand.
    assert complete("--host", "10.0.0.1", "--timeout", "2", "se") == ["search", "send"]
    for name in names:
        text = help_of(name)
        described = {m for line in text.splitlines() if line.startswith("  -")
                     for m in re.findall(r"--[a-z-]+", line.split("  ", 2)[1])}
        assert set(complete(name, "--")) == described, name
    assert complete("search", "10.0.0.5", "--wait", "") == []


def test_completion_offers_local_files_only_for_local_names(installed, tmp_path):
    """A remote name is the gateway's: this machine's files are no answer for it."""
    (tmp_path / "notes.txt").write_text("x")
    (tmp_path / "nine.bin").write_text("x")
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
        assert complete(*words, cwd=tmp_path) == offered, words


# Last: it takes the package away from the tests above.
def test_remove_leaves_no_file_behind(installed):
    r = dpkg("-r", PACKAGE)
    assert r.returncode == 0, r.stdout + r.stderr
    assert not installed_version()
    left = sorted(f for f in installed if os.path.lexists(f))
    assert left == [], left
