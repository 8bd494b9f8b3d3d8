#!/usr/bin/env python3
"""Compares what a library exports (a shared one's dynamic symbols, a static
one's global symbols) with what its public headers declare MELVO_API. Prints each name found on one side
only and exits 1 when there is any.

    check_exports.py NM LIBRARY TIME64 HEADER...

TIME64 is 1 on a target whose library carries a second, _time64 entry for
each function that takes a time record (MELVO_TIME_ENTRY), else 0.
"""
import re
import subprocess
import sys

DECLARATION = re.compile(r"\bMELVO_API\b([^;{]*?)\b(\w+)\s*(?:[(\[]([^;]*))?;")


def declared(headers, time64):
    names = set()
    for path in headers:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        text = re.sub(r"^\s*#.*$", " ", text, flags=re.M)
        for m in DECLARATION.finditer(text):
            names.add(m.group(2))
            if time64 and "MELVO_TIME_ENTRY" in (m.group(3) or ""):
                names.add(m.group(2) + "_time64")
    return names


def exported(nm, library):
    which = ["-g"] if library.endswith(".a") else ["-D"]
    out = subprocess.run([nm, *which, "--defined-only", library], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        # Names beginning with two underscores are the toolchain's own (a
        # sanitizer's markers beside each exported variable, for example).
        if len(fields) >= 3 and not fields[2].startswith("__"):
            names.add(fields[2].split("@")[0])
    return names


def main(argv):
    if len(argv) < 5:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    nm, library, time64, headers = argv[1], argv[2], argv[3] == "1", argv[4:]
    want = declared(headers, time64)
    have = exported(nm, library)
    for name in sorted(want - have):
        print(f"declared in a public header, not exported: {name}")
    for name in sorted(have - want):
        print(f"exported, not declared in a public header: {name}")
    if want != have:
        return 1
    print(f"{len(have)} exported symbols, each declared in a public header")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
