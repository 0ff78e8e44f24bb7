"""Loading the production library and declaring its five functions."""

import ctypes
import os
import sys

# The host's progress function: void (int32_t event, int32_t value), with the
# C calling convention on every platform (cdecl on 32-bit Windows), so
# CFUNCTYPE and never WINFUNCTYPE.
PROGRESS_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int32, ctypes.c_int32)

_u8_p = ctypes.POINTER(ctypes.c_uint8)


class BurnParams(ctypes.Structure):
    """The burn_params record: six data pointers of the platform's width,
    then eight 32-bit counts, in the header's order.  ctypes lays it out as
    the C compiler does, so 64-bit gets 48 + 32 = 80 bytes and 32-bit gets
    24 + 32 = 56 bytes, with no padding on either."""

    _fields_ = [
        ("sn_data", _u8_p),
        ("key1_data", _u8_p),
        ("key2_data", _u8_p),
        ("key3_data", _u8_p),
        ("chunk1_data", _u8_p),
        ("chunk2_data", _u8_p),
        ("sn_aux_a_len", ctypes.c_uint32),
        ("sn_aux_b_len", ctypes.c_uint32),
        ("sn_len", ctypes.c_uint32),
        ("key1_len", ctypes.c_uint32),
        ("key2_len", ctypes.c_uint32),
        ("key3_len", ctypes.c_uint32),
        ("chunk1_len", ctypes.c_uint32),
        ("chunk2_len", ctypes.c_uint32),
    ]


# A record of another size would make the library read the counts from the
# wrong place; refuse to run rather than burn garbage.
if ctypes.sizeof(BurnParams) != 6 * ctypes.sizeof(ctypes.c_void_p) + 8 * 4:
    raise ImportError("production: burn_params laid out as %d bytes" % ctypes.sizeof(BurnParams))


if sys.platform == "win32":
    _FILE_NAMES = ("production.dll",)
else:
    _FILE_NAMES = ("libproduction.so", "libproduction.so.1")


def _candidates(path):
    """Where to look, first match wins: the explicit path, PRODUCTION_LIBRARY,
    the package's own directory and the one holding it, then the system
    loader's search by name."""
    if path:
        return [os.fspath(path)], True
    from_env = os.environ.get("PRODUCTION_LIBRARY")
    if from_env:
        return [from_env], True
    here = os.path.dirname(os.path.abspath(__file__))
    found = [
        os.path.join(d, name)
        for d in (here, os.path.dirname(here))
        for name in _FILE_NAMES
        if os.path.isfile(os.path.join(d, name))
    ]
    return found + list(reversed(_FILE_NAMES)), False


class Library:
    """One loaded copy of the library with its functions declared.  The
    library keeps one port and one callback per process."""

    def __init__(self, path=None):
        names, explicit = _candidates(path)
        errors = []
        for name in names:
            try:
                self._dll = ctypes.CDLL(name)
                self.path = name
                break
            except OSError as error:
                errors.append("%s: %s" % (name, error))
                if explicit:
                    break
        else:
            raise OSError("production: cannot load the library (%s); give its path as "
                          "Library(path) or in PRODUCTION_LIBRARY" % "; ".join(errors))
        self._declare()
        self.station = None  # the open Station, if any

    def _declare(self):
        d = self._dll
        i32, u32 = ctypes.c_int32, ctypes.c_uint32
        self.init = d.production_init
        self.init.argtypes = [i32, PROGRESS_CALLBACK]
        self.init.restype = i32
        self.deinit = d.production_deinit
        self.deinit.argtypes = []
        self.deinit.restype = i32
        self.read_chip_sn = d.production_read_chip_sn
        self.read_chip_sn.argtypes = [_u8_p, u32]
        self.read_chip_sn.restype = i32
        self.burn_process = d.production_burn_process
        self.burn_process.argtypes = [ctypes.POINTER(BurnParams)]
        self.burn_process.restype = i32
        self.sign_chip_sn = d.sign_chip_sn
        self.sign_chip_sn.argtypes = [_u8_p, _u8_p, u32, ctypes.POINTER(u32)]
        self.sign_chip_sn.restype = i32


_loaded = {}


def library(path=None):
    """The library at path, or the default one; each is loaded once per
    process, so that every Station on it sees the one port it holds."""
    if isinstance(path, Library):
        return path
    key = None if path is None else os.path.abspath(os.fspath(path))
    if key not in _loaded:
        _loaded[key] = Library(path)
    return _loaded[key]
