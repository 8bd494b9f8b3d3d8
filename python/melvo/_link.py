"""The concentrator link, its register radios and its kesto, and the DAC."""

from __future__ import annotations

import contextlib
import ctypes
import os
import time
from ctypes import c_float, c_int, c_int16, c_uint8, c_uint16
from typing import Dict, Iterator, List, Optional, Union

from . import _lib
from ._lib import Error, TimeoutError

__all__ = ["Link", "Kesto", "Radio", "dac_configure", "version"]

_COM_SPI = 0
_COM_USB = 1
_MAX_ADDRESS = 0x7FFF
_MAX_BURST = 0xFFFF
_SCAN_LEVELS = 33
_SCAN_POLL_S = 0.010
_SCAN_COMPLETED = 3
_SCAN_ON_GOING = 1
_SCAN_STATES = {0: "NONE", 1: "ON_GOING", 2: "ABORTED", 3: "COMPLETED", 4: "UNKNOWN"}
_BANDWIDTHS = {125: 4, 250: 5}
_MAX_SWEEP_CHANNELS = 1000
_OLVEX_FIELDS = 51
_DAC_ADDRESS = 0x0C


def _bounded(name: str, value: object, low: int, high: int, what: str, hexa: bool = False) -> int:
    """`value` as an int from `low` to `high`, else the ValueError that names
    the bound (a TypeError for a value that is no integer)."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name} takes an integer, not {type(value).__name__}")
    if not low <= value <= high:
        shown = (lambda v: f"0x{v:X}" if v >= 0 else str(v)) if hexa else str
        raise ValueError(f"{name} takes {what} from {shown(low)} to {shown(high)}, not {shown(value)}")
    return value


def _address(addr: object) -> int:
    return _bounded("addr", addr, 0, _MAX_ADDRESS, "a register address", hexa=True)


def _mux(mux: object) -> int:
    return _bounded("mux", mux, 0, 0xFF, "a mux target")


def _frequency(name: str, hz: object) -> int:
    return _bounded(name, hz, 1, 0xFFFFFFFF, "a frequency in Hz")


def _bandwidth(khz: object) -> int:
    if khz not in _BANDWIDTHS or isinstance(khz, bool):
        raise ValueError(f"bandwidth_khz takes 125 or 250, not {khz!r}")
    return _BANDWIDTHS[khz]  # type: ignore[index]


def version() -> str:
    """The version of the libmelvo in use, "MAJOR.MINOR.PATCH"."""
    return _lib.call("melvo_version", check=lambda r: r is not None).decode()


# The link open in this process, if any: the library holds one.
_open_link: Optional["Link"] = None


class Link:
    """The concentrator link of the process, over USB (the board's MCU on a
    serial port) or SPI (a spidev device).

    Open it with :meth:`Link.usb` or :meth:`Link.spi`, preferably in a
    ``with`` block, which closes it::

        with melvo.Link.usb("/dev/ttyACM0") as link:
            link.write(0x20, 0x5A)
            print(hex(link.read(0x20)))

    The library holds one link per process: opening a second while one is
    open raises :class:`melvo.Error`. Calls from several threads are made one
    at a time. A child made by ``os.fork()`` cannot use its parent's link
    (each call raises :class:`melvo.Error`): it opens its own.

    Register methods take ``mux``, the target behind the board's SPI
    multiplexer (0, the default, is the concentrator itself).
    """

    def __init__(self, road: str, path: str) -> None:
        """Use :meth:`Link.usb` or :meth:`Link.spi`."""
        global _open_link
        com_type = _COM_USB if road == "usb" else _COM_SPI
        with _lib.lock:
            current = _open_link
            if current is not None and not current.closed and current._pid == os.getpid():
                raise Error(f"a link is already open in this process ({current.road} {current.path}): close it first")
            _lib.call("cnx_com_open", com_type, os.fsencode(path),
                      refused=f"cannot open the concentrator link on {path}")
            self.road: str = road
            self.path: str = path
            self.closed: bool = False
            self._pid = os.getpid()
            self._bulk_depth = 0
            self._kesto: Optional[Kesto] = None
            _open_link = self

    @classmethod
    def usb(cls, path: str) -> "Link":
        """Opens the link over USB: the board's MCU on the serial port `path`
        (such as /dev/ttyACM0). Raises :class:`melvo.TimeoutError` when the
        MCU does not answer, :class:`melvo.Error` for any other failure."""
        return cls("usb", path)

    @classmethod
    def spi(cls, path: str) -> "Link":
        """Opens the link over SPI: the spidev device `path` (such as
        /dev/spidev0.0)."""
        return cls("spi", path)

    def __enter__(self) -> "Link":
        return self

    def __exit__(self, *exc: object) -> None:
        if not self.closed:
            self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<melvo.Link {self.road} {self.path} {state}>"

    def _usable(self) -> None:
        if self._pid != os.getpid():
            raise Error(f"this link was opened by process {self._pid}: a forked child must open its own link "
                        "(melvo.Link.usb or melvo.Link.spi)")
        if self.closed:
            raise Error(f"the link on {self.path} is closed")

    def close(self) -> None:
        """Closes the link (the kesto's link first, when it is connected).
        The link counts as closed even when closing failed (which raises)."""
        global _open_link
        self._usable()
        with _lib.lock:
            try:
                if self._kesto is not None and self._kesto.connected:
                    self._kesto.close()
            finally:
                self.closed = True
                if _open_link is self:
                    _open_link = None
                _lib.call("cnx_com_close")

    # ----------------------------------------------------------- registers

    def read(self, addr: int, *, mux: int = 0) -> int:
        """Reads one register: its value, 0 to 255."""
        self._usable()
        data = c_uint8()
        _lib.call("cnx_com_r", _mux(mux), _address(addr), ctypes.byref(data))
        return data.value

    def write(self, addr: int, value: int, *, mux: int = 0) -> None:
        """Writes one register (in a :meth:`bulk` block over USB, stored until
        the block ends)."""
        self._usable()
        _lib.call("cnx_com_w", _mux(mux), _address(addr), _bounded("value", value, 0, 0xFF, "a byte", hexa=True))

    def read_burst(self, addr: int, n: int, *, mux: int = 0) -> bytes:
        """Reads `n` registers from `addr` on. Over USB one burst is at most
        what one request carries (:attr:`chunk_size` is a safe size)."""
        self._usable()
        addr = _address(addr)
        n = _bounded("n", n, 1, _MAX_BURST, "a register count")
        buf = (c_uint8 * n)()
        _lib.call("cnx_com_rb", _mux(mux), addr, buf, n)
        return bytes(buf)

    def write_burst(self, addr: int, data: Union[bytes, bytearray, memoryview], *, mux: int = 0) -> None:
        """Writes the bytes of `data` to the registers from `addr` on."""
        self._usable()
        addr = _address(addr)
        raw = bytes(data)
        _bounded("len(data)", len(raw), 1, _MAX_BURST, "a register count")
        buf = (c_uint8 * len(raw)).from_buffer_copy(raw)
        _lib.call("cnx_com_wb", _mux(mux), addr, buf, len(raw))

    @staticmethod
    def _field(offset: int, width: int) -> None:
        _bounded("offset", offset, 0, 7, "a bit position")
        _bounded("width", width, 1, 8 - offset, "a field width at that offset")

    def read_field(self, addr: int, offset: int, width: int, *, mux: int = 0) -> int:
        """Reads the `width`-bit field from bit `offset` of a register,
        right-aligned."""
        self._field(offset, width)
        return (self.read(addr, mux=mux) >> offset) & ((1 << width) - 1)

    def write_field(self, addr: int, offset: int, width: int, value: int, *, mux: int = 0) -> None:
        """Changes the `width`-bit field from bit `offset` of a register and
        keeps its other bits (read-modify-write; over USB the MCU does both,
        on the concentrator itself)."""
        self._usable()
        self._field(offset, width)
        value = _bounded("value", value, 0, (1 << width) - 1, f"a {width}-bit field value", hexa=True)
        _lib.call("cnx_com_rmw", _mux(mux), _address(addr), offset, width, value)

    @contextlib.contextmanager
    def bulk(self) -> Iterator["Link"]:
        """A block whose register writes go to the board in one exchange at
        its end (over USB; over SPI each goes out at once)::

            with link.bulk():
                for i in range(16):
                    link.write(0x100 + i, i)

        The writes are flushed when the block ends, also when it ends by an
        exception: nothing stored is dropped unsaid. A failed flush raises
        :class:`melvo.Error` (its writes are lost and must be made again);
        when the block ended by an exception and the flush failed too, the
        exception goes on with a note saying so. Reads are refused inside
        the block over USB.
        """
        self._usable()
        outermost = self._bulk_depth == 0
        if outermost:
            _lib.call("cnx_com_set_write_mode", 1)
        self._bulk_depth += 1
        try:
            yield self
        except BaseException as failure:
            self._bulk_depth -= 1
            if outermost:
                try:
                    _lib.call("cnx_com_flush")
                except Error as flush:
                    failure.add_note(f"melvo: the bulk block's writes were not sent: {flush}")
            raise
        self._bulk_depth -= 1
        if outermost:
            _lib.call("cnx_com_flush")

    @property
    def chunk_size(self) -> int:
        """The largest burst the link's road moves in one transfer."""
        self._usable()
        return int(_lib.call("cnx_com_chunk_size", check=lambda r: r != 0))

    def temperature(self) -> float:
        """The board's temperature in degrees Celsius, as the MCU measures
        it (USB only: raises :class:`melvo.Error` over SPI)."""
        self._usable()
        t = c_float()
        _lib.call("cnx_com_get_temperature", ctypes.byref(t))
        return round(t.value, 2)

    # ------------------------------------------------------------- radios

    def radio(self, n: int) -> "Radio":
        """The register radio `n` (0 or 1) behind the SPI multiplexer (SPI
        only)."""
        self._usable()
        return Radio(self, _bounded("radio", n, 0, 1, "a radio number"))

    def kesto(self, spi_path: Optional[str] = None) -> "Kesto":
        """Connects to the auxiliary radio: over USB through this link (no
        path), over SPI on its own spidev device `spi_path` (such as
        /dev/spidev0.1). A context manager; :meth:`close` disconnects it,
        as closing the link does."""
        self._usable()
        if self.road == "spi" and not spi_path:
            raise ValueError("spi_path names the kesto's own spidev device over SPI (such as /dev/spidev0.1)")
        k = Kesto(self, spi_path if self.road == "spi" else None)
        self._kesto = k
        return k


class Radio:
    """A register radio (0 or 1) behind the concentrator's SPI multiplexer,
    from :meth:`Link.radio`. Fields are numbered 0 to 50."""

    def __init__(self, link: Link, n: int) -> None:
        self.link = link
        self.n = n

    def setup(self, frequency_hz: int, *, radio_type: int = 1, clkout_radio: int = 0, enable: bool = True) -> None:
        """Brings the radio up on `frequency_hz`: clock output (driven when
        this radio is `clkout_radio`), the settings of `radio_type` (1: 2 MHz
        step, 2: 4 MHz step) and, when `enable`, the common settings, the
        frequency and the wait for the PLL's lock. Raises
        :class:`melvo.Error` when a write did not read back or the PLL did
        not lock."""
        self.link._usable()
        _bounded("radio_type", radio_type, 1, 2, "a radio type")
        _bounded("clkout_radio", clkout_radio, 0, 1, "a radio number")
        _lib.call("olvex_setup", self.n, clkout_radio, bool(enable), radio_type,
                  _bounded("frequency_hz", frequency_hz, 0, 0xFFFFFFFF, "a frequency in Hz"),
                  refused=f"radio {self.n} did not come up")

    def read(self, field: int) -> int:
        """Reads field `field` of the radio, right-aligned."""
        self.link._usable()
        data = c_uint8()
        _lib.call("olvex_reg_r", _bounded("field", field, 0, _OLVEX_FIELDS - 1, "a field number"),
                  ctypes.byref(data), self.n, refused=f"radio {self.n}: reading field {field} failed")
        return data.value

    def write(self, field: int, value: int) -> None:
        """Writes field `field` of the radio and reads it back."""
        self.link._usable()
        _lib.call("olvex_reg_w", _bounded("field", field, 0, _OLVEX_FIELDS - 1, "a field number"),
                  _bounded("value", value, 0, 0xFF, "a byte", hexa=True), self.n,
                  refused=f"radio {self.n}: writing field {field} failed")


class Kesto:
    """The auxiliary radio, from :meth:`Link.kesto`: bring-up,
    listen-before-talk, spectral scans and sweeps. A scan's counts are 33
    numbers, the samples heard at each level of :attr:`levels`."""

    def __init__(self, link: Link, spi_path: Optional[str]) -> None:
        self.link = link
        self.connected = False
        self.bandwidth_khz = 125
        #: The levels (dBm) of the last scan's counts, strongest first.
        self.levels: List[int] = []
        com_type = _COM_SPI if spi_path else _COM_USB
        _lib.call("kesto_connect", com_type, os.fsencode(spi_path) if spi_path else None,
                  refused="cannot connect to the kesto")
        self.connected = True

    def __enter__(self) -> "Kesto":
        return self

    def __exit__(self, *exc: object) -> None:
        if self.connected:
            self.close()

    def _usable(self) -> None:
        self.link._usable()
        if not self.connected:
            raise Error("the kesto is disconnected")

    def close(self) -> None:
        """Disconnects from the kesto."""
        self.link._usable()
        self.connected = False
        _lib.call("kesto_disconnect")

    def bringup(self, freq_hz: int, bandwidth_khz: int = 125) -> None:
        """The whole bring-up: patch image, image calibration for the band of
        `freq_hz`, set-up, and the receiver tuned to `freq_hz` with
        `bandwidth_khz` (125 or 250)."""
        self._usable()
        code = _bandwidth(bandwidth_khz)
        _lib.call("kesto_bringup", _frequency("freq_hz", freq_hz), code)
        self.bandwidth_khz = bandwidth_khz

    def tune(self, freq_hz: int, bandwidth_khz: Optional[int] = None) -> None:
        """Tunes the receiver to `freq_hz` (with the bring-up's bandwidth
        unless `bandwidth_khz` is given)."""
        self._usable()
        khz = self.bandwidth_khz if bandwidth_khz is None else bandwidth_khz
        _lib.call("kesto_set_rx_params", _frequency("freq_hz", freq_hz), _bandwidth(khz))

    def lbt_start(self, scan_time_us: int, threshold_dbm: int) -> None:
        """Starts listen-before-talk for `scan_time_us` (128 or 5000) against
        `threshold_dbm` (-128 to 127) and returns once that time has passed."""
        self._usable()
        if scan_time_us not in (128, 5000) or isinstance(scan_time_us, bool):
            raise ValueError(f"scan_time_us takes 128 or 5000, not {scan_time_us!r}")
        _lib.call("kesto_lbt_start", scan_time_us, _bounded("threshold_dbm", threshold_dbm, -128, 127, "a level in dBm"))

    def lbt_stop(self) -> None:
        """Stops listen-before-talk."""
        self._usable()
        _lib.call("kesto_lbt_stop")

    def lbt(self, scan_time_us: int, threshold_dbm: int) -> None:
        """Listen-before-talk once: :meth:`lbt_start`, then :meth:`lbt_stop`."""
        self.lbt_start(scan_time_us, threshold_dbm)
        self.lbt_stop()

    def scan(self, freq_hz: int, samples: int, *, rssi_offset: int = 0, timeout_ms: int = 10000) -> List[int]:
        """A spectral scan of `samples` samples (1 to 65535) on `freq_hz`:
        the count of samples at each of the 33 :attr:`levels` (from
        `rssi_offset` down, 4 dB apart). Raises :class:`melvo.TimeoutError`
        when no result came within `timeout_ms` (the scan is aborted)."""
        self._usable()
        samples = _bounded("samples", samples, 1, 0xFFFF, "a sample count")
        rssi_offset = _bounded("rssi_offset", rssi_offset, -128, 127, "an offset in dB")
        timeout_ms = _bounded("timeout_ms", timeout_ms, 1, 3600000, "milliseconds")
        self.tune(freq_hz)
        _lib.call("kesto_spectral_scan_start", samples)
        deadline = time.monotonic() + timeout_ms / 1000.0
        state = c_int()
        while True:
            _lib.call("kesto_spectral_scan_status", ctypes.byref(state))
            if state.value == _SCAN_COMPLETED:
                break
            if state.value != _SCAN_ON_GOING:
                raise Error(f"the scan ended as {_SCAN_STATES.get(state.value, 'UNKNOWN')}",
                            call="kesto_spectral_scan_status")
            if time.monotonic() >= deadline:
                _lib.call("kesto_spectral_scan_abort")
                raise TimeoutError(f"no scan result within {timeout_ms} ms (scan aborted)",
                                   call="kesto_spectral_scan_status")
            time.sleep(_SCAN_POLL_S)
        levels = (c_int16 * _SCAN_LEVELS)()
        counts = (c_uint16 * _SCAN_LEVELS)()
        _lib.call("kesto_spectral_scan_get_results", rssi_offset, levels, counts)
        self.levels = list(levels)
        return list(counts)

    def sweep(self, start_hz: int, stop_hz: int, step_hz: int, samples: int, *, rssi_offset: int = 0,
              timeout_ms: int = 10000) -> Dict[int, List[int]]:
        """A scan on each channel from `start_hz` to `stop_hz` (included when
        a step lands on it), `step_hz` apart, at most 1000 channels: each
        channel's counts by its frequency. Bring the kesto up first (on
        `start_hz`'s band)."""
        _frequency("start_hz", start_hz)
        _frequency("stop_hz", stop_hz)
        _frequency("step_hz", step_hz)
        if stop_hz < start_hz:
            raise ValueError(f"stop_hz {stop_hz} lies below start_hz {start_hz}")
        channels = (stop_hz - start_hz) // step_hz + 1
        if channels > _MAX_SWEEP_CHANNELS:
            raise ValueError(f"{channels} channels from start_hz to stop_hz; at most {_MAX_SWEEP_CHANNELS} "
                             "(a larger step_hz)")
        return {f: self.scan(f, samples, rssi_offset=rssi_offset, timeout_ms=timeout_ms)
                for f in range(start_hz, stop_hz + 1, step_hz)}


def dac_configure(bus: str = "/dev/i2c-1", addr: int = _DAC_ADDRESS) -> None:
    """Brings the board's DAC on the I2C bus `bus` at 7-bit address `addr`
    into its known state: software reset, normal operation, internal
    reference on. It needs no concentrator link."""
    addr = _bounded("addr", addr, 0, 0x7F, "a 7-bit I2C address", hexa=True)
    fd = c_int(-1)
    with _lib.lock:
        if _lib.library.i2c_linuxdev_open(os.fsencode(bus), addr, ctypes.byref(fd)) != 0:
            raise Error(f"cannot open I2C bus {bus} at address 0x{addr:02X}: {os.strerror(ctypes.get_errno())}",
                        call="i2c_linuxdev_open")
        try:
            _lib.call("ad5338r_configure", fd.value, addr)
        finally:
            _lib.library.i2c_linuxdev_close(fd.value)
