"""The shared libmelvo, its calls' ctypes signatures, its lines and its lock.

Everything that touches the C library passes through here: the one table of
signatures (the signature test compares it with the installed headers), the
log sink that sends each line to the ``logging`` logger ``melvo`` and keeps
the ERROR lines of the call in progress, and the lock that serialises the
library's calls, whose state (one link per process) is shared by every
thread.
"""

from __future__ import annotations

import builtins
import ctypes
import logging
import os
import re
import threading
from ctypes import (POINTER, c_bool, c_char_p, c_float, c_int, c_int8, c_int16, c_size_t, c_uint, c_uint8,
                    c_uint16, c_uint32, c_void_p)
from typing import Any, Callable, List, Optional

__all__ = ["Error", "TimeoutError", "LIBRARY_NAME", "SIGNATURES", "call", "library", "logger"]

#: The loader's name of the library: the SONAME the libmelvo0 package installs.
LIBRARY_NAME = "libmelvo.so.0"

#: The logger that receives every line the library prints, at the line's level.
logger = logging.getLogger("melvo")

#: The library's log sink: void (*)(enum melvo_log_level, const char *, void *).
LOG_SINK = ctypes.CFUNCTYPE(None, c_int, c_char_p, c_void_p)

# Every C function the bindings call, with its result and argument types. An
# enumeration travels as c_int; char * as c_char_p.
SIGNATURES = {
    "melvo_version": (c_char_p, []),
    "melvo_log_set_sink": (None, [LOG_SINK, c_void_p]),
    "cnx_com_open": (c_int, [c_int, c_char_p]),
    "cnx_com_close": (c_int, []),
    "cnx_com_w": (c_int, [c_uint8, c_uint16, c_uint8]),
    "cnx_com_r": (c_int, [c_uint8, c_uint16, POINTER(c_uint8)]),
    "cnx_com_rmw": (c_int, [c_uint8, c_uint16, c_uint8, c_uint8, c_uint8]),
    "cnx_com_wb": (c_int, [c_uint8, c_uint16, POINTER(c_uint8), c_uint16]),
    "cnx_com_rb": (c_int, [c_uint8, c_uint16, POINTER(c_uint8), c_uint16]),
    "cnx_com_set_write_mode": (c_int, [c_uint]),
    "cnx_com_flush": (c_int, []),
    "cnx_com_chunk_size": (c_size_t, []),
    "cnx_com_get_temperature": (c_int, [POINTER(c_float)]),
    "cnx_com_target": (c_void_p, []),
    "kesto_connect": (c_int, [c_int, c_char_p]),
    "kesto_disconnect": (c_int, []),
    "kesto_bringup": (c_int, [c_uint32, c_uint8]),
    "kesto_set_rx_params": (c_int, [c_uint32, c_uint8]),
    "kesto_lbt_start": (c_int, [c_uint32, c_int8]),
    "kesto_lbt_stop": (c_int, []),
    "kesto_spectral_scan_start": (c_int, [c_uint16]),
    "kesto_spectral_scan_status": (c_int, [POINTER(c_int)]),
    "kesto_spectral_scan_get_results": (c_int, [c_int8, POINTER(c_int16), POINTER(c_uint16)]),
    "kesto_spectral_scan_abort": (c_int, []),
    "olvex_reg_r": (c_int, [c_uint8, POINTER(c_uint8), c_uint8]),
    "olvex_reg_w": (c_int, [c_uint8, c_uint8, c_uint8]),
    "olvex_setup": (c_int, [c_uint8, c_uint8, c_bool, c_int, c_uint32]),
    "i2c_linuxdev_open": (c_int, [c_char_p, c_uint8, POINTER(c_int)]),
    "i2c_linuxdev_close": (c_int, [c_int]),
    "ad5338r_configure": (c_int, [c_int, c_uint8]),
}


class Error(Exception):
    """A library call failed (it returned -1).

    ``str(error)`` is the library's last ERROR line of the call without its
    level word (``"failed to ping the concentrator MCU"``), or what was
    refused when the library printed none. ``error.lines`` holds every ERROR
    line of the call as printed, lowest layer first; ``error.call`` names the
    C function.
    """

    def __init__(self, message: str, lines: Optional[List[str]] = None, call: str = "") -> None:
        super().__init__(message)
        self.lines: List[str] = list(lines or [])
        self.call: str = call


class TimeoutError(Error, builtins.TimeoutError):
    """The board's MCU did not answer within the library's bound (or a scan
    gave no result in time): a caller may wait and try again. Also a
    built-in ``TimeoutError``."""


# "ERROR: text" or "ERROR(function: line): text": the text.
_LEVEL_WORD = re.compile(r"^ERROR(?:\([^)]*\))?:\s*")
# The lines of an MCU that kept silent past the library's bound.
_TIMEOUT_LINE = re.compile(r"no ACK from the MCU within|took no more bytes within")


def error_text(line: str) -> str:
    """An ERROR line without its level word."""
    return _LEVEL_WORD.sub("", line, count=1)


def library_path() -> str:
    """Where the library is loaded from: MELVO_LIBRARY when set, else the
    loader's own search for libmelvo.so.0."""
    return os.environ.get("MELVO_LIBRARY") or LIBRARY_NAME


def _load() -> ctypes.CDLL:
    path = library_path()
    try:
        lib = ctypes.CDLL(path, use_errno=True)
    except OSError as e:
        raise ImportError(f"melvo: cannot load {path} ({e}); install libmelvo0 or set MELVO_LIBRARY") from e
    for name, (restype, argtypes) in SIGNATURES.items():
        f = getattr(lib, name)
        f.restype = restype
        f.argtypes = argtypes
    return lib


library = _load()

# The library's state is one per process: one call at a time, from any thread.
# Re-entrant, so that a wrapper may make several calls as one step.
lock = threading.RLock()
# The ERROR lines of the call in progress (only touched with the lock held:
# the sink runs in the thread that made the call).
_error_lines: List[str] = []
_LEVELS = {0: logging.DEBUG, 1: logging.INFO, 2: logging.WARNING, 3: logging.ERROR}


def _sink(level: int, line: bytes, _context: Any) -> None:
    text = line.decode("utf-8", "replace")
    if level == 3:
        _error_lines.append(text)
    logger.log(_LEVELS.get(level, logging.INFO), "%s", text)


# Referenced for the life of the process: the library keeps the pointer.
_sink_ref = LOG_SINK(_sink)
library.melvo_log_set_sink(_sink_ref, None)


def raise_for(name: str, lines: List[str], refused: str = "") -> None:
    """Raises the Error of the failed call `name` from its ERROR lines."""
    if lines:
        message = error_text(lines[-1])
    else:
        message = refused or f"{name} failed"
    cls = TimeoutError if any(_TIMEOUT_LINE.search(x) for x in lines) else Error
    raise cls(message, lines, name)


def call(name: str, *args: Any, refused: str = "", check: Callable[[Any], bool] = lambda r: r == 0) -> Any:
    """Calls the C function `name` with the lock held; raises Error (from its
    ERROR lines, else `refused`) when `check` says its result is a failure."""
    with lock:
        del _error_lines[:]
        result = getattr(library, name)(*args)
        lines = list(_error_lines)
        del _error_lines[:]
    if not check(result):
        raise_for(name, lines, refused)
    return result


def _after_fork_in_child() -> None:
    # A lock another thread of the parent held at the fork stays held for
    # good in the child: the child starts with a fresh one.
    global lock
    lock = threading.RLock()
    del _error_lines[:]


os.register_at_fork(after_in_child=_after_fork_in_child)
