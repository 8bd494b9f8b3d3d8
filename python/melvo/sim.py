"""The virtual board (melvo-sim) for tests: a served board, or a program run
on one.

``serve(**options)`` starts ``melvo-sim serve`` and gives the board: its
port (the MCU's serial port, for :meth:`melvo.Link.usb`) and its control
socket, through which a test sets and clears faults while the board runs::

    with melvo.sim.serve(temperature=41.5) as board:
        with melvo.Link.usb(board.port) as link:
            board.ctl.set("mcu-silent")
            ...                       # every call now raises melvo.TimeoutError
            board.ctl.clear("mcu-silent")

``run(argv, **options)`` runs a program under ``melvo-sim run``, where the
board's serial port, spidev and I2C nodes are at their usual paths
(/dev/ttyACM0, /dev/spidev0.0, /dev/i2c-1) for the program and every process
it starts.

The options are melvo-sim's own, with ``_`` for ``-``: a value gives
``--name VALUE``, a tuple ``--name A B``, ``True`` a bare ``--name``
(``mcu_late=2500``, ``olvex_lock=(0, "never")``, ``verbose=True``). The
program is the one MELVO_SIM names, else ``melvo-sim`` on PATH.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import socket
import subprocess
import tempfile
from typing import Any, Dict, Iterator, List, Mapping, Optional, Sequence

from ._lib import Error

__all__ = ["Board", "Ctl", "serve", "run", "program"]

# The environment of melvo-sim run that a board started here must not inherit:
# it would reach the outer board instead of its own.
_OUTER = ("LD_PRELOAD", "MELVO_SIM_SOCKET", "MELVO_SIM_CTL", "MELVO_SIM_TTY", "MELVO_SIM_SPI", "MELVO_SIM_I2C")
# The words `clear` takes after a knob that has several values at once: the
# keys of show()'s dict.
_SELECTORS = {"reg": 1, "olvex-lock": 1, "olvex-stuck": 2, "olvex-reg": 2, "i2c-nak": 1}
_STOP_WAIT_S = 30


def program() -> str:
    """The melvo-sim program: MELVO_SIM, else ``melvo-sim`` on PATH."""
    found = os.environ.get("MELVO_SIM") or shutil.which("melvo-sim")
    if not found:
        raise Error("melvo-sim not found: install the melvo-sim package or set MELVO_SIM")
    return found


def _words(options: Mapping[str, Any]) -> List[str]:
    out: List[str] = []
    for key, value in options.items():
        flag = "--" + key.replace("_", "-")
        if value is True:
            out.append(flag)
        elif value is False or value is None:
            continue
        elif isinstance(value, (tuple, list)):
            out += [flag, *map(str, value)]
        else:
            out += [flag, str(value)]
    return out


def _own_environment(env: Optional[Mapping[str, str]]) -> Dict[str, str]:
    base = dict(os.environ if env is None else env)
    for name in _OUTER:
        base.pop(name, None)
    return base


class Ctl:
    """The control socket of a running board: one command a call, answered
    ``ok`` or ``error: WHY`` (raised as :class:`melvo.Error`)."""

    def __init__(self, path: str) -> None:
        #: The socket's path (what MELVO_SIM_CTL names under melvo-sim run).
        self.path = path

    def command(self, *words: object) -> List[str]:
        """Sends one command (``"set", "mcu-late", 300``) and returns the
        lines that came before its ``ok``."""
        line = " ".join(str(w) for w in words)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(self.path)
            except OSError as e:
                raise Error(f"no board to control at {self.path}: {e.strerror}") from e
            s.sendall(line.encode() + b"\n")
            with s.makefile("r", encoding="utf-8", newline="\n") as answer:
                lines: List[str] = []
                for reply in answer:
                    reply = reply.rstrip("\n")
                    if reply == "ok":
                        return lines
                    if reply.startswith("error: "):
                        raise Error(f"ctl {line}: {reply[len('error: '):]}")
                    lines.append(reply)
        raise Error(f"ctl {line}: the board hung up without an answer")

    def set(self, knob: str, *args: object) -> None:
        """Sets a knob from now on: ``set("mcu-silent")``, ``set("mcu-late", 300)``,
        ``set("olvex-lock", 0, "never")``."""
        self.command("set", knob, *args)

    def clear(self, knob: str, *args: object) -> None:
        """Puts a knob back as the board started: ``clear("mcu-silent")``,
        ``clear("reg", 0x10)``."""
        self.command("clear", knob, *args)

    def show(self) -> Dict[str, str]:
        """Every knob's state, by the words that ``clear`` takes: ``{"mcu-silent":
        "off", "mcu-late": "300", "temperature": "25.00", "olvex-lock 0":
        "never", "reg 0x0010": "0xAB", "olvex-stuck 0 0x10": "on", ...}``
        (``"reg": "none"`` when no register was set)."""
        state: Dict[str, str] = {}
        for line in self.command("show"):
            words = line.split(" ")
            knob, rest = words[0], words[1:]
            keep = _SELECTORS.get(knob, 0)
            if rest == ["none"]:
                keep = 0
            key = " ".join([knob, *rest[:keep]])
            state[key] = " ".join(rest[keep:]) or "on"
        return state


class Board:
    """A board that :func:`serve` started."""

    def __init__(self, port: str, pty: str, ctl: Ctl, process: "subprocess.Popen[str]", log: str) -> None:
        #: The MCU's serial port (a link to its pseudo-terminal), for Link.usb.
        self.port = port
        #: The pseudo-terminal the MCU is served on at start.
        self.pty = pty
        #: The board's control socket.
        self.ctl = ctl
        #: The melvo-sim serve process.
        self.process = process
        self._log = log

    def log(self) -> str:
        """What melvo-sim has written on its standard error so far."""
        with open(self._log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self) -> int:
        """Stops the server (as an interrupt does) and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(_STOP_WAIT_S)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode


@contextlib.contextmanager
def serve(**options: Any) -> Iterator[Board]:
    """Starts ``melvo-sim serve`` with `options` (see the module's help) and
    gives its :class:`Board`; the server ends with the block. Raises
    :class:`melvo.Error` with melvo-sim's lines when it does not start."""
    work = tempfile.mkdtemp(prefix="melvo-sim.")
    try:
        port, ctl, log = (os.path.join(work, n) for n in ("tty", "ctl", "stderr"))
        argv = [program(), "serve", "--link", port, "--ctl", ctl, *_words(options)]
        with open(log, "w", encoding="utf-8") as err:
            process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.DEVNULL,
                                       text=True, env=_own_environment(None))
        assert process.stdout is not None
        pty = process.stdout.readline().strip()
        if not pty:
            process.wait()
            with open(log, encoding="utf-8", errors="replace") as f:
                why = f.read().strip()
            raise Error(f"melvo-sim serve did not start (status {process.returncode}): {why}")
        board = Board(port, pty, Ctl(ctl), process, log)
        try:
            yield board
        finally:
            board.stop()
            process.stdout.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(argv: Sequence[str], *, env: Optional[Mapping[str, str]] = None, cwd: Optional[str] = None,
        input: Optional[str] = None, check: bool = False, **options: Any) -> "subprocess.CompletedProcess[str]":
    """Runs the program `argv` under ``melvo-sim run`` with `options` and
    returns its completed process (``returncode`` is the program's status,
    ``stdout`` and ``stderr`` its text, melvo-sim's lines included). With
    `check`, a non-zero status raises ``subprocess.CalledProcessError``."""
    command = [program(), "run", *_words(options), "--", *argv]
    return subprocess.run(command, env=_own_environment(env), cwd=cwd, input=input, check=check,
                          capture_output=True, text=True)
