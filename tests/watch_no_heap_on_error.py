"""Watches person's heap once writing to standard output fails.

gdb makes the first write(2) to standard output fail, by setting its result
to -errno as the call returns, once with ENOSPC and once with an errno the
C library has no name for. Proves that nothing is allocated from that
failure until the diagnostic is written, that the diagnostic is the only
write to standard error and a whole line, and that the status is 1.
"""
import gdb

import watch
from harness import FULL_DEVICE, UNNAMED, WRITE_ERROR, diagnostic
from watch import expect

PREFIX = diagnostic("")[:-1]
# errno, and the text that every C library gives for it; for UNNAMED, each
# has a text of its own, which the case write-fails checks.
ERRORS = [FULL_DEVICE, (UNNAMED, None)]
ALLOCATORS = ["malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign",
              "operator new", "operator new[]"]

arch = watch.architecture()
fd, buffer, size = arch.syscall_arguments
# Some C libraries (musl) write a stream's buffer with writev.
gdb.execute("catch syscall write writev", to_string=True)
wrote = gdb.breakpoints()[-1]
# Pending where the program or its libraries lack one: nothing to watch.
allocators = [gdb.Breakpoint(name) for name in ALLOCATORS]
for errno_value, reason in ERRORS:
    what = f"write to standard output fails with errno {errno_value}: "
    for allocator in allocators:
        allocator.enabled = False
    allocations = []
    diagnostics = []  # the bytes of each write to fd 2
    failed = armed = False
    watch.exit_codes.clear()
    for stop in watch.stops("run > /dev/null 2> stderr"):
        if wrote in stop:
            to = watch.register(fd)
            if to == 1 and not failed and watch.returned(wrote):
                gdb.execute(f"set var {arch.syscall_result} = {-errno_value}")
                failed = armed = True
                # By now every library is loaded: a malloc must be watched.
                expect(f"{what}malloc watched", allocators[0].pending, False)
            elif to == 2 and not watch.returned(wrote):
                diagnostics.append(bytes(gdb.selected_inferior().read_memory(
                    watch.register(buffer), watch.register(size))))
                armed = False
            for allocator in allocators:
                allocator.enabled = armed
        elif armed:
            allocations.append(watch.backtrace(8))
        else:
            watch.unexpected(what)
    expect(f"{what}failure injected", failed, True)
    if allocations:
        watch.report(f"{what}allocations after output failed:\n" + "\n".join(allocations))
    expect(f"{what}writes to standard error", len(diagnostics), 1)
    line = diagnostics[0] if diagnostics else b""
    # Whatever the C library calls the error, the line's form is fixed.
    expect(f"{what}a whole line with a reason",
           (line.startswith(PREFIX), len(line) > len(PREFIX) + 1, line.find(b"\n")),
           (True, True, len(line) - 1))
    if reason:
        expect(f"{what}diagnostic", line, diagnostic(reason))
    with open("stderr", "rb") as f:
        expect(f"{what}standard error", f.read(), line)
    expect(f"{what}exit status", watch.exit_codes, [WRITE_ERROR])

watch.conclude()
