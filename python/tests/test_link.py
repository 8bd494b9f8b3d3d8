"""The link's calls on the run's board, over both roads: each call's result,
its failure on a silent MCU, and the bounds checked before any call."""

import pytest

import melvo

SILENT = "ERROR: no ACK from the MCU within 2000 ms"


@pytest.mark.parametrize("road", ["usb", "spi"])
def test_registers_bursts_and_fields(road, request):
    link = request.getfixturevalue(road)
    link.write(0x0300, 0xA5)
    assert link.read(0x0300) == 0xA5
    link.write_burst(0x0310, b"\x01\x02\xfe\xff")
    assert link.read_burst(0x0310, 4) == b"\x01\x02\xfe\xff"
    link.write_field(0x0300, 4, 3, 0b010)
    assert link.read(0x0300) == 0xA5 & ~0x70 | 0x20
    assert link.read_field(0x0300, 4, 3) == 0b010
    assert link.chunk_size == {"usb": 4096, "spi": 1024}[road]


def test_bulk_block_sends_its_writes_at_its_end(usb, knobs):
    with usb.bulk():
        usb.write(0x0320, 0x11)
        usb.write_burst(0x0321, b"\x22\x33")
        usb.write_field(0x0323, 0, 4, 0x4)
        # Nothing has gone out yet: a silent MCU would not be noticed here.
    assert usb.read_burst(0x0320, 4) == b"\x11\x22\x33\x04"


def test_failing_bulk_block_raises_and_leaves_single_mode(usb, knobs):
    with pytest.raises(melvo.TimeoutError) as e:
        with usb.bulk():
            usb.write(0x0330, 0x77)
            knobs.set("mcu-silent")
    assert str(e.value) == "Failed to flush USB write buffer"
    assert e.value.lines == [SILENT, "ERROR: failed to read REQ_MULTIPLE_SPI ack",
                             "ERROR: mcu_spi_flush: failed to write SPI requests to MCU",
                             "ERROR: Failed to flush USB write buffer"]
    knobs.clear_all()
    usb.write(0x0331, 0x78)
    assert usb.read(0x0331) == 0x78


def test_exception_in_bulk_block_still_sends_its_writes(usb):
    with pytest.raises(KeyError) as e:
        with usb.bulk():
            usb.write(0x0340, 0x42)
            raise KeyError("mine")
    assert getattr(e.value, "__notes__", []) == []
    assert usb.read(0x0340) == 0x42


def test_exception_in_bulk_block_whose_flush_fails_carries_a_note(usb, knobs):
    with pytest.raises(KeyError) as e:
        with usb.bulk():
            usb.write(0x0350, 0x42)
            knobs.set("mcu-silent")
            raise KeyError("mine")
    assert e.value.__notes__ == ["melvo: the bulk block's writes were not sent: Failed to flush USB write buffer"]


def test_read_inside_bulk_block_is_refused(usb):
    with usb.bulk():
        with pytest.raises(melvo.Error) as e:
            usb.read(0x10)
    assert str(e.value) == "USB READ BURST FAILURE - bulk mode is enabled"


def test_temperature(usb):
    assert usb.temperature() == 25.0


def test_temperature_is_refused_over_spi(spi):
    with pytest.raises(melvo.Error) as e:
        spi.temperature()
    assert str(e.value) == "not supported for SPI com"
    assert e.value.call == "cnx_com_get_temperature"
    assert not isinstance(e.value, melvo.TimeoutError)


# Each call on a silent MCU: the last ERROR line is the message.
SILENT_CALLS = [
    ("read", lambda l: l.read(0x10), "failed to read REQ_MULTIPLE_SPI ack"),
    ("write", lambda l: l.write(0x10, 1), "failed to read REQ_MULTIPLE_SPI ack"),
    ("read_burst", lambda l: l.read_burst(0x10, 8), "failed to read REQ_MULTIPLE_SPI ack"),
    ("write_burst", lambda l: l.write_burst(0x10, b"ab"), "failed to read REQ_MULTIPLE_SPI ack"),
    ("write_field", lambda l: l.write_field(0x10, 1, 2, 3), "failed to read REQ_MULTIPLE_SPI ack"),
    ("temperature", lambda l: l.temperature(), "failed to get status from the concentrator MCU"),
]


@pytest.mark.parametrize("name,call,message", SILENT_CALLS, ids=[c[0] for c in SILENT_CALLS])
def test_silent_mcu_raises_timeout(usb, knobs, name, call, message):
    knobs.set("mcu-silent")
    with pytest.raises(melvo.TimeoutError) as e:
        call(usb)
    assert str(e.value) == message
    assert e.value.lines[0] == SILENT
    assert isinstance(e.value, TimeoutError)
    knobs.clear_all()
    assert usb.read(0x10) >= 0


def test_open_on_silent_mcu(knobs):
    from conftest import TTY
    knobs.set("mcu-silent")
    with pytest.raises(melvo.TimeoutError) as e:
        melvo.Link.usb(TTY)
    assert str(e.value) == "failed to ping the concentrator MCU"
    assert e.value.lines == [SILENT, "ERROR: failed to read PING ack", "ERROR: failed to ping the concentrator MCU"]


def test_open_on_missing_device():
    with pytest.raises(melvo.Error) as e:
        melvo.Link.spi("/nonexistent/spidev9.9")
    assert e.value.call == "cnx_com_open"
    assert not isinstance(e.value, melvo.TimeoutError)


# The bounds, checked before anything reaches the board.
BOUNDS = [
    (lambda l: l.read(0x8000), ValueError, "addr takes a register address from 0x0 to 0x7FFF, not 0x8000"),
    (lambda l: l.read(-1), ValueError, "addr takes a register address from 0x0 to 0x7FFF, not -1"),
    (lambda l: l.read(0x10, mux=256), ValueError, "mux takes a mux target from 0 to 255, not 256"),
    (lambda l: l.write(0x10, 0x100), ValueError, "value takes a byte from 0x0 to 0xFF, not 0x100"),
    (lambda l: l.write(0x10, "1"), TypeError, "value takes an integer, not str"),
    (lambda l: l.read_burst(0x10, 0), ValueError, "n takes a register count from 1 to 65535, not 0"),
    (lambda l: l.write_burst(0x10, b""), ValueError, "len(data) takes a register count from 1 to 65535, not 0"),
    (lambda l: l.read_field(0x10, 8, 1), ValueError, "offset takes a bit position from 0 to 7, not 8"),
    (lambda l: l.write_field(0x10, 6, 3, 0), ValueError, "width takes a field width at that offset from 1 to 2, not 3"),
    (lambda l: l.write_field(0x10, 0, 2, 4), ValueError, "value takes a 2-bit field value from 0x0 to 0x3, not 0x4"),
    (lambda l: l.radio(2), ValueError, "radio takes a radio number from 0 to 1, not 2"),
    (lambda l: l.kesto().bringup(868_100_000, 500), ValueError, "bandwidth_khz takes 125 or 250, not 500"),
    (lambda l: l.kesto().lbt(100, -80), ValueError, "scan_time_us takes 128 or 5000, not 100"),
    (lambda l: l.kesto().lbt(128, -129), ValueError, "threshold_dbm takes a level in dBm from -128 to 127, not -129"),
    (lambda l: l.kesto().scan(0, 10), ValueError, "freq_hz takes a frequency in Hz from 1 to 4294967295, not 0"),
    (lambda l: l.kesto().scan(868_100_000, 0), ValueError, "samples takes a sample count from 1 to 65535, not 0"),
    (lambda l: l.kesto().sweep(2, 1, 1, 1), ValueError, "stop_hz 1 lies below start_hz 2"),
    (lambda l: l.kesto().sweep(1, 1001, 1, 1), ValueError,
     "1001 channels from start_hz to stop_hz; at most 1000 (a larger step_hz)"),
]


@pytest.mark.parametrize("call,kind,message", BOUNDS)
def test_bounds(usb, call, kind, message):
    with pytest.raises(kind) as e:
        call(usb)
    assert str(e.value) == message


def test_closed_link_refuses(usb):
    usb.close()
    with pytest.raises(melvo.Error) as e:
        usb.read(0x10)
    assert str(e.value) == f"the link on {usb.path} is closed"


# Each SPI call on a spidev node whose transfers fail, and its message.
SPIDEV_CALLS = [
    ("read", lambda l: l.read(0x10), "cnx_spi_rb: SPI read of 1 bytes at 0x0010 failed"),
    ("write", lambda l: l.write(0x10, 1), "cnx_spi_wb: SPI write of 1 bytes at 0x0010 failed"),
    ("read_burst", lambda l: l.read_burst(0x10, 8), "cnx_spi_rb: SPI read of 8 bytes at 0x0010 failed"),
    ("write_burst", lambda l: l.write_burst(0x10, b"ab"), "cnx_spi_wb: SPI write of 2 bytes at 0x0010 failed"),
    ("write_field", lambda l: l.write_field(0x10, 1, 2, 3), "cnx_spi_rb: SPI read of 1 bytes at 0x0010 failed"),
    ("radio.read", lambda l: l.radio(0).read(35), "radio 0: reading field 35 failed"),
    ("radio.write", lambda l: l.radio(0).write(35, 1), "olvex register 35 write not verified: read-back failed"),
]


@pytest.mark.parametrize("name,call,message", SPIDEV_CALLS, ids=[c[0] for c in SPIDEV_CALLS])
def test_failing_spidev_raises(spi, knobs, name, call, message):
    knobs.set("spidev-fail")
    with pytest.raises(melvo.Error) as e:
        call(spi)
    assert str(e.value) == message
    assert not isinstance(e.value, melvo.TimeoutError)
    knobs.clear_all()
    spi.write(0x10, 0x01)
    assert spi.read(0x10) == 0x01


def test_close_on_silent_mcu_raises_and_closes(knobs):
    from conftest import TTY
    link = melvo.Link.usb(TTY)
    knobs.set("mcu-silent")
    with pytest.raises(melvo.TimeoutError):
        link.close()
    assert link.closed
    knobs.clear_all()
    with melvo.Link.usb(TTY) as again:
        assert again.read(0x10) >= 0
