"""The Windows packages: the per-user installer, run silently under Wine in a throwaway
prefix, and the plain zip.

Wine runs only inside a fresh `unshare -n`: nothing it starts can reach a network."""

import re
import struct
import subprocess
import zipfile

import pytest

from conftest import DIST, REPO, one_package

from harness import wine

TEMPLATE = REPO / "build/mingw/wine-prefix"
PROGRAMS = {"Quorvel.exe", "Tindrel.exe"}
# What a tool maker takes from the zip, under its folder. The installer is for the people
# who run the gateway: it carries only the DLL, which quorvel-client.exe loads.
LIBRARY_FILES = {"zelvanor.dll", "lib/libzelvanor.dll.a", "include/zelvanor.h"}
BUILD_FILES = LIBRARY_FILES - {"zelvanor.dll"}


def run_wine(prefix, *argv, timeout=120):
    """Run one Windows program to its end, then wait for the whole Wine session (an
    uninstaller finishes in a copy of itself that outlives the first process)."""
    script = 'wine "$@"; status=$?; wineserver -w; exit $status'
    try:
        return subprocess.run(["unshare", "-n", "sh", "-c", script, "wine-run", *argv],
                              env=wine.wine_env(prefix), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        wine.end_session(prefix, None)
        raise


def read_shortcut(data: bytes) -> dict:
    """Target path and string fields (name, working_dir, arguments, ...) of a .lnk file."""
    assert data[:4] == b"L\0\0\0", "not a shell link"
    flags = struct.unpack_from("<I", data, 20)[0]
    pos = 76
    if flags & 0x01:  # item ID list: skipped, the link info holds the path
        pos += 2 + struct.unpack_from("<H", data, pos)[0]
    out = {"target": None}
    if flags & 0x02:
        size, _hdr, _flags, _vol, base = struct.unpack_from("<5I", data, pos)
        end = data.index(b"\0", pos + base)
        out["target"] = data[pos + base:end].decode("latin-1")
        pos += size
    wide = 2 if flags & 0x80 else 1
    for bit, name in ((0x04, "name"), (0x08, "relative_path"), (0x10, "working_dir"),
                      (0x20, "arguments"), (0x40, "icon")):
        if flags & bit:
            count = struct.unpack_from("<H", data, pos)[0]
            raw = data[pos + 2:pos + 2 + count * wide]
            out[name] = raw.decode("utf-16-le" if wide == 2 else "latin-1").rstrip("\0")
            pos += 2 + count * wide
    return out


def registry_key(reg_file, key: str) -> dict | None:
    """Values of one key in a Wine registry file (user.reg), or None if absent."""
    header = "[" + key.replace("\\", "\\\\") + "]"
    values, inside = {}, False
    for line in reg_file.read_text(encoding="utf-8", errors="replace").splitlines():
        if line.startswith("["):
            if inside:
                break
            inside = line.split("]")[0] + "]" == header
        elif inside and line.startswith('"') and "=" in line:
            name, _, value = line.partition("=")
            if value.startswith('"') and value.endswith('"'):
                value = re.sub(r"\\(.)", r"\1", value[1:-1])
            values[name.strip('"')] = value
    return values if inside or values else None


def zip_files(archive) -> dict:
    """Path under the zip's folder -> bytes, for every file in the zip."""
    with zipfile.ZipFile(archive) as z:
        return {name.split("/", 1)[1]: z.read(name) for name in z.namelist()
                if not name.endswith("/")}


def zip_programs(archive) -> dict:
    """File name -> bytes of every file at the top of the zip's folder, where the programs
    are."""
    return {name: data for name, data in zip_files(archive).items() if "/" not in name}


def same_build(data: bytes) -> bytes:
    """The bytes with the PE time stamp and checksum zeroed: each strip of the same
    program writes its own."""
    if not data.startswith(b"MZ"):
        return data
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    out = bytearray(data)
    out[pe + 8:pe + 12] = bytes(4)
    out[pe + 88:pe + 92] = bytes(4)
    return bytes(out)


@pytest.fixture
def prefix():
    wine.ensure_prefix(TEMPLATE)
    p = wine.session_prefix(TEMPLATE)
    yield p
    wine.end_session(p, None)
    wine.remove_prefix(p)


def test_zip_holds_the_64_bit_programs_in_one_folder():
    archive = one_package("Zelvanor-*-win64.zip")
    with zipfile.ZipFile(archive) as z:
        names = [n for n in z.namelist() if not n.endswith("/")]
    top = {n.split("/", 1)[0] for n in names}
    assert top == {archive.name.removesuffix(".zip")}, names
    files = zip_files(archive)
    assert PROGRAMS | LIBRARY_FILES <= set(files), sorted(files)
    for name, data in files.items():
        if name.endswith((".exe", ".dll")):
            pe = struct.unpack_from("<I", data, 0x3C)[0]
            assert data[pe:pe + 6] == b"PE\0\0\x64\x86", f"{name} is not an x86-64 program"
    # The import library is the DLL's, and the header the one its calls are declared in.
    assert b"zelvanor.dll" in files["lib/libzelvanor.dll.a"]
    assert b"zv_version" in files["include/zelvanor.h"]


def test_installer_installs_per_user_and_uninstalls_cleanly(prefix):
    setup = one_package("Zelvanor-*-setup.exe")
    # Per-user: the installer asks for no elevation.
    assert b'level="asInvoker"' in setup.read_bytes()

    r = run_wine(prefix, str(setup), "/S")
    assert r.returncode == 0, r.stderr[-2000:]

    users = [u for u in (prefix / "drive_c/users").iterdir() if u.name != "Public"]
    assert len(users) == 1, users
    user = users[0]
    home = f"C:\\users\\{user.name}"
    install_dir = user / "AppData/Local/Programs/Zelvanor"
    win_install_dir = home + "\\AppData\\Local\\Programs\\Zelvanor"

    installed = {p.name: p.read_bytes() for p in install_dir.iterdir()}
    assert PROGRAMS | {"Uninstall.exe"} <= set(installed), sorted(installed)
    archives = sorted(DIST.glob("Zelvanor-*-win64.zip"))
    if len(archives) == 1:  # both packages carry the same build
        zipped = {n: same_build(b) for n, b in zip_programs(archives[0]).items()
                  if n not in BUILD_FILES}
        assert {n: same_build(b) for n, b in installed.items() if n != "Uninstall.exe"} \
            == zipped
    assert not list((prefix / "drive_c").glob("Program Files*/Zelvanor")), \
        "a per-user install must not touch Program Files"

    start_menu = user / "AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Zelvanor"
    link = read_shortcut((start_menu / "Zelvanor.lnk").read_bytes())
    assert link["target"].lower() == (win_install_dir + "\\Tindrel.exe").lower(), link
    assert link["working_dir"].lower() == win_install_dir.lower(), link

    key = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Zelvanor"
    entry = registry_key(prefix / "user.reg", key)
    assert entry is not None, "no uninstall entry for the current user"
    assert entry["UninstallString"].lower() == f'"{win_install_dir}\\Uninstall.exe"'.lower()
    assert registry_key(prefix / "system.reg", key) is None

    # The gateway's files are in the user's data folder, apart from the programs (the tray
    # makes it): they are the user's and survive the uninstall, which removes the programs'
    # folder whole.
    data = user / "AppData/Local/Zelvanor/files"
    data.mkdir(parents=True)
    (data / "1").write_bytes(b"kept\n")
    r = run_wine(prefix, win_install_dir + "\\Uninstall.exe", "/S")
    assert r.returncode == 0, r.stderr[-2000:]
    assert not install_dir.exists()
    assert (data / "1").read_bytes() == b"kept\n"
    assert not start_menu.exists()
    assert registry_key(prefix / "user.reg", key) is None


def test_licence_travels_with_the_programs_and_the_installer():
    files = zip_programs(one_package("Zelvanor-*-win64.zip"))
    # The Windows README, not the source tree's: nothing about Debian or make.
    assert "README.md" not in files
    readme = files["README.txt"].decode()
    assert "Firewall" in readme and "Tindrel.exe" in readme
    assert "Debian" not in readme and "make " not in readme
    # Windows line ends throughout, for Notepad.
    assert "\r\n" in readme and "\n" not in readme.replace("\r\n", ""), "not CRLF"
    text = " ".join(readme.split())
    # The ports as the gateway uses them: it listens on 52554; the endpoints announce from
    # ports Windows picks and devices answer there; only the search sends from 12390.
    assert "listens on TCP port 52554" in text
    assert "from a UDP port that Windows picks" in text
    assert "Only a device search sends from UDP port 12390 itself" in text
    # The unsigned installer's SmartScreen prompt, and starting the tray at login.
    assert '"More info" and "Run anyway"' in text and "certutil -hashfile" in text
    assert "shell:startup" in text
    assert files["LICENSE.txt"] == (REPO / "LICENSE").read_bytes()
    # The version resources name it (UTF-16, as Windows shows them in the file properties).
    notice = "Copyright (c) 2026 The Zelvanor developers. MIT License.".encode("utf-16-le")
    assert notice in files["Tindrel.exe"]
    assert notice in one_package("Zelvanor-*-setup.exe").read_bytes()


def test_every_package_has_its_checksum_beside_it():
    """dist/NAME.sha256 for every package, in sha256sum's format, matching the package."""
    import hashlib
    packages = [p for p in sorted(DIST.iterdir())
                if p.suffix in (".deb", ".zip", ".exe") and p.is_file()]
    if not packages:
        pytest.skip("no packages in dist/: run `make package` first")
    for package in packages:
        digest = hashlib.sha256(package.read_bytes()).hexdigest()
        checksum = package.with_name(package.name + ".sha256")
        assert checksum.exists(), f"no {checksum.name}"
        assert checksum.read_text() == f"{digest}  {package.name}\n", checksum.name
