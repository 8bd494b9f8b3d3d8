"""The library's lines in logging, and the guards of its one link per process."""

import logging
import os
import re
import threading
import tomllib

import pytest

import melvo
from conftest import SPI, TTY


def test_lines_reach_logging_at_their_level(caplog, spi):
    caplog.set_level(logging.DEBUG, logger="melvo")
    with pytest.raises(melvo.Error):
        spi.temperature()
    spi.close()
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("melvo", logging.ERROR, "ERROR(cnx_com_get_temperature:361): not supported for SPI com"),
        ("melvo", logging.INFO, "Closing SPI communication interface"),
    ]


def test_open_lines_reach_logging(caplog):
    caplog.set_level(logging.DEBUG, logger="melvo")
    with melvo.Link.spi(SPI):
        pass
    assert caplog.messages == ["Opening SPI communication interface", "Closing SPI communication interface"]


def test_second_link_is_refused(usb):
    with pytest.raises(melvo.Error) as e:
        melvo.Link.spi(SPI)
    assert str(e.value) == f"a link is already open in this process (usb {TTY}): close it first"
    assert usb.read(0x10) >= 0


def test_threads_are_serialised(usb):
    failures = []

    def writer(n):
        for i in range(40):
            addr = 0x0400 + n
            usb.write(addr, (n + i) & 0xFF)
            if usb.read(addr) != (n + i) & 0xFF:
                failures.append((n, i))

    threads = [threading.Thread(target=writer, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


def test_forked_child_is_told_to_open_its_own(usb):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        try:
            usb.read(0x10)
            os.write(w, b"no error")
        except melvo.Error as e:
            os.write(w, str(e).encode())
        os._exit(0)
    os.close(w)
    told = os.read(r, 4096).decode()
    os.close(r)
    os.waitpid(pid, 0)
    assert told == (f"this link was opened by process {os.getpid()}: a forked child must open its own link "
                    "(melvo.Link.usb or melvo.Link.spi)")
    assert usb.read(0x10) >= 0


def test_version_is_the_packages():
    with open(os.path.join(os.path.dirname(__file__), "..", "pyproject.toml"), "rb") as f:
        package = tomllib.load(f)["project"]["version"]
    assert re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", melvo.version())
    assert package == melvo.version()
