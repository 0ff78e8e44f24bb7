"""Python access to the production-line burning library.

    import production

    with production.Station(3) as station:
        sn = station.read_sn(16)
        station.burn(sn=b"2024000000000001", key1=key, chunk1=chunk,
                     on_event=lambda event: print(event.name))
    block = production.sign(b"2024000000000001")

The library is found, first match wins, at an explicit path (Station(3,
library=path), sign(data, library=path)), in PRODUCTION_LIBRARY, next to
this package, or by the system loader's search.  Every failure is raised as
a ProductionError (code, event, meaning); bad arguments raise TypeError or
ValueError before anything reaches the chip.  The library holds one port per
process and is not thread-safe: one Station at a time, one call at a time.
"""

import ctypes

from . import _native
from ._native import Library
from .errors import (BurnError, BurnEvent, BurnRefusedError, ChunkBurnError, KeyBurnError, PortError,
                     ProductionError, ReadError, SerialNumberBurnError, SignError, burn_error, call_error)

__all__ = [
    "BurnError", "BurnEvent", "BurnRefusedError", "ChunkBurnError", "KeyBurnError", "Library", "PortError",
    "ProductionError", "ReadError", "SerialNumberBurnError", "SignError", "Station", "sign",
]

_U32_MAX = 0xFFFFFFFF
_DIGEST_SIZE = 32
_CHUNK1_SIZE = 288
_FAILURE_EVENTS = {
    BurnEvent.BURN_EV_KEY1_FAIL, BurnEvent.BURN_EV_KEY2_FAIL, BurnEvent.BURN_EV_KEY3_FAIL,
    BurnEvent.BURN_EV_CHUNK1_FAIL, BurnEvent.BURN_EV_CHUNK2_FAIL, BurnEvent.BURN_EV_SN_FAIL,
}


def _as_bytes(name, value):
    if not isinstance(value, (bytes, bytearray, memoryview)):
        raise TypeError("%s: bytes expected, not %s" % (name, type(value).__name__))
    value = bytes(value)
    if len(value) > _U32_MAX:
        raise ValueError("%s: %d bytes, more than a 32-bit length can say" % (name, len(value)))
    return value


def _as_count(name, value, low=0, high=_U32_MAX):
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("%s: an integer expected, not %s" % (name, type(value).__name__))
    if not low <= value <= high:
        raise ValueError("%s: %d is outside %d..%d" % (name, value, low, high))
    return value


def _buffer(data):
    """A C copy of data, or (None, 0) for nothing; the caller keeps it alive."""
    if not data:
        return None, 0
    return (ctypes.c_uint8 * len(data)).from_buffer_copy(data), len(data)


def sign(data, library=None):
    """data followed by its SHA-256 digest, as the library signs it."""
    data = _as_bytes("data", data)
    lib = _native.library(library)
    source, _ = _buffer(data)
    # A block that would not fit in 32 bits gets a capacity the library refuses.
    capacity = min(len(data) + _DIGEST_SIZE, _U32_MAX)
    out = (ctypes.c_uint8 * capacity)()
    out_len = ctypes.c_uint32(capacity)
    # Empty input still needs a non-null pointer.
    code = lib.sign_chip_sn(source if source is not None else out, out, len(data), ctypes.byref(out_len))
    if code != 0:
        raise call_error("sign_chip_sn", code)
    return bytes(out[:out_len.value])


class Station:
    """One serial port, COM<port>, opened by production_init for the life of
    the with-block (or between open() and close())."""

    def __init__(self, port, library=None):
        self.port = _as_count("port", port, -2**31, 2**31 - 1)
        self._lib = _native.library(library)
        self._callback = None  # held while the library may call it
        self._burning = False
        self._events = []
        self._handler = None
        self._raised = None

    def open(self):
        current = self._lib.station
        if current is self:
            return self
        if current is not None:
            raise RuntimeError("COM%d: the library already holds COM%d in this process; close that station first"
                               % (self.port, current.port))
        callback = _native.PROGRESS_CALLBACK(self._on_progress)
        code = self._lib.init(self.port, callback)
        if code != 0:
            raise call_error("production_init", code)
        self._callback = callback
        self._lib.station = self
        return self

    def close(self):
        if self._lib.station is self:
            self._lib.deinit()
            self._lib.station = None
            self._callback = None  # the library has forgotten it

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    def _check_own_port(self, function):
        # With no port open the library itself answers "not open"; with
        # another station's port open, this call must not reach that chip.
        current = self._lib.station
        if current is not None and current is not self:
            raise PortError(function, -1, "COM%d is not open; the library holds COM%d" % (self.port, current.port))

    def read_sn(self, length):
        """The chip's serial number, length bytes."""
        length = _as_count("length", length, 1)
        self._check_own_port("production_read_chip_sn")
        sn = (ctypes.c_uint8 * length)()
        code = self._lib.read_chip_sn(sn, length)
        if code != 0:
            raise call_error("production_read_chip_sn", code)
        return bytes(sn)

    def _on_progress(self, event, value):
        # Runs inside the library: nothing may propagate out of here.
        try:
            try:
                event = BurnEvent(event)
            except ValueError:
                pass
            self._events.append(event)
            if self._handler is not None:
                self._handler(event)
        except BaseException as error:  # noqa: B902 - also KeyboardInterrupt, raised after the burn
            if self._raised is None:
                self._raised = error

    def burn(self, *, sn, key1=None, key2=None, key3=None, chunk1=None, chunk2=None, sn_counts=None,
             on_event=None):
        """Burns keys 1-3, chunks 1-2 and the serial number, in that order;
        None or empty bytes skips an item.  Returns the events reported.

        sn_counts None: sn is a bare serial number, burned signed (sn and its
        SHA-256) with counts 0, len(sn), 32.  Otherwise (b, n, a): sn is the
        whole payload of b + n + a bytes, n of them the serial number.

        on_event(event) is called with each BurnEvent as it happens.  If it
        raises, the burn still runs to its end and the first exception is
        raised afterwards, caused by the burn's own failure if there was one.
        """
        if self._burning:
            raise RuntimeError("burn: a burn is already running on this station")
        if on_event is not None and not callable(on_event):
            raise TypeError("on_event: a callable expected")
        sn = _as_bytes("sn", sn)
        if not sn:
            raise ValueError("sn: a serial number is required")
        if sn_counts is None:
            counts = (0, len(sn), _DIGEST_SIZE)
            payload = sign(sn, self._lib)
        else:
            if len(sn_counts) != 3:
                raise ValueError("sn_counts: three counts (before, serial number, after) expected")
            counts = tuple(_as_count("sn_counts", c) for c in sn_counts)
            if counts[1] == 0:
                raise ValueError("sn_counts: the serial number's count must not be 0")
            if sum(counts) != len(sn):
                raise ValueError("sn_counts: %d + %d + %d bytes announced, sn holds %d" % (counts + (len(sn),)))
            payload = sn
        items = {}
        for name, value in (("key1", key1), ("key2", key2), ("key3", key3), ("chunk1", chunk1), ("chunk2", chunk2)):
            items[name] = b"" if value is None else _as_bytes(name, value)
        if items["chunk1"] and len(items["chunk1"]) != _CHUNK1_SIZE:
            # The library would fail it only after burning the keys.
            raise ValueError("chunk1: %d bytes, must be %d" % (len(items["chunk1"]), _CHUNK1_SIZE))
        self._check_own_port("production_burn_process")

        # Every buffer stays referenced here until the call returns.
        buffers = {name: _buffer(value) for name, value in items.items()}
        sn_buffer, _ = _buffer(payload)
        params = _native.BurnParams()
        params.sn_data = ctypes.cast(sn_buffer, _native._u8_p)
        params.sn_aux_b_len, params.sn_len, params.sn_aux_a_len = counts
        for name, (buffer, size) in buffers.items():
            if buffer is not None:
                setattr(params, name + "_data", ctypes.cast(buffer, _native._u8_p))
            setattr(params, name + "_len", size)

        self._events, self._handler, self._raised = [], on_event, None
        self._burning = True
        try:
            code = self._lib.burn_process(ctypes.byref(params))
        finally:
            self._burning = False
            self._handler = None
        events, raised = self._events, self._raised
        self._events, self._raised = [], None

        outcome = None
        if code != 0:
            failure = events[-1] if events and events[-1] in _FAILURE_EVENTS else None
            outcome = burn_error(code, failure)
            outcome.events = events
        if raised is not None:
            if outcome is not None:
                raise raised from outcome
            if hasattr(raised, "add_note"):
                raised.add_note("raised by on_event; the burn itself succeeded (result 0)")
            raise raised
        if outcome is not None:
            raise outcome
        return events
