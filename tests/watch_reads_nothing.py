"""Watches what person reads from main's first instruction to the exit, in
any build with the symbol main: neither its arguments (its own name and one
given to leave alone) nor its environment, and no file, standard input
included, as it writes its lines and on each way to its diagnostic, where a
prefix taken from its own name would be read.

main takes no parameters, yet the C library's start-up calls it as
main(argc, argv, envp) from what the kernel put on the initial stack, read
there whatever main's declaration: at the first instruction the stack pointer
points at argc, then come argv[0...argc-1], a null, and envp, on every Linux
architecture. Each of the few hardware watchpoints watches one aligned
pointer-sized word for any access, so the words are watched in an order of
worth. argc may come in a register, so its use cannot be watched."""
import collections
import errno
import os
import shlex

import gdb

import watch
from harness import WRITE_ERROR, WRITTEN
from watch import expect

# Each run: what it is, the shell's redirections (a closed stream is where a
# program that opens a file would fill one), the calls on standard output
# whose first return gdb makes fail, with which error, and the status that
# says the run went that way; what it writes, run.py's other cases see.
Run = collections.namedtuple("Run", "what redirection fails status", defaults=(None, WRITTEN))
# Every way of standard output's with every way of standard error's.
OUTPUTS = {"to a file": ("> stdout", WRITTEN), "full": ("> /dev/full", WRITE_ERROR),
           "closed": (">&-", WRITE_ERROR)}
ERRORS = {"to a file": "2> stderr", "full": "2> /dev/full", "closed": "2>&-"}
RUNS = [Run(f"standard output {out}, standard error {err}", f"{to} {err_to}", status=status)
        for out, (to, status) in OUTPUTS.items() for err, err_to in ERRORS.items()] + [
    Run("the close of standard output failing", "> stdout 2> stderr", ("close", errno.ENOSPC),
        WRITE_ERROR),
    Run("a write to standard output failing with EPIPE", "> stdout 2> stderr",
        ("write writev", errno.EPIPE), WRITE_ERROR),
    Run("standard input closed", "> stdout 2> stderr <&-"),
]
ARGS = ["-q"]  # an argument to leave alone
READS = ["open", "openat", "openat2", "creat", "open_by_handle_at", "read", "readv",
         "pread64", "preadv", "preadv2", "readlink", "readlinkat", "getdents", "getdents64",
         "sendfile", "splice", "copy_file_range", "io_setup", "io_uring_setup"]


def c_string(address):
    return gdb.Value(address).cast(gdb.lookup_type("char").pointer()).string(encoding="latin-1")


def environ_address():
    """The environ the C library reads: the program's (a static build, a copy
    relocation), else the C library's, never the loader's private one."""
    found = set()
    for address, name, _ in watch.minimal_symbols():
        if name == "environ":
            library = gdb.solib_name(address)
            if library is None or os.path.basename(library).startswith("libc.so"):
                found.add((library is not None, address))
    if not found:
        raise gdb.GdbError("no environ in the program or its C library")
    return min(found)[1]


def initial_stack(given):
    """argv and envp as the kernel lays them out, checked against GIVEN."""
    size = watch.pointer_type().sizeof
    at = watch.register("$sp")
    # argc fills a slot of its own, as wide as a long.
    long = gdb.lookup_type("long")
    argc = int(gdb.Value(at).cast(long.pointer()).dereference())
    argv = at + long.sizeof
    expect("argc", argc, 1 + len(given))
    expect("argv[1...]",
           [c_string(watch.pointer_at(argv + size * i)) for i in range(1, argc)], given)
    expect("argv[argc]", watch.pointer_at(argv + size * argc), 0)
    return argv, argv + size * (argc + 1)


def watched_words(argv, envp, watchpoints):
    """The words to watch at main's first instruction, and what each is."""
    environ = environ_address()
    expect("environ at main", watch.pointer_at(environ), envp)
    name = watch.pointer_at(argv)
    basename = name + c_string(name).rfind("/") + 1
    slot = argv + watch.pointer_type().sizeof
    # Where reading the program's name by argv or program_invocation_name
    # begins; where program_invocation_short_name and __progname point, which
    # a read of the whole name passes; where reading or comparing argv[1]
    # begins; the slot that getenv, setenv and any walk of the environment
    # read; then, if one word holds two of these, environ and the slot argv[1].
    candidates = [(watch.word(name), "argv[0]"), (watch.word(basename), "argv[0]'s basename"),
                  (watch.word(watch.pointer_at(slot)), "argv[1]"), (envp, "envp[0]"),
                  (environ, "environ"), (slot, "the slot argv[1]")]
    words = {}
    for address, what in candidates:
        if address in words:
            words[address] += f" and {what}"
        elif len(words) < watchpoints:
            words[address] = what
    return words


def watch_run(arch, run):
    """Runs the program once as RUN says, watching it from main on."""
    gdb.execute(f"starti {shlex.join(ARGS)} {run.redirection}", to_string=True)
    argv, envp = initial_stack(ARGS)
    entry = gdb.Breakpoint("*main")
    stop = next(watch.stops("continue"), None)
    if stop is None or entry not in stop:
        raise gdb.GdbError(f"{run.what}: the program did not stop at main")
    watches = {}
    for address, what in watched_words(argv, envp, arch.watchpoints).items():
        print(f"{run.what}: watching {what} at {address:#x}")
        watches[gdb.Breakpoint(f"*(void **) {address:#x}", gdb.BP_WATCHPOINT, gdb.WP_ACCESS)] = what
    reads = watch.catch(" ".join(READS + list(arch.reads)))
    # A map of memory is a read where it maps a file, as malloc's do not (-1).
    maps = watch.catch(arch.mmap[0])
    fails = watch.catch(run.fails[0]) if run.fails else None
    failed = False
    for stop in watch.stops("continue"):
        hit = [watches[b] for b in stop if b in watches]
        # The sanitizers' allocator looks at the first letter of the program's
        # name (__progname) to decide whether the vDSO is usable.
        if hit and gdb.newest_frame().name() == "__sanitizer::CanUseVDSO":
            pass
        elif hit:
            watch.report(f"{run.what}: {' and '.join(hit)} accessed:\n{watch.backtrace()}")
        elif reads in stop:
            if not watch.returned(reads):
                watch.report(f"{run.what}: a call that opens or reads:\n{watch.backtrace()}")
        elif maps in stop:
            if not watch.returned(maps) and watch.register(arch.mmap[1]) & 0xffffffff != 0xffffffff:
                watch.report(f"{run.what}: a map of a file:\n{watch.backtrace()}")
        elif fails in stop:
            if watch.returned(fails) and watch.register(arch.syscall_fd) == 1 and not failed:
                gdb.execute(f"set var {arch.syscall_result} = {-run.fails[1]}")
                failed = True
        else:
            watch.unexpected(f"{run.what}: ")
    gdb.execute("delete", to_string=True)
    expect(f"{run.what}: exit status", watch.exit_codes, [run.status])


arch = watch.architecture()
for run in RUNS:
    watch_run(arch, run)
watch.conclude()
