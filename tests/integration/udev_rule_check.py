#!/usr/bin/python3
"""Checks udev rule files as udev reads them: every line that is not blank
or a comment is a rule of KEY op "value" pairs apart by commas, each key one
udev knows, with an attribute where the key takes one and an operator the key
allows; every GOTO has its LABEL further down. Prints one line for each
fault, "FILE:LINE: what", and exits 1 when there was one."""
import re
import sys

# key: (operators it takes, whether it takes {attribute}: "yes", "no", "may")
MATCH = ("==", "!=")
ASSIGN = ("=", "+=", "-=", ":=")
KEYS = {
    "ACTION": (MATCH, "no"), "DEVPATH": (MATCH, "no"), "KERNEL": (MATCH, "no"),
    "SUBSYSTEM": (MATCH, "no"), "DRIVER": (MATCH, "no"), "KERNELS": (MATCH, "no"),
    "SUBSYSTEMS": (MATCH, "no"), "DRIVERS": (MATCH, "no"), "ATTRS": (MATCH, "yes"),
    "TAGS": (MATCH, "no"), "CONST": (MATCH, "yes"), "TEST": (MATCH, "may"),
    "PROGRAM": (MATCH, "no"), "RESULT": (MATCH, "no"),
    "NAME": (MATCH + ASSIGN, "no"), "SYMLINK": (MATCH + ASSIGN, "no"),
    "ATTR": (MATCH + ASSIGN, "yes"), "SYSCTL": (MATCH + ASSIGN, "yes"),
    "ENV": (MATCH + ASSIGN, "yes"), "TAG": (MATCH + ASSIGN, "no"),
    "OWNER": (ASSIGN, "no"), "GROUP": (ASSIGN, "no"), "MODE": (ASSIGN, "no"),
    "SECLABEL": (ASSIGN, "yes"), "RUN": (ASSIGN, "may"), "IMPORT": (ASSIGN + MATCH, "yes"),
    "OPTIONS": (ASSIGN, "no"), "LABEL": (("=",), "no"), "GOTO": (("=",), "no"),
}
PAIR = re.compile(r'\s*([A-Z_]+)(\{[^}]*\})?\s*(==|!=|\+=|-=|:=|=)\s*"((?:[^"\\]|\\.)*)"\s*(,|$)')


def rules(text):
    """(line number, rule text) of each rule, continuation lines joined."""
    number, joined = 0, ""
    for i, line in enumerate(text.split("\n"), 1):
        if not joined:
            number = i
        if line.endswith("\\"):
            joined += line[:-1]
            continue
        joined += line
        if joined.strip() and not joined.lstrip().startswith("#"):
            yield number, joined
        joined = ""


def pair_faults(key, attr, op):
    if key not in KEYS:
        return ["unknown key %s" % key]
    ops, takes = KEYS[key]
    faults = []
    if takes == "yes" and attr is None:
        faults.append("%s needs {attribute}" % key)
    if takes == "no" and attr is not None:
        faults.append("%s takes no {attribute}" % key)
    if op not in ops:
        faults.append("%s does not take %s" % (key, op))
    return faults


def value_faults(key, value):
    if key == "MODE" and not re.fullmatch(r"0[0-7]{3}", value):
        return ["MODE %s is not an octal mode" % value]
    return []


def check(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    faults, gotos, labels = [], [], {}
    for number, rule in rules(text):
        at, found = 0, []
        while at < len(rule):
            m = PAIR.match(rule, at)
            if m is None:
                faults.append((number, "not KEY op \"value\": %s" % rule[at:].strip()))
                break
            key, attr, op, value, comma = m.groups()
            found.append(key)
            faults += [(number, f) for f in pair_faults(key, attr, op) + value_faults(key, value)]
            if key == "GOTO":
                gotos.append((number, value))
            if key == "LABEL":
                labels.setdefault(value, number)
            at = m.end()
            if comma == "," and at >= len(rule.rstrip()):
                faults.append((number, "a comma ends the rule"))
    for number, label in gotos:
        if labels.get(label, 0) <= number:
            faults.append((number, "GOTO %s has no LABEL after it" % label))
    for number, what in sorted(faults):
        print("%s:%d: %s" % (path, number, what))
    return not faults


if __name__ == "__main__":
    ok = True
    for name in sys.argv[1:]:
        ok = check(name) and ok
    sys.exit(0 if ok and len(sys.argv) > 1 else 1)
