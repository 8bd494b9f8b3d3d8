"""The kesto, the register radios and the DAC on the run's board."""

import pytest

import melvo
from conftest import I2C, KESTO_SPI

FREQ = 868_100_000


@pytest.mark.parametrize("road", ["usb", "spi"])
def test_kesto_bringup_lbt_scan_and_sweep(road, request):
    link = request.getfixturevalue(road)
    with link.kesto(KESTO_SPI if road == "spi" else None) as kesto:
        kesto.bringup(FREQ, bandwidth_khz=250)
        kesto.lbt(128, -80)
        counts = kesto.scan(FREQ, 500)
        assert len(counts) == 33 and sum(counts) == 500
        assert kesto.levels == [-4 * i for i in range(32)] + [-124]
        sweep = kesto.sweep(FREQ, FREQ + 400_000, 200_000, 100)
        assert list(sweep) == [FREQ, FREQ + 200_000, FREQ + 400_000]
        assert [sum(c) for c in sweep.values()] == [100, 100, 100]
    assert not kesto.connected


# The kesto's faults, each with its last ERROR line.
KESTO_FAULTS = [
    ("kesto-fail", lambda k: k.bringup(FREQ), "kesto_load_pram_bulk: KESTO status error"),
    ("kesto-calibration-error", lambda k: k.bringup(FREQ), "kesto Image Calibration Error"),
]


@pytest.mark.parametrize("knob,call,message", KESTO_FAULTS, ids=[f[0] for f in KESTO_FAULTS])
def test_kesto_faults(usb, knobs, knob, call, message):
    with usb.kesto() as kesto:
        knobs.set(knob)
        with pytest.raises(melvo.Error) as e:
            call(kesto)
    assert str(e.value) == message


def test_kesto_over_spi_needs_its_path(spi):
    with pytest.raises(ValueError) as e:
        spi.kesto()
    assert str(e.value) == "spi_path names the kesto's own spidev device over SPI (such as /dev/spidev0.1)"


def test_radio_setup_fields_and_refusal(spi, knobs):
    radio = spi.radio(0)
    radio.setup(868_000_000)
    radio.write(35, 1)
    assert radio.read(35) == 1
    knobs.set("olvex-lock", 0, "never", clear=(0,))
    with pytest.raises(melvo.Error) as e:
        radio.setup(868_000_000)
    assert str(e.value) == "radio 0 did not come up"
    assert e.value.lines == []


def test_radio_write_not_kept(spi, knobs):
    knobs.set("olvex-stuck", 1, 0x00, clear=(1, 0x00))
    with pytest.raises(melvo.Error) as e:
        spi.radio(1).write(0, 0x01)
    assert e.value.lines == ["ERROR: olvex register 0 write failed (w:1 r:0)!!"]


def test_radio_refused_over_usb(usb):
    with pytest.raises(melvo.Error) as e:
        usb.radio(0).read(0)
    assert str(e.value) == "USB COM type is not supported for olvex"


def test_dac(knobs):
    melvo.dac_configure(I2C, 0x0C)
    knobs.set("i2c-nak", 0x0C, clear=(0x0C,))
    with pytest.raises(melvo.Error) as e:
        melvo.dac_configure(I2C, 0x0C)
    assert str(e.value) == "AD5338R software reset failed"
    with pytest.raises(melvo.Error) as e:
        melvo.dac_configure("/nonexistent/i2c-9")
    assert str(e.value) == "cannot open I2C bus /nonexistent/i2c-9 at address 0x0C: No such file or directory"


# Every kesto call after its bring-up, on a kesto whose transfers all fail
# (over USB: the MCU's acknowledge reports each one failed).
FLUSH_FAILED = "kesto_set_rx_params: Failed to flush kesto SPI"
WRITE_FAILED = "COM ERROR DURING KESTO RADIO REGISTER WRITE"
KESTO_CALLS = [
    ("tune", lambda k: k.tune(FREQ), FLUSH_FAILED),
    ("lbt", lambda k: k.lbt(128, -80), WRITE_FAILED),
    ("lbt_stop", lambda k: k.lbt_stop(), WRITE_FAILED),
    ("scan", lambda k: k.scan(FREQ, 100), FLUSH_FAILED),
    ("sweep", lambda k: k.sweep(FREQ, FREQ + 200_000, 200_000, 100), FLUSH_FAILED),
]


@pytest.mark.parametrize("name,call,message", KESTO_CALLS, ids=[c[0] for c in KESTO_CALLS])
def test_kesto_calls_on_a_failing_kesto(usb, knobs, name, call, message):
    with usb.kesto() as kesto:
        kesto.bringup(FREQ)
        knobs.set("kesto-fail")
        with pytest.raises(melvo.Error) as e:
            call(kesto)
    assert str(e.value) == message
    assert e.value.lines[0] == "ERROR: decode_ack_spi_bulk: SPI request 0 failed with 1 - SPI_STATUS_FAIL"
    assert not isinstance(e.value, melvo.TimeoutError)
