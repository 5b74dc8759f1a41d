"""Watches person's heap once writing to standard output fails, as gdb sets
the first write(2)'s result to -errno as it returns, once with ENOSPC and
once with an errno the C library has no name for: nothing is allocated from
that failure until the diagnostic's write. The line, its one write(2) and
the status write-fails sees for every error."""
import errno

import gdb

import watch
from harness import UNNAMED, WRITE_ERROR
from watch import expect

ALLOCATORS = ["malloc", "calloc", "realloc", "aligned_alloc", "posix_memalign", "memalign",
              "operator new", "operator new[]"]

arch = watch.architecture()
# Some C libraries (musl) write a stream's buffer with writev.
wrote = watch.catch("write writev")
# Pending where the program or its libraries lack one: nothing to watch.
allocators = [gdb.Breakpoint(name) for name in ALLOCATORS]
for errno_value in (errno.ENOSPC, UNNAMED):
    what = f"write to standard output fails with errno {errno_value}: "
    for allocator in allocators:
        allocator.enabled = False
    allocations = []
    failed = armed = False
    for stop in watch.stops("run > /dev/null 2> /dev/null"):
        if wrote in stop:
            to = watch.register(arch.syscall_fd)
            if to == 1 and not failed and watch.returned(wrote):
                gdb.execute(f"set var {arch.syscall_result} = {-errno_value}")
                failed = armed = True
                # By now every library is loaded: a malloc must be watched.
                expect(f"{what}malloc watched", allocators[0].pending, False)
            elif to == 2 and not watch.returned(wrote):
                armed = False
            for allocator in allocators:
                allocator.enabled = armed
        elif armed:
            allocations.append(watch.backtrace(8))
        else:
            watch.unexpected(what)
    # Seen to take: the diagnostic's write ends the window, and the status.
    expect(f"{what}failure injected, diagnostic written, status",
           (failed, armed, watch.exit_codes), (True, False, [WRITE_ERROR]))
    if allocations:
        watch.report(f"{what}allocations after output failed:\n" + "\n".join(allocations))

watch.conclude()
