"""What the gdb watches of person share; each watch is a script of its own.

usage: gdb -nx -batch -x watch_CASE.py --args PERSON [ARGS...]

A watch is named after the case that runs it, imports this module from the
folder it lives in, runs the program under gdb as many times as it needs,
and ends with watch.conclude(CASE, body), which prints "PASS: CASE" or one
"FAIL: ..." line per failure and quits gdb with status 0 or 1.
"""
import collections
import re
import tempfile

import gdb

failures = []
exit_codes = []  # the status of each run that ended, in order
_stops = []

# Where a command left the program: the breakpoints it stopped at, and what
# gdb said of the stop (a syscall catchpoint tells entry from return only there).
Stop = collections.namedtuple("Stop", "breakpoints text")


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def fail(message):
    failures.append(message)


MinimalSymbol = collections.namedtuple("MinimalSymbol", "address name rest")


def minimal_symbols():
    """The minimal symbols of the program and the libraries loaded so far:
    the address, the linkage name, and what gdb lists after the section
    (the demangled name, where there is one, and the object file)."""
    listing = gdb.execute("maint print msymbols", to_string=True)
    return [MinimalSymbol(int(m.group(1), 16), m.group(2), m.group(3)) for m in re.finditer(
        r"^\[\s*\d+\] \S+ (0x[0-9a-f]+) (\S+) section \S+\s*(.*)$", listing, re.M)]


def _on_stop(event):
    _stops.append(list(getattr(event, "breakpoints", [])))


def _on_exit(event):
    _stops.append(None)
    exit_codes.append(getattr(event, "exit_code", None))


def run_to_next_stop(command):
    """Runs command; returns the Stop it ended at, or None once the program
    has exited."""
    _stops.clear()
    text = gdb.execute(command, to_string=True)
    if not _stops or _stops[-1] is None:
        return None
    return Stop(_stops[-1], text)


def backtrace(depth=6):
    return gdb.execute(f"backtrace {depth}", to_string=True).rstrip()


def syscall_returned():
    """Whether a syscall catchpoint stopped on the call's return, not its
    entry: x86-64 Linux shows rax as -ENOSYS on entry, the result after."""
    return int(gdb.parse_and_eval("$rax")) != -38


def conclude(name, body):
    """Runs body(tmp), with a scratch folder, then reports and quits gdb."""
    for setting in ("pagination off", "confirm off", "breakpoint pending on"):
        gdb.execute(f"set {setting}")
    gdb.events.stop.connect(_on_stop)
    gdb.events.exited.connect(_on_exit)
    with tempfile.TemporaryDirectory() as tmp:
        try:
            body(tmp)
        except Exception as e:  # gdb.error and Python's own alike
            failures.append(f"{type(e).__name__}: {e}")
    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print(f"PASS: {name}")
    gdb.execute(f"quit {1 if failures else 0}")
