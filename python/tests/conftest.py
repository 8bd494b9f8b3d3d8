"""The suite runs under melvo-sim run: the board's nodes are at the paths its
environment names, and its control socket at MELVO_SIM_CTL."""

import os
from typing import Iterator, List, Tuple

import pytest

import melvo
import melvo.pytest_plugin
import melvo.sim

TTY = os.environ.get("MELVO_SIM_TTY", "/dev/ttyACM0")
SPI = os.environ.get("MELVO_SIM_SPI", "/dev/spidev0.0")
KESTO_SPI = "/dev/spidev0.1"
I2C = os.environ.get("MELVO_SIM_I2C", "/dev/i2c-1")


def pytest_configure(config: pytest.Config) -> None:
    # The fixture melvo_board, as the installed package's entry point gives
    # it: registered here when no installed package did.
    if not config.pluginmanager.is_registered(melvo.pytest_plugin):
        config.pluginmanager.register(melvo.pytest_plugin, "melvo")


class Knobs:
    """The run's board's control, each knob set cleared again after the test."""

    def __init__(self) -> None:
        self.ctl = melvo.sim.Ctl(os.environ["MELVO_SIM_CTL"])
        self.set_ones: List[Tuple[str, ...]] = []

    def set(self, knob: str, *args: object, clear: Tuple[object, ...] = ()) -> None:
        self.ctl.set(knob, *args)
        self.set_ones.append((knob, *map(str, clear)))

    def clear_all(self) -> None:
        for knob in reversed(self.set_ones):
            self.ctl.clear(*knob)


@pytest.fixture
def knobs() -> Iterator[Knobs]:
    k = Knobs()
    yield k
    k.clear_all()


@pytest.fixture
def usb() -> Iterator[melvo.Link]:
    with melvo.Link.usb(TTY) as link:
        yield link


@pytest.fixture
def spi() -> Iterator[melvo.Link]:
    with melvo.Link.spi(SPI) as link:
        yield link
