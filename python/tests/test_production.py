import ctypes
import hashlib
import os
import shutil
import subprocess

import pytest

import production
from production import BurnEvent as E
from production._native import BurnParams

from conftest import PORT

SN = bytes(range(0x20, 0x30))
KEYS = (b"\x01" * 16, b"\x02" * 32, b"\x03" * 8)
CHUNK1 = bytes(i % 251 for i in range(288))
CHUNK2 = bytes(i % 241 for i in range(1000))
CHUNK2_REGION = 19824
HEADER = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, "include", "production.h")


def burn_everything(station, **kwargs):
    return station.burn(sn=SN, key1=KEYS[0], key2=KEYS[1], key3=KEYS[2], chunk1=CHUNK1, chunk2=CHUNK2, **kwargs)


@pytest.mark.parametrize("sn, sn_counts, block, counts", [
    (SN, None, SN + hashlib.sha256(SN).digest(), [0, 16, 32]),
    (b"\xAA\xAA" + SN + b"\xBB\xBB\xBB", (2, 16, 3), b"\xAA\xAA" + SN + b"\xBB\xBB\xBB", [2, 16, 3]),
], ids=["bare-sn-signed", "explicit-counts"])
def test_full_burn_leaves_everything_on_the_chip(chip, sn, sn_counts, block, counts):
    c = chip()
    seen = []
    with production.Station(PORT) as station:
        assert station.read_sn(16) == bytes(range(0x10, 0x20))
        events = station.burn(sn=sn, key1=KEYS[0], key2=KEYS[1], key3=KEYS[2], chunk1=CHUNK1, chunk2=CHUNK2,
                              sn_counts=sn_counts, on_event=seen.append)
    expected = [E.BURN_EV_KEY1_OK, E.BURN_EV_KEY2_OK, E.BURN_EV_KEY3_OK, E.BURN_EV_CHUNK1_OK, E.BURN_EV_CHUNK2_OK,
                E.BURN_EV_SN_OK]
    assert events == seen == expected
    assert all(isinstance(e, E) for e in seen)
    held = c.holdings()
    assert held["keys"] == {str(i + 1): k.hex() for i, k in enumerate(KEYS)}
    assert held["chunks"] == {"1": CHUNK1.hex(), "2": (CHUNK2 + bytes(CHUNK2_REGION - len(CHUNK2))).hex()}
    assert held["sn_block"] == block.hex()
    assert held["sn_counts"] == counts


def test_events_follow_the_chips_answers(chip):
    # Key 2 asked for twice more, chunk 1 taken with the other status, the
    # serial number's reply mangled and then confirmed by burnok.
    c = chip("--reply", "burnkey2=again,again,ok", "--reply", "burnchunk1=alt", "--reply", "burnsn=wrong")
    seen = []
    with production.Station(PORT) as station:
        station.burn(sn=SN, key1=KEYS[0], key2=KEYS[1], chunk1=CHUNK1, on_event=seen.append)
    assert seen == [E.BURN_EV_KEY1_OK, E.BURN_EV_KEY2_OK, E.BURN_EV_CHUNK1_OK_ALT, E.BURN_EV_SN_OK]
    assert c.holdings()["sn_block"] == (SN + hashlib.sha256(SN).digest()).hex()


def read(station):
    return station.read_sn(16)


def burn(station):
    return burn_everything(station)


# chipsim arguments, whether the station opens, the call, then the exception
# raised: its class, result code, failure event and the words it carries.
FAILURES = [
    ("key2", ["--reply", "burnkey2=status:0x01"], True, burn,
     production.KeyBurnError, -2, E.BURN_EV_KEY2_FAIL, "key 2 was not accepted"),
    ("key3-again-thrice", ["--reply", "burnkey3=again,again,again"], True, burn,
     production.KeyBurnError, -3, E.BURN_EV_KEY3_FAIL, "key 3"),
    ("chunk1", ["--reply", "burnchunk1=status:0xe1"], True, burn,
     production.ChunkBurnError, -4, E.BURN_EV_CHUNK1_FAIL, "chunk 1"),
    ("chunk2", ["--reply", "burnchunk2=status:0xe1"], True, burn,
     production.ChunkBurnError, -5, E.BURN_EV_CHUNK2_FAIL, "chunk 2"),
    ("sn-not-confirmed", ["--reply", "burnsn=status:0x01"], True, burn,
     production.SerialNumberBurnError, -6, E.BURN_EV_SN_FAIL, "neither accepted nor confirmed"),
    ("sn-frame-too-large", [], True, lambda s: s.burn(sn=bytes(600), sn_counts=(0, 600, 0)),
     production.BurnRefusedError, -3, None, "too large"),
    ("burn-port-not-open", [], False, burn, production.PortError, -1, None, "not open"),
    ("read-port-not-open", [], False, read, production.PortError, -1, None, "not open"),
    ("read-blank-00", ["--reply", "getsn=blank00"], True, read, production.ReadError, -3, None, "blank"),
    ("read-blank-ff", ["--reply", "getsn=blankff"], True, read, production.ReadError, -3, None, "blank"),
]


@pytest.mark.parametrize("args, opens, call, kind, code, event, words",
                         [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_each_failure_is_raised_with_its_code_event_and_meaning(chip, args, opens, call, kind, code, event, words):
    chip(*args)
    station = production.Station(PORT)
    if opens:
        station.open()
    try:
        with pytest.raises(kind) as raised:
            call(station)
    finally:
        station.close()
    error = raised.value
    assert isinstance(error, production.ProductionError)
    assert (error.code, error.event) == (code, event)
    assert words in error.meaning and words in str(error)
    if event is not None:
        assert error.events[-1] == event


def test_port_that_does_not_open(tmp_path, monkeypatch):
    monkeypatch.setenv("PRODUCTION_COM%d" % PORT, str(tmp_path / "no-such-device"))
    station = production.Station(PORT)
    with pytest.raises(production.PortError) as raised:
        station.open()
    assert (raised.value.code, raised.value.event) == (-2, None)
    assert "did not open" in str(raised.value)
    with pytest.raises(production.PortError):  # and nothing was left open
        station.read_sn(16)


class Boom(Exception):
    pass


@pytest.mark.parametrize("args, cause", [
    ([], None),
    (["--reply", "burnchunk2=status:0xe1"], production.ChunkBurnError),
], ids=["burn-succeeds", "burn-fails"])
def test_a_raising_callback_lets_the_burn_finish_then_surfaces(chip, args, cause):
    c = chip(*args)
    seen = []

    def on_event(event):
        seen.append(event)
        raise Boom("callback failed at %s" % event.name)

    with production.Station(PORT) as station:
        with pytest.raises(Boom) as raised:
            burn_everything(station, on_event=on_event)
        # The library came back whole: the port still answers.
        assert station.read_sn(4) == bytes(range(0x10, 0x14))
    assert "KEY1_OK" in str(raised.value)  # the first exception, not a later one
    held = c.holdings()
    if cause is None:
        assert len(seen) == 6 and held["sn_block"] is not None
        assert raised.value.__cause__ is None
    else:
        assert seen[-1] == E.BURN_EV_CHUNK2_FAIL and held["sn_block"] is None
        assert isinstance(raised.value.__cause__, cause) and raised.value.__cause__.code == -5


def test_one_station_at_a_time(chip):
    chip()
    with production.Station(PORT) as first:
        with pytest.raises(RuntimeError, match="already holds COM7"):
            production.Station(3).open()
        with pytest.raises(production.PortError):
            production.Station(3).read_sn(16)
        assert first.read_sn(2) == b"\x10\x11"


@pytest.mark.parametrize("kwargs, kind, words", [
    (dict(sn=b""), ValueError, "required"),
    (dict(sn="2024"), TypeError, "bytes expected"),
    (dict(sn=SN, chunk1=CHUNK1[:-1]), ValueError, "must be 288"),
    (dict(sn=SN, sn_counts=(0, 10, 0)), ValueError, "sn holds 16"),
    (dict(sn=SN, sn_counts=(16, 0, 0)), ValueError, "must not be 0"),
], ids=["no-sn", "sn-text", "chunk1-short", "counts-mismatch", "zero-sn-count"])
def test_bad_arguments_send_nothing(chip, kwargs, kind, words):
    c = chip()
    with production.Station(PORT) as station:
        with pytest.raises(kind, match=words):
            station.burn(key1=KEYS[0], **kwargs)
    held = c.holdings()
    assert held["keys"] == {} and held["sn_block"] is None


@pytest.mark.parametrize("size", [0, 1, 16, 55, 56, 64, 1000])
def test_sign_appends_sha256(size):
    data = bytes(i % 256 for i in range(size))
    assert production.sign(data) == data + hashlib.sha256(data).digest()
    assert production.sign(bytearray(data)) == production.sign(memoryview(data))


def test_burn_params_match_the_header(tmp_path):
    # The C compiler's layout of the header's record, set beside ctypes's.
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler")
    fields = [name for name, _ in BurnParams._fields_]
    probe = "#include <stddef.h>\n#include <stdio.h>\n#include \"production.h\"\nint main(void) {\n"
    probe += 'printf("%zu\\n", sizeof(burn_params));\n'
    probe += "".join('printf("%%zu\\n", offsetof(burn_params, %s));\n' % f for f in fields) + "return 0; }\n"
    (tmp_path / "probe.c").write_text(probe)
    subprocess.run([compiler, "-I", os.path.dirname(HEADER), str(tmp_path / "probe.c"), "-o", str(tmp_path / "probe")],
                   check=True)
    output = subprocess.run([str(tmp_path / "probe")], check=True, capture_output=True, text=True).stdout
    layout = [int(line) for line in output.split()]
    assert layout == [ctypes.sizeof(BurnParams)] + [getattr(BurnParams, f).offset for f in fields]
    if ctypes.sizeof(ctypes.c_void_p) == 8:
        assert ctypes.sizeof(BurnParams) == 80
