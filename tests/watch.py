"""What gdb's watches of person share; each runs the program as often as it
needs, in the case's folder, and ends with conclude()."""
import collections
import re

import gdb
from harness import SKIP

failures = []
# Records a failure: the watch goes on, and conclude() prints them all.
report = failures.append
exit_codes = []  # each ended run's status in the last stops(), in order
_stops = []

# What a watch must name by register or number, per architecture as gdb
# names it: the registers of a syscall's first argument and result at a
# catchpoint, the count of hardware watchpoints, the calls reading a file
# that only it has, and its call that maps memory with the descriptor's.
Architecture = collections.namedtuple("Architecture",
                                      "syscall_fd syscall_result watchpoints reads mmap")
ARCHITECTURES = {
    "i386:x86-64": Architecture("$rdi", "$rax", 4, (), ("mmap", "$r8")),
    "i386": Architecture("$ebx", "$eax", 4, ("sendfile64", "readdir"), ("mmap2", "$edi")),
}


def expect(what, got, want):
    if got != want:
        report(f"{what}: got {got!r}, want {want!r}")


def skip(why):
    print(f"SKIP: {why}")
    gdb.execute(f"quit {SKIP}")


def architecture():
    """What the watch must know of the program's architecture, or a skip."""
    name = gdb.selected_inferior().architecture().name()
    if name not in ARCHITECTURES:
        skip(f"the watch knows no registers of the architecture {name}")
    return ARCHITECTURES[name]


def pointer_type():
    return gdb.lookup_type("void").pointer()


def pointer_at(address):
    """The pointer at ADDRESS, in the program's width and byte order."""
    return int(gdb.Value(address).cast(pointer_type().pointer()).dereference())


def word(address):
    """The start of the pointer-sized word that holds ADDRESS."""
    return address - address % pointer_type().sizeof


def register(name):
    """A register's value, unsigned, as wide as a pointer."""
    return int(gdb.parse_and_eval(name).cast(pointer_type()))


def minimal_symbols():
    """The minimal symbols of the program and the libraries loaded so far: the
    address, the linkage name, and the demangled name if any and the object."""
    listing = gdb.execute("maint print msymbols", to_string=True)
    return [(int(m.group(1), 16), m.group(2), m.group(3)) for m in re.finditer(
        r"^\[\s*\d+\] \S+ (0x[0-9a-f]+) (\S+) section \S+\s*(.*)$", listing, re.M)]


def _on_exit(event):
    _stops.append(None)
    exit_codes.append(getattr(event, "exit_code", None))


for setting in ("pagination off", "confirm off", "breakpoint pending on"):
    gdb.execute(f"set {setting}")
gdb.events.stop.connect(lambda event: _stops.append(list(getattr(event, "breakpoints", []))))
gdb.events.exited.connect(_on_exit)


def stops(command):
    """Each stop's breakpoints from COMMAND on, continuing until the exit."""
    exit_codes.clear()
    while True:
        _stops.clear()
        gdb.execute(command, to_string=True)
        if not _stops or _stops[-1] is None:
            return
        yield _stops[-1]
        command = "continue"


def catch(calls):
    gdb.execute(f"catch syscall {calls}", to_string=True)
    return gdb.breakpoints()[-1]


def returned(catchpoint):
    """Whether a syscall CATCHPOINT stopped at a call's return: it stops at
    each call's entry, then at its return, and each run counts anew."""
    return catchpoint.hit_count % 2 == 0


def backtrace(depth=6):
    return gdb.execute(f"backtrace {depth}", to_string=True).rstrip()


def unexpected(what):
    """Records a stop that the watch did not ask for, with gdb's word on it."""
    said = gdb.execute("info program", to_string=True).strip()
    report(f"{what}unexpected stop: {said}\n{backtrace()}")


def conclude():
    """Prints each failure, or PASS, and quits gdb with a case's status."""
    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print("PASS")
    gdb.execute(f"quit {1 if failures else 0}")
