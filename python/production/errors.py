"""The events of a burn and the exceptions that carry the library's results."""

import enum


class BurnEvent(enum.IntEnum):
    """Progress events, as the library reports them during a burn."""

    BURN_EV_KEY1_OK = 0
    BURN_EV_KEY1_FAIL = 1
    BURN_EV_KEY2_OK = 2
    BURN_EV_KEY2_FAIL = 3
    BURN_EV_KEY3_OK = 4
    BURN_EV_KEY3_FAIL = 5
    BURN_EV_CHUNK1_OK = 6
    BURN_EV_CHUNK1_OK_ALT = 7
    BURN_EV_CHUNK1_FAIL = 8
    BURN_EV_CHUNK2_OK = 9
    BURN_EV_CHUNK2_OK_ALT = 10
    BURN_EV_CHUNK2_FAIL = 11
    BURN_EV_SN_OK = 12
    BURN_EV_SN_FAIL = 13


class ProductionError(Exception):
    """A call into the library that did not succeed.

    code is the library's result, event the burn's failure event (None when
    the call failed before any step ran), meaning the failure in words;
    events lists what a failed burn reported before it stopped."""

    def __init__(self, function, code, meaning, event=None):
        self.function = function
        self.code = code
        self.event = event
        self.meaning = meaning
        self.events = []
        where = "%s returned %d" % (function, code)
        if event is not None:
            where += " with %s" % event.name
        super().__init__("%s: %s" % (where, meaning))


class PortError(ProductionError):
    """The port did not open, or is not open."""


class ReadError(ProductionError):
    """No valid serial number came back from the chip."""


class BurnRefusedError(ProductionError):
    """The library refused the burn record before sending anything."""


class BurnError(ProductionError):
    """A burn step failed; the items before it stay burned, later ones were not sent."""


class KeyBurnError(BurnError):
    """Key 1, 2 or 3 was not accepted."""


class ChunkBurnError(BurnError):
    """Chunk 1 or 2 was not accepted."""


class SerialNumberBurnError(BurnError):
    """The serial number was neither accepted nor confirmed."""


class SignError(ProductionError):
    """The library refused to sign."""


_BURN_FAILURES = {
    BurnEvent.BURN_EV_KEY1_FAIL: (KeyBurnError, "key 1 was not accepted"),
    BurnEvent.BURN_EV_KEY2_FAIL: (KeyBurnError, "key 2 was not accepted"),
    BurnEvent.BURN_EV_KEY3_FAIL: (KeyBurnError, "key 3 was not accepted"),
    BurnEvent.BURN_EV_CHUNK1_FAIL: (ChunkBurnError, "chunk 1 was not accepted"),
    BurnEvent.BURN_EV_CHUNK2_FAIL: (ChunkBurnError, "chunk 2 was not accepted"),
    BurnEvent.BURN_EV_SN_FAIL: (SerialNumberBurnError, "the serial number was neither accepted nor confirmed"),
}

# Results of a burn that stopped before any step: no event tells them apart
# from the step failures with the same numbers.
_BURN_REFUSALS = {
    -1: (PortError, "the port is not open"),
    -2: (BurnRefusedError, "no burn record"),
    -3: (BurnRefusedError, "no serial number, or a serial-number frame too large to send"),
}

_CALL_FAILURES = {
    ("production_init", -2): (PortError, "the port did not open"),
    ("production_read_chip_sn", -1): (PortError, "the port is not open"),
    ("production_read_chip_sn", -2): (ReadError, "no buffer or a zero length"),
    ("production_read_chip_sn", -3): (
        ReadError, "no valid reply from the chip (no answer, a wrong answer, or a blank serial number)"),
    ("sign_chip_sn", -1): (SignError, "a null pointer"),
    ("sign_chip_sn", -2): (SignError, "the output is too small, or the signed block would not fit in 32 bits"),
}


def call_error(function, code):
    """The exception for a failed init, read or sign."""
    kind, meaning = _CALL_FAILURES.get((function, code), (ProductionError, "an unknown result"))
    return kind(function, code, meaning)


def burn_error(code, failure_event):
    """The exception for a failed burn, from its result and its failure event (or None)."""
    if failure_event is None:
        kind, meaning = _BURN_REFUSALS.get(code, (ProductionError, "an unknown result"))
    else:
        kind, meaning = _BURN_FAILURES[failure_event]
    return kind("production_burn_process", code, meaning, failure_event)
