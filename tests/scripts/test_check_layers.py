"""scripts/check-layers on planted trees: a clean one passes, and each kind of fault it
knows is reported with exactly one line naming the file, whether alone or among others."""

import pathlib
import subprocess

import pytest

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

CLEAN = {
    "platform/platform.h": "",
    "platform/CMakeLists.txt": "add_library(zv_platform STATIC linux.cpp)\n",
    "core/connection.h": '#include "platform/platform.h"\n',
    "core/transfer.h": '#include "core/connection.h"\n#include <cstring>\n',
    "core/CMakeLists.txt": "add_library(zv_core STATIC c.cpp)\n"
                           "target_link_libraries(zv_core PUBLIC zv_platform)\n",
    "net/listener.h": '#include "core/connection.h"\n#include "wire/codes.h"\n',
    "net/CMakeLists.txt": "add_library(zv_net STATIC l.cpp)\n"
                          "target_link_libraries(zv_net PUBLIC zv_core)\n",
    "wire/codes.h": "",
    "gateway/relay.h": '#include "net/listener.h"\n#include "wire/codes.h"\n',
    "tools/cli.cpp": '#include "platform/platform.h"\n#include "wire/codes.h"\n'
                     '#include "libzelvanor/include/zelvanor.h"\n',
    "tools/CMakeLists.txt": "add_library(zv_client STATIC cli.cpp)\n"
                            "target_link_libraries(zv_client PUBLIC zelvanor zv_platform)\n",
    "libzelvanor/include/zelvanor.h": "",
    "libzelvanor/src/client.h": '#include "libzelvanor/include/zelvanor.h"\n',
    "libzelvanor/CMakeLists.txt": "add_library(zelvanor SHARED c.cpp)\n"
                                  "add_library(zv_library STATIC c.cpp)\n"
                                  "target_link_libraries(zelvanor PRIVATE zv_platform)\n",
    "tests/unit/support.h": '#include "core/connection.h"\n',
    "tests/unit/core_test.cpp": '#include "tests/unit/support.h"\n#include "gateway/relay.h"\n',
    "tests/unit/CMakeLists.txt": "add_library(zv_test_support STATIC s.cpp)\n"
                                 "target_link_libraries(zv_test_support PUBLIC zv_net)\n",
    "bench/load.cpp": '#include "tools/cli.h"\n',
}

# (what, planted files, the one line expected)
FAULTS = [
    ("an upward include", {"core/timer.cpp": '#include "net/listener.h"\n'},
     "core/timer.cpp: includes net/listener.h: core/ may not depend on net/"),
    ("wire on core", {"wire/frame.h": '#include "core/connection.h"\n'},
     "wire/frame.h: includes core/connection.h: wire/ may not depend on core/"),
    ("the client on the gateway", {"tools/send.cpp": '#include "gateway/relay.h"\n'},
     "tools/send.cpp: includes gateway/relay.h: tools/ may not depend on gateway/"),
    ("the client inside the library", {"tools/peek.cpp": '#include "libzelvanor/src/client.h"\n'},
     "tools/peek.cpp: includes libzelvanor/src/client.h: tools/ may use only "
     "libzelvanor/include/ of libzelvanor/"),
    ("the client linking the library's static copy",
     {"tools/CMakeLists.txt": "add_library(zv_client STATIC cli.cpp)\n"
                              "target_link_libraries(zv_client PUBLIC zv_library)\n"},
     "tools/CMakeLists.txt: zv_client links zv_library: tools/ may link only zelvanor of "
     "libzelvanor/"),
    ("a two-header cycle", {"core/a.h": '#include "core/b.h"\n', "core/b.h": '#include "core/a.h"\n'},
     "include cycle: core/a.h -> core/b.h -> core/a.h"),
    ("product code on the tests", {"core/alloc.cpp": '#include "tests/unit/support.h"\n'},
     "core/alloc.cpp: includes tests/unit/support.h: core/ may not depend on tests/"),
    ("product code on an example", {"app/main.cpp": '#include "examples/device.h"\n'},
     "app/main.cpp: includes examples/device.h: app/ may not depend on examples/"),
    ("an unprefixed include", {"core/timer.cpp": '#include "connection.h"\n'},
     "core/timer.cpp: includes connection.h: an unprefixed name; name it from the top of "
     "the tree: core/connection.h"),
    ("a relative include", {"net/book.cpp": '#include "../core/connection.h"\n'},
     "net/book.cpp: includes ../core/connection.h: a relative name; name it from the top "
     "of the tree"),
    ("a lower layer linking an upper one",
     {"core/CMakeLists.txt": "add_library(zv_core STATIC c.cpp)\n"
                             "target_link_libraries(zv_core\n  PUBLIC zv_platform\n  PRIVATE zv_net)\n"},
     "core/CMakeLists.txt: zv_core links zv_net: core/ may not depend on net/"),
    ("the product linking a test library",
     {"gateway/CMakeLists.txt": "add_library(zv_gateway STATIC r.cpp)\n"
                                "target_link_libraries(zv_gateway PUBLIC zv_net zv_test_support)\n"},
     "gateway/CMakeLists.txt: zv_gateway links zv_test_support: gateway/ may not depend on "
     "tests/"),
]


def plant(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def check(root):
    r = subprocess.run([CHECK, "--root", root], capture_output=True, text=True, timeout=60)
    faults = [line for line in r.stdout.splitlines() if not line.startswith("check-layers:")]
    return r.returncode, faults


def test_a_clean_tree_passes(tmp_path):
    plant(tmp_path, CLEAN)
    assert check(tmp_path) == (0, [])


@pytest.mark.parametrize("files, line", [c[1:] for c in FAULTS], ids=[c[0] for c in FAULTS])
def test_each_fault_is_one_line(tmp_path, files, line):
    plant(tmp_path, {**CLEAN, **files})
    assert check(tmp_path) == (1, [line])


def test_every_fault_of_a_tree_is_reported(tmp_path):
    planted = {}
    for _, files, _ in FAULTS:
        planted.update(files)
    # Two cases plant core/timer.cpp: the later one, the unprefixed include, stands.
    lines = {line for what, _, line in FAULTS if what != "an upward include"}
    plant(tmp_path, {**CLEAN, **planted})
    status, faults = check(tmp_path)
    assert status == 1
    assert sorted(faults) == sorted(lines)
