"""Watches the limits of person's write-error line, in a debug build on
glibc's path (2.32 on): a reason as long as the line's room and longer is
cut whole; reasonOf, called by gdb with buffers too small for its text and
one just large enough, keeps the text inside; an errno set as main begins
goes unnamed when std::cout fails with neither a write nor an errno."""
import errno

import gdb

import watch
from harness import UNNAMED, WRITE_ERROR, read
from watch import expect

REASON_OF = "'(anonymous namespace)::reasonOf'"
ERRNO = "*((int *(*)(void)) __errno_location)()"
PREFIX = b"person: write error: "
LINE = 256  # reportWriteError's line, '\n' included
UNKNOWN = f"Unknown error {UNNAMED}".encode()
SENTINEL = b"\xa5" * 8

if "strerrordesc_np" not in gdb.execute(f"disassemble {REASON_OF}", to_string=True):
    watch.skip("reasonOf calls strerror_r, as glibc before 2.32 has no strerrordesc_np")
chosen = gdb.Breakpoint("strerrordesc_np")
room = LINE - 1 - len(PREFIX)
for length in (room, room + 1, LINE - 1):
    reason = bytes(ord("a") + k % 26 for k in range(length))
    for stop in watch.stops("run > /dev/full 2> stderr"):
        if chosen in stop:  # glibc's text swapped in reasonOf's scratch buffer
            caller = gdb.selected_frame().older()
            expect("reasonOf's scratch buffer", int(caller.read_var("size")), LINE)
            scratch = int(caller.read_var("scratch"))
            gdb.selected_inferior().write_memory(scratch, reason + b"\0")
            gdb.execute(f"return (const char *) {scratch}", to_string=True)
    expect(f"a reason of {length} bytes: status and standard error",
           (watch.exit_codes, read("stderr")), ([WRITE_ERROR], PREFIX + reason[:room] + b"\n"))
chosen.delete()

start, fwrite = gdb.Breakpoint("*main", temporary=True), gdb.Breakpoint("fwrite", temporary=True)
for stop in watch.stops("run > stdout 2> stderr"):
    if start in stop:
        # Each buffer zeroed, as the program gives its own, between sentinels.
        inferior, n = gdb.selected_inferior(), len(SENTINEL)
        memory = int(gdb.parse_and_eval("((void *(*)(unsigned long)) malloc)(64)"))
        for size in range(len(b"Unknown error ") + 1, len(UNKNOWN) + 2):
            inferior.write_memory(memory, SENTINEL + bytes(size) + SENTINEL)
            got = gdb.parse_and_eval(f"{REASON_OF}({UNNAMED}, (char *) {memory + n}, {size})")
            after = bytes(inferior.read_memory(memory, size + 2 * n))
            text = after[n:].split(b"\0")[0]
            # Whole if it fits, else a prefix: a number not fitting is omitted.
            want = UNKNOWN if size > len(UNKNOWN) else UNKNOWN[:len(text)]
            expect(f"reasonOf({UNNAMED}) in {size} bytes: returned, sentinels, last byte, text",
                   (int(got), after[:n] + after[-n:], after[-n - 1], text),
                   (memory + n, SENTINEL * 2, 0, want))
        gdb.execute(f"set var {ERRNO} = {errno.EIO}")
        expect("errno set as main begins", int(gdb.parse_and_eval(ERRNO)), errno.EIO)
    elif fwrite in stop:  # std::cout's first: nothing written, errno as it was
        gdb.execute("return (unsigned long) 0", to_string=True)
expect("a stale errno: status, standard output and standard error",
       (watch.exit_codes, read("stdout"), read("stderr")),
       ([WRITE_ERROR], b"", b"person: write error\n"))
watch.conclude()
