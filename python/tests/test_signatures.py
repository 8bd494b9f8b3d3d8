"""The bindings' ctypes signatures against the C declarations of the headers
(MELVO_INCLUDE_DIRS, else the installed /usr/include/melvo): a changed C
signature fails here, not on a gateway."""

import ctypes
import os
import re
from ctypes import POINTER

import pytest

from melvo import _lib

DIRS = os.environ.get("MELVO_INCLUDE_DIRS", "/usr/include/melvo").split(":")

SCALARS = {
    "void": None, "int": ctypes.c_int, "unsigned int": ctypes.c_uint, "bool": ctypes.c_bool,
    "float": ctypes.c_float, "size_t": ctypes.c_size_t, "uint8_t": ctypes.c_uint8, "uint16_t": ctypes.c_uint16,
    "uint32_t": ctypes.c_uint32, "int8_t": ctypes.c_int8, "int16_t": ctypes.c_int16, "int32_t": ctypes.c_int32,
    "char *": ctypes.c_char_p, "void *": ctypes.c_void_p, "melvo_log_sink": _lib.LOG_SINK,
}


def headers_text():
    text = ""
    for d in DIRS:
        for name in sorted(os.listdir(d)):
            if name.endswith(".h"):
                with open(os.path.join(d, name), encoding="utf-8") as f:
                    text += f.read() + "\n"
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    # Preprocessor lines end with no semicolon: each becomes one.
    return re.sub(r"^\s*#.*$", ";", text, flags=re.M)


def ctype(c, enums):
    """The ctypes type of a C type: an enumeration is an int, const goes."""
    c = re.sub(r"\bconst\b", "", c)
    c = re.sub(r"\benum\s+", "", c)
    c = re.sub(r"\s*\*", " *", " ".join(c.split())).strip()
    if c in SCALARS:
        return SCALARS[c]
    base = c[:-2] if c.endswith(" *") else c
    if base in enums:
        return POINTER(ctypes.c_int) if c.endswith(" *") else ctypes.c_int
    if c.endswith(" *") and base in SCALARS and SCALARS[base] is not None:
        return POINTER(SCALARS[base])
    raise AssertionError(f"no ctypes type for the C type '{c}'")


def parameter_type(p):
    """A parameter's type: its declaration without its name."""
    p = p.strip()
    m = re.match(r"^(.*?[\s*])([A-Za-z_]\w*)$", p)
    return m.group(1) if m and m.group(1).strip() not in ("", "const", "unsigned") else p


def declarations(names):
    """The declared result and argument types of the functions `names`."""
    text = headers_text()
    enums = set(re.findall(r"typedef\s+enum\s+\w*\s*(?:\w+\([^)]*\))?\s*\{[^}]*\}\s*(\w+)\s*;", text))
    enums |= set(re.findall(r"\benum\s+(\w+)\s*\{", text))
    found = {}
    # An optional export macro (upper case) before the result's type; an
    # optional attribute macro after the parameters.
    pattern = re.compile(r"(?:^|(?<=[;}{]))\s*(?:[A-Z][A-Z0-9_]*\s+)*((?:const\s+)?(?:unsigned\s+)?[a-z_]\w*\s*\**)\s*"
                         r"\b(\w+)\s*\(([^()]*)\)\s*(?:[A-Z][A-Z0-9_]*(?:\([^()]*\))?\s*)?;")
    for m in pattern.finditer(text):
        result, name, params = m.groups()
        if name not in names:
            continue
        params = params.strip()
        args = [] if params in ("", "void") else [ctype(parameter_type(p), enums) for p in params.split(",")]
        found[name] = (ctype(result, enums), args)
    return found


def shown(t):
    if t is None:
        return "void"
    if hasattr(t, "_type_") and isinstance(t._type_, type) and t.__name__.startswith("LP_"):
        return shown(t._type_) + " *"
    return t.__name__


def test_parser_takes_an_export_macro_and_attributes(tmp_path, monkeypatch):
    (tmp_path / "x.h").write_text("/* doc */\nMELVO_API int cnx_com_open(int com_type, const char *device_path);\n"
                                  "MELVO_API const char *melvo_version(void) MELVO_TIME_ENTRY(x);\n")
    monkeypatch.setattr(__import__(__name__), "DIRS", [str(tmp_path)])
    assert declarations({"cnx_com_open", "melvo_version"}) == {"cnx_com_open": (ctypes.c_int, [ctypes.c_int, ctypes.c_char_p]),
                              "melvo_version": (ctypes.c_char_p, [])}


@pytest.mark.parametrize("name", sorted(_lib.SIGNATURES))
def test_signature_matches_the_header(name):
    declared = declarations({name})
    assert name in declared, f"{name} is not declared in {DIRS}"
    c_result, c_args = declared[name]
    py_result, py_args = _lib.SIGNATURES[name]
    assert (shown(py_result), [shown(a) for a in py_args]) == (shown(c_result), [shown(a) for a in c_args])
