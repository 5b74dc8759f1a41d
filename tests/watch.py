"""What the gdb watches of person share; each watch is a script of its own.

usage: gdb -nx -batch -iex SETUP -x watch_CASE.py --args PERSON [ARGS...]
       where SETUP, which harness.watch() gives, is
       "python import sys; sys.dont_write_bytecode = True; sys.path.insert(0, 'TESTS')"
       and TESTS the folder of this module and of harness.py

A watch is named after the case that runs it, imports this module and
harness.py, runs the program under gdb as many times as it needs, and ends
with watch.conclude(CASE, body), which prints "PASS: CASE" and quits gdb
with status 0, or prints one "FAIL: ..." line per failure and quits with 1,
or, where the watch cannot be made on this architecture, prints "SKIP: why"
and quits with 77, as a skipped case exits.
"""
import collections
import os
import re
import tempfile

import gdb
from harness import SKIP

failures = []
exit_codes = []  # the status of each run that ended, in order
_stops = []

# Where a command left the program: the breakpoints it stopped at, and what
# gdb said of the stop.
Stop = collections.namedtuple("Stop", "breakpoints text")

# What a watch must name by register or by number, per architecture as gdb
# names it: the registers holding a syscall's first arguments and its result
# at a catchpoint, how many hardware watchpoints there are, and the calls
# that read a file which this architecture has and others do not.
Architecture = collections.namedtuple("Architecture",
                                      "syscall_arguments syscall_result watchpoints reads")
ARCHITECTURES = {
    "i386:x86-64": Architecture(("$rdi", "$rsi", "$rdx"), "$rax", 4, ()),
    "i386": Architecture(("$ebx", "$ecx", "$edx"), "$eax", 4, ("sendfile64", "readdir")),
}


class Skip(Exception):
    """The watch cannot be made here; raised before it has checked anything."""


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def report(message):
    """Records a failure; the watch goes on, and conclude() prints them all."""
    failures.append(message)


def architecture():
    """What the watch must know of the program's architecture; skips the
    case where it knows nothing."""
    name = gdb.selected_inferior().architecture().name()
    if name not in ARCHITECTURES:
        raise Skip(f"the watch knows no registers of the architecture {name}")
    return ARCHITECTURES[name]


def pointer_type():
    return gdb.lookup_type("void").pointer()


def pointer_at(address):
    """The pointer stored at ADDRESS, as wide and in the byte order the
    program's are."""
    return int(gdb.Value(address).cast(pointer_type().pointer()).dereference())


def word(address):
    """The start of the pointer-sized word that holds ADDRESS."""
    return address - address % pointer_type().sizeof


def register(name):
    """A register's value, unsigned, as wide as a pointer."""
    return int(gdb.parse_and_eval(name).cast(pointer_type()))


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
    # gdb prints what it says of a stop on its standard output, which
    # to_string does not capture: so that is caught in a file meanwhile.
    with tempfile.TemporaryFile() as said:
        gdb.flush()
        saved = os.dup(1)
        os.dup2(said.fileno(), 1)
        try:
            text = gdb.execute(command, to_string=True)
            gdb.flush()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        said.seek(0)
        text += said.read().decode(errors="replace")
    if not _stops or _stops[-1] is None:
        return None
    return Stop(_stops[-1], text)


def stops(command):
    """Runs command, then continues after each stop; yields each Stop, until
    the program has exited."""
    stop = run_to_next_stop(command)
    while stop is not None:
        yield stop
        stop = run_to_next_stop("continue")


def syscall(stop):
    """The syscall a catchpoint stopped at, and whether at its return rather
    than its entry, as gdb says of the stop."""
    m = re.search(r"\((call to|returned from) syscall (\w+)\)", stop.text)
    if not m:
        raise gdb.GdbError(f"not a syscall's stop: {stop.text}")
    return m.group(2), m.group(1) == "returned from"


def backtrace(depth=6):
    return gdb.execute(f"backtrace {depth}", to_string=True).rstrip()


def conclude(name, body):
    """Runs body(tmp), with a scratch folder, then reports and quits gdb."""
    for setting in ("pagination off", "confirm off", "breakpoint pending on"):
        gdb.execute(f"set {setting}")
    gdb.events.stop.connect(_on_stop)
    gdb.events.exited.connect(_on_exit)
    skipped = None
    with tempfile.TemporaryDirectory() as tmp:
        try:
            body(tmp)
        except Skip as e:
            skipped = str(e)
        except Exception as e:  # gdb.error and Python's own alike
            failures.append(f"{type(e).__name__}: {e}")
    for failure in failures:
        print(f"FAIL: {failure}")
    if failures:
        gdb.execute("quit 1")
    if skipped:
        print(f"SKIP: {skipped}")
        gdb.execute(f"quit {SKIP}")
    print(f"PASS: {name}")
    gdb.execute("quit 0")
