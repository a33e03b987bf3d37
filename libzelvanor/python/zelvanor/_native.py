"""Finding libzelvanor and declaring its calls for ctypes.

The package carries no protocol code of its own: frames, registration, the file window,
the trust rules and the status channel's checks are the C library's, so that a Python tool
and a C tool refuse exactly the same things. This module only finds the library and states
each call's argument and result types, so that ctypes never guesses a pointer's width.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
import sysconfig
import threading
from pathlib import Path

from .errors import LibraryNotFound

SONAME = "zelvanor.dll" if sys.platform == "win32" else "libzelvanor.so.1"
ENV_VAR = "ZELVANOR_LIBRARY"

PROGRESS_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_ulonglong, ctypes.c_ulonglong)


class Frame(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint), ("sender", ctypes.c_char_p),
                ("payload", ctypes.c_void_p), ("size", ctypes.c_size_t)]


class Announcement(ctypes.Structure):
    _fields_ = [("address", ctypes.c_char * 16), ("sender", ctypes.c_char * 22),
                ("searched", ctypes.c_int)]


_int, _uint, _str, _size, _ptr = (ctypes.c_int, ctypes.c_uint, ctypes.c_char_p, ctypes.c_size_t,
                                  ctypes.c_void_p)
_handle = ctypes.c_void_p  # zv_client * and zv_listener *, opaque
_out = ctypes.POINTER(ctypes.c_void_p)

# name: (result type, argument types), as zelvanor.h declares them.
_PROTOTYPES = {
    "zv_version": (_str, []),
    "zv_error_name": (_str, [_int]),
    "zv_connect_error": (_int, [_str, _uint, _int, _out, _ptr, _size]),
    "zv_set_timeout": (_int, [_handle, _int]),
    "zv_register": (_int, [_handle, _int, _str, _str, _ptr, _size]),
    "zv_send": (_int, [_handle, _uint, _str, _ptr, _size]),
    "zv_flush": (_int, [_handle]),
    "zv_receive": (_int, [_handle, _int, ctypes.POINTER(Frame)]),
    "zv_search": (_int, [_handle, _str]),
    "zv_put": (_int, [_handle, _str, _ptr, _size, PROGRESS_FN, _ptr]),
    "zv_get": (_int, [_handle, _str, _str, PROGRESS_FN, _ptr]),
    "zv_delete": (_int, [_handle, _str]),
    "zv_fileno": (_int, [_handle]),
    "zv_last_error": (_str, [_handle]),
    "zv_close": (None, [_handle]),
    "zv_name_is_plain": (_int, [_str]),
    "zv_parse_offer": (_int, [ctypes.POINTER(Frame), _ptr, _size, _ptr, _size]),
    "zv_listen_announcements": (_int, [_uint, _out, _ptr, _size]),
    "zv_listener_receive": (_int, [_handle, _int, ctypes.POINTER(Announcement)]),
    "zv_listener_fileno": (_int, [_handle]),
    "zv_listener_close": (None, [_handle]),
    "zv_discover": (_int, [_int, _ptr, _size, _ptr, _size]),
    "zv_status": (_int, [_str, _int, _out, ctypes.POINTER(_size), _ptr, _size]),
    "zv_free": (None, [_ptr]),
}

_lock = threading.Lock()
_lib: ctypes.CDLL | None = None


def candidates() -> list[str]:
    """Where the library is looked for, in order: beside the package (a `_lib` folder, as
    a source tree or a wheel-like copy carries it), then the library folders of the prefix
    the package is installed under (PREFIX/lib/python3/dist-packages/zelvanor ->
    PREFIX/lib and PREFIX/lib/<multiarch>), then the loader's own search."""
    here = Path(__file__).resolve().parent
    places = [here / "_lib" / SONAME]
    if here.parent.name in ("dist-packages", "site-packages"):
        lib = here.parents[2] if here.parents[1].name.startswith("python") else None
        if lib is not None:
            multiarch = sysconfig.get_config_var("MULTIARCH")
            if multiarch:
                places.append(lib / multiarch / SONAME)
            places.append(lib / SONAME)
    names = [str(p) for p in places]
    names.append(SONAME)
    found = ctypes.util.find_library("zelvanor")
    if found and found not in names:
        names.append(found)
    return names


def _open(path: str) -> ctypes.CDLL:
    lib = ctypes.CDLL(path)
    for name, (restype, argtypes) in _PROTOTYPES.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise LibraryNotFound(f"{path} is no libzelvanor of this version: it lacks {name}")
        fn.restype, fn.argtypes = restype, argtypes
    return lib


def load() -> ctypes.CDLL:
    """The library, loaded once per process. ZELVANOR_LIBRARY names it outright; then no
    other place is tried, so that a wrong setting is told, not covered up."""
    global _lib
    with _lock:
        if _lib is not None:
            return _lib
        explicit = os.environ.get(ENV_VAR)
        if explicit:
            try:
                _lib = _open(explicit)
            except OSError as e:
                raise LibraryNotFound(f"{ENV_VAR}={explicit} cannot be loaded: {e}") from None
            return _lib
        tried = []
        for place in candidates():
            if os.sep in place and not os.path.exists(place):
                tried.append(place)
                continue
            try:
                _lib = _open(place)
                return _lib
            except OSError as e:
                tried.append(f"{place} ({e})" if os.sep in place else place)
        raise LibraryNotFound(
            f"libzelvanor ({SONAME}) not found; looked at {', '.join(tried)} and on the "
            f"loader's path: install the library, or set {ENV_VAR} to its file")

