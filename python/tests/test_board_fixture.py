"""The melvo_board fixture and melvo.sim, as a forwarder's own tests use them."""

import sys

import pytest

import melvo
import melvo.sim


@pytest.mark.melvo_board(temperature=41.5, mcu_version="V01.00.00")
def test_board_with_options(melvo_board):
    with melvo.Link.usb(melvo_board.port) as link:
        assert link.temperature() == 41.5
    state = melvo_board.ctl.show()
    assert (state["temperature"], state["mcu-version"], state["mcu-silent"]) == ("41.50", "V01.00.00", "off")


def test_silent_mcu_then_healthy_again(melvo_board):
    with melvo.Link.usb(melvo_board.port) as link:
        link.write(0x20, 0x5A)
        melvo_board.ctl.set("mcu-silent")
        assert melvo_board.ctl.show()["mcu-silent"] == "on"
        with pytest.raises(melvo.TimeoutError) as e:
            link.read(0x20)
        assert str(e.value) == "failed to read REQ_MULTIPLE_SPI ack"
        melvo_board.ctl.clear("mcu-silent")
        assert link.read(0x20) == 0x5A


def test_late_answer(melvo_board):
    with melvo.Link.usb(melvo_board.port) as link:
        melvo_board.ctl.set("mcu-late", 2500)
        assert melvo_board.ctl.show()["mcu-late"] == "2500"
        with pytest.raises(melvo.TimeoutError):
            link.temperature()
        melvo_board.ctl.clear("mcu-late")
        assert link.temperature() == 25.0


def test_register_set_from_outside(melvo_board):
    melvo_board.ctl.set("reg", 0x10, 0xAB)
    assert melvo_board.ctl.show()["reg 0x0010"] == "0xAB"
    with melvo.Link.usb(melvo_board.port) as link:
        assert link.read(0x10) == 0xAB


def test_refused_knob_raises(melvo_board):
    with pytest.raises(melvo.Error) as e:
        melvo_board.ctl.set("mcu-late", 0)
    assert str(e.value).startswith("ctl set mcu-late 0: ")


def test_serve_that_cannot_start():
    with pytest.raises(melvo.Error) as e:
        with melvo.sim.serve(mcu_version="TOO-LONG-VERSION"):
            pass
    assert str(e.value).startswith("melvo-sim serve did not start (status 2): ")


PROGRAM = """
import melvo
with melvo.Link.usb("/dev/ttyACM0") as link:
    print(link.temperature())
"""


def test_run_a_program_on_a_board_of_its_own():
    done = melvo.sim.run([sys.executable, "-c", PROGRAM], temperature=-12.5)
    assert (done.returncode, done.stdout) == (0, "-12.5\n")
    done = melvo.sim.run([sys.executable, "-c", PROGRAM], mcu_silent=True)
    assert done.returncode == 1
    assert done.stderr.splitlines()[-1] == "melvo.TimeoutError: failed to ping the concentrator MCU"
