#!/usr/bin/python3
"""A tour of the board from Python: a register, a burst in one bulk
exchange, a bit field, the temperature, a kesto scan, and what a failure
raises.

    board_tour.py [DEVICE]

DEVICE is the board's MCU port (default /dev/ttyACM0). Try it without a
board:

    melvo-sim run -- python3 board_tour.py

The library's own lines go to the logging logger "melvo" (here to standard
error, from WARNING up); the script prints its results.
"""

import logging
import os
import sys

import melvo
import melvo.sim

FREQ = 868_100_000


def main() -> int:
    logging.basicConfig(level=logging.WARNING, format="%(name)s: %(message)s")
    port = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyACM0"
    with melvo.Link.usb(port) as link:
        link.write(0x0020, 0x5A)
        print(f"board_tour: register 0x0020 reads {link.read(0x0020):02X}")
        with link.bulk():
            link.write_burst(0x0100, bytes([0xDE, 0xAD, 0xBE, 0xEF]))
        print(f"board_tour: registers 0x0100..0x0103 read {link.read_burst(0x0100, 4).hex(' ').upper()}")
        link.write_field(0x0020, 4, 4, 0x3)
        print(f"board_tour: field 7:4 of 0x0020 is {link.read_field(0x0020, 4, 4)}, "
              f"the register {link.read(0x0020):02X}")
        print(f"board_tour: temperature {link.temperature():.1f} C")
        with link.kesto() as kesto:
            kesto.bringup(FREQ)
            counts = kesto.scan(FREQ, 256)
            print(f"board_tour: kesto scan on {FREQ} Hz: {sum(counts)} samples over {len(counts)} levels")
        try:
            link.read(0x8000)
        except ValueError as e:
            print(f"board_tour: refused before the call: {e}")
        # Under melvo-sim run the board's control socket is at hand: the MCU
        # goes silent for one read.
        ctl = os.environ.get("MELVO_SIM_CTL")
        if ctl:
            melvo.sim.Ctl(ctl).set("mcu-silent")
            try:
                link.read(0x0020)
            except melvo.TimeoutError as e:
                print(f"board_tour: with the MCU silent: {type(e).__name__}: {e}")
            finally:
                melvo.sim.Ctl(ctl).clear("mcu-silent")
            print(f"board_tour: and back: register 0x0020 reads {link.read(0x0020):02X}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
