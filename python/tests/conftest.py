"""The simulated chip, started per test on a pseudo-terminal and bound as COM7.

CHIPSIM names the built chipsim and PRODUCTION_LIBRARY the library under
test; ctest sets both."""

import json
import os
import subprocess
import sys

import pytest

try:
    import production  # noqa: F401 - an installed copy, or one on PYTHONPATH
except ImportError:
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))

PORT = 7


class Chip:
    def __init__(self, directory, args):
        self.link = str(directory / "chip")
        self.holdings_path = str(directory / "holdings.json")
        self.process = subprocess.Popen(
            [os.environ["CHIPSIM"], "--link", self.link, "--holdings", self.holdings_path, *args],
            stdout=subprocess.PIPE, text=True)
        # chipsim prints the device's path once it answers.
        if not self.process.stdout.readline():
            self.process.wait(10)
            pytest.fail("chipsim %s did not start" % " ".join(args))

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process.stdout.close()

    def holdings(self):
        """What the chip holds, read once it has stopped and written its last change."""
        self.stop()
        with open(self.holdings_path) as f:
            return json.load(f)


@pytest.fixture
def chip(tmp_path, monkeypatch):
    """chip(*chipsim_args): a running chip bound as COM7 for this test."""
    if not os.environ.get("CHIPSIM") or not os.environ.get("PRODUCTION_LIBRARY"):
        pytest.fail("set CHIPSIM and PRODUCTION_LIBRARY to the built chipsim and library (ctest does)")
    started = []

    def start(*args):
        c = Chip(tmp_path, args)
        started.append(c)
        monkeypatch.setenv("PRODUCTION_COM%d" % PORT, c.link)
        return c

    yield start
    for c in started:
        c.stop()
