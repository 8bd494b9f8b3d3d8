"""melvo: the concentrator board of a multi-channel radio gateway, from Python.

The bindings drive the board through the installed shared library
(libmelvo.so.0, or the file MELVO_LIBRARY names)::

    import melvo

    print(melvo.version())
    with melvo.Link.usb("/dev/ttyACM0") as link:
        link.write(0x20, 0x5A)
        assert link.read(0x20) == 0x5A
        with link.bulk():                 # one exchange over USB
            link.write_burst(0x100, bytes(range(16)))
        print(link.temperature())
        with link.kesto() as kesto:
            kesto.bringup(868_100_000)
            counts = kesto.scan(868_100_000, samples=1000)

A call the library fails raises :class:`melvo.Error`, whose text is the
library's last ERROR line (:class:`melvo.TimeoutError` when the MCU did not
answer); a number out of its range raises ``ValueError`` naming the bound
before anything reaches the board. Every line the library prints goes to the
``logging`` logger ``melvo`` at its level.

:mod:`melvo.sim` serves the virtual board (``melvo-sim``) for tests; the
pytest fixture ``melvo_board`` gives one to each test.
"""

from ._lib import Error, TimeoutError
from ._link import Kesto, Link, Radio, dac_configure, version

# Shown as melvo's own, in tracebacks and in pydoc.
for _name in ("Error", "TimeoutError", "Link", "Kesto", "Radio", "dac_configure", "version"):
    globals()[_name].__module__ = __name__
del _name

__all__ = ["Error", "TimeoutError", "Link", "Kesto", "Radio", "dac_configure", "version"]
