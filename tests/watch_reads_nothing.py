"""Watches what person reads once main has begun, in any build.

usage: gdb -nx -batch -x watch_reads_nothing.py --args PERSON [ARGUMENT...]

Proves that from main's first instruction to the exit, the program touches
neither its arguments (its own name included) nor its environment, and
opens or reads no file, standard input included; and that it still writes
its 16 bytes and exits with status 0. Without ARGUMENT it is given one, so
that there is an argument to leave alone. Only the symbol main is needed,
so optimised builds are watched too.

main takes no parameters, but the C library's start-up calls it as
main(argc, argv, envp) all the same, and the x86-64 calling convention
puts those in rdi, rsi and rdx: at main's first instruction they are still
there, whatever main's declaration and however it is compiled. They are
checked against what gdb started the program with, and against environ.

x86-64 has four debug registers, each watching up to 8 aligned bytes, so
four words are watched for any access, in this order of worth:
- the first byte of argv[0], where reading the program's name by argv or
  program_invocation_name begins;
- the start of its basename, where program_invocation_short_name (and
  __progname) point, and which a read of the whole name passes;
- the first byte of argv[1], where reading or comparing it begins;
- envp[0], the slot that getenv, secure_getenv, setenv and a walk of the
  environment from main's third parameter or from environ all read;
then, if one word holds two of these, the variable environ itself and the
slot argv[1]. argc comes in a register, so its use cannot be watched.
Syscall catchpoints see every way of opening or reading a file, or
standard input.
"""
import os
import re
import shlex
import sys

import gdb

# Nothing written beside the sources: the suite leaves the tree as it was.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import watch  # noqa: E402
from harness import EXPECTED  # noqa: E402
from watch import expect  # noqa: E402

DEFAULT_ARGUMENT = "watched-argument"
DEBUG_REGISTERS = 4
READS = ["open", "openat", "openat2", "creat", "open_by_handle_at", "read", "readv",
         "pread64", "preadv", "preadv2", "readlink", "readlinkat", "getdents", "getdents64",
         "sendfile", "splice", "copy_file_range", "io_setup", "io_uring_setup"]


def word(address):
    return address & ~7


def pointer_at(address):
    return int.from_bytes(bytes(gdb.selected_inferior().read_memory(address, 8)), "little")


def c_string(address):
    return gdb.Value(address).cast(gdb.lookup_type("char").pointer()).string(
        encoding="latin-1")


def environ_address():
    """The environ the C library reads: the program's own where it has one
    (a static build, or a copy relocation), else the C library's, never the
    dynamic loader's private one."""
    found = set()
    for symbol in watch.minimal_symbols():
        if symbol.name == "environ":
            library = gdb.solib_name(symbol.address)
            if library is None or os.path.basename(library).startswith("libc.so"):
                found.add((library is not None, symbol.address))
    if not found:
        raise gdb.GdbError("no environ in the program or its C library")
    return min(found)[1]


def sanitizer_runtime(frame):
    """Whether an access is the sanitizers' own: their allocator's clock
    looks at the first letter of the program's name (__progname) to decide
    whether the vDSO is usable."""
    return frame.name() == "__sanitizer::CanUseVDSO"


def watched_words(given):
    """The words to watch, and what each is, found at main's first instruction."""
    argc = int(gdb.parse_and_eval("$rdi"))
    argv = int(gdb.parse_and_eval("$rsi"))
    envp = int(gdb.parse_and_eval("$rdx"))
    expect("argc", argc, 1 + len(given))
    expect("argv[1...]", [c_string(pointer_at(argv + 8 * i)) for i in range(1, argc)], given)
    expect("argv[argc]", pointer_at(argv + 8 * argc), 0)
    argument = pointer_at(argv + 8)
    expect("envp after argv's terminator", envp, argv + 8 * (argc + 1))
    environ = environ_address()
    expect("environ at main", pointer_at(environ), envp)
    name = pointer_at(argv)
    basename = name + c_string(name).rfind("/") + 1
    candidates = [(word(name), "argv[0]"), (word(basename), "argv[0]'s basename"),
                  (word(argument), "argv[1]"), (envp, "envp[0]"),
                  (environ, "environ"), (argv + 8, "the slot argv[1]")]
    words = {}
    for address, what in candidates:
        if address in words:
            words[address] += f" and {what}"
        elif len(words) < DEBUG_REGISTERS:
            words[address] = what
    return words


def watch_reads_nothing(tmp):
    if not gdb.parameter("args"):
        gdb.execute(f"set args {DEFAULT_ARGUMENT}")
    # Read before the run, as newer gdbs count the run's redirection in.
    args = gdb.parameter("args")
    out = os.path.join(tmp, "stdout")
    entry = gdb.Breakpoint("*main")
    stop = watch.run_to_next_stop(f"run {args} > {out}")
    if stop is None or entry not in stop.breakpoints:
        raise gdb.GdbError("the program did not stop at main")
    entry.delete()
    watches = {}
    for address, what in watched_words(shlex.split(args)).items():
        print(f"watching {what} at {address:#x}")
        watchpoint = gdb.Breakpoint(f"*(long *) {address:#x}", gdb.BP_WATCHPOINT,
                                    gdb.WP_ACCESS)
        watches[watchpoint] = what
    said = gdb.execute(f"catch syscall {' '.join(READS)}", to_string=True)
    names = {int(number): name for name, number in re.findall(r"'(\w+)' \[(\d+)\]", said)}
    reads = gdb.breakpoints()[-1]
    stop = watch.run_to_next_stop("continue")
    while stop is not None:
        hit = [watches[b] for b in stop.breakpoints if b in watches]
        if hit and sanitizer_runtime(gdb.newest_frame()):
            pass
        elif hit:
            watch.fail(f"{' and '.join(hit)} accessed:\n{watch.backtrace()}")
        elif reads in stop.breakpoints:
            if not watch.syscall_returned():
                call = int(gdb.parse_and_eval("$orig_rax"))
                watch.fail(f"{names.get(call, call)} called:\n{watch.backtrace()}")
        else:
            watch.fail(f"unexpected stop:\n{stop.text}{watch.backtrace()}")
        stop = watch.run_to_next_stop("continue")
    with open(out, "rb") as f:
        expect("standard output", f.read(), EXPECTED)
    expect("exit status", watch.exit_codes, [0])


watch.conclude("reads-nothing", watch_reads_nothing)
