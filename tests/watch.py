"""Watches person from inside gdb, for what its output cannot show.

usage: gdb -nx -batch -ex 'python watch = "WHAT"' -x watch.py --args PERSON
  WHAT is record: Person's declaration, and every Person from its
                  creation to the end of main; each first name is changed
                  once assigned, and the line written must follow it
          heap:   no allocation between the first failed write to
                  standard output and the diagnostic on standard error
Prints PASS or FAIL lines and quits with status 0 or 1.
"""
import os
import re
import tempfile

import gdb

NAMES = ["Tolbi", "Kerp", "Mosk"]
# What the record watch changes each name to once it is assigned, so that a
# line written from anything but the field shows.
RENAMED = ["X" + name[1:] for name in NAMES]
failures = []
stops = []
exit_code = []


def expect(what, got, want):
    if got != want:
        failures.append(f"{what}: got {got!r}, want {want!r}")


def text(string):
    """The bytes of a libstdc++ std::string, read from the inferior."""
    data = string["_M_dataplus"]["_M_p"]
    length = int(string["_M_string_length"])
    return bytes(gdb.selected_inferior().read_memory(data, length)).decode()


def run_to_next_stop(command):
    """Runs command; returns the breakpoints it stopped at, or None on exit."""
    stops.clear()
    gdb.execute(command, to_string=True)
    if not stops or stops[-1] is None:
        return None
    return stops[-1]


def on_stop(event):
    stops.append(list(getattr(event, "breakpoints", [])))


def on_exit(event):
    stops.append(None)
    exit_code.append(getattr(event, "exit_code", None))


def readable(reader, sofar):
    """What the FIFO holds so far, without waiting for more."""
    while True:
        try:
            chunk = os.read(reader, 4096)
        except BlockingIOError:
            return sofar
        if not chunk:
            return sofar
        sofar += chunk


def lines(count):
    return "".join(f"{name}\n" for name in RENAMED[:count]).encode()


def check_shape():
    """Person as the compiler wrote it: lastName private, then firstName
    public, both std::string, and no member declared by hand (ptype leaves
    out the implicit ones)."""
    string = gdb.lookup_type("std::string").strip_typedefs()
    fields = [(f.name, f.type.strip_typedefs() == string)
              for f in gdb.lookup_type("Person").fields()]
    expect("Person's fields, and whether each is a std::string", fields,
           [("lastName", True), ("firstName", True)])
    # Each field's line shortened to its name, as its type is checked above
    # and compilers spell it differently; a declared method keeps its line.
    shape = [re.sub(r"^[^()]* (\w+);$", r"\1;", line.strip())
             for line in gdb.execute("ptype Person", to_string=True).splitlines()]
    expect("ptype Person", shape,
           ["type = class Person {", "private:", "lastName;", "public:", "firstName;", "}"])


def watch_record(tmp):
    check_shape()
    # A FIFO, since gdb closes the pipes it inherits; opened without waiting,
    # so the test reads exactly what has reached it at each stop.
    fifo = os.path.join(tmp, "stdout")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    created = gdb.Breakpoint("Person::Person")
    destroyed = gdb.Breakpoint("Person::~Person")
    persons = []  # the address of each person, in order of creation
    destroyed_order = []
    naming = None  # the watch on the newest person's firstName
    received = b""

    def check_named(upto, when):
        for k, this in enumerate(persons[:upto]):
            person = this.dereference()
            expect(f"{when}: person {k + 1} firstName", text(person["firstName"]), RENAMED[k])
            expect(f"{when}: person {k + 1} lastName", text(person["lastName"]), "unknown")

    hit = run_to_next_stop(f"run > {fifo}")
    while hit is not None:
        if created in hit:
            this = gdb.selected_frame().read_var("this")
            k = len(persons)
            received = readable(reader, received)
            expect(f"output before person {k + 1} is created", received, lines(k))
            check_named(k, f"when person {k + 1} is created")
            gdb.execute("finish", to_string=True)
            person = this.dereference()
            expect(f"new person {k + 1} firstName", text(person["firstName"]), "unknown")
            expect(f"new person {k + 1} lastName", text(person["lastName"]), "unknown")
            persons.append(this)
            # The assignment ends by storing the new length.
            length = person["firstName"]["_M_string_length"].address
            naming = gdb.Breakpoint(f"*(unsigned long *) {int(length)}", gdb.BP_WATCHPOINT,
                                    gdb.WP_WRITE, internal=True)
        elif naming in hit:
            naming.delete()
            naming = None
            while gdb.selected_frame().name() != "main":
                gdb.execute("finish", to_string=True)
            k = len(persons) - 1
            first = persons[k].dereference()["firstName"]
            expect(f"person {k + 1} firstName once assigned", text(first), NAMES[k])
            gdb.selected_inferior().write_memory(first["_M_dataplus"]["_M_p"], RENAMED[k][:1])
        elif destroyed in hit:
            this = gdb.selected_frame().read_var("this")
            if not destroyed_order:
                received = readable(reader, received)
                expect("output before any person is destroyed", received, lines(3))
                check_named(len(persons), "at the end of main")
            destroyed_order.append(int(this))
        hit = run_to_next_stop("continue")
    received = readable(reader, received)
    os.close(reader)
    expect("persons created", len(persons), len(NAMES))
    expect("persons destroyed, last created first", destroyed_order,
           [int(this) for this in reversed(persons)])
    expect("standard output", received, lines(3))
    expect("exit status", exit_code, [0])


def watch_heap(tmp):
    err = os.path.join(tmp, "stderr")
    gdb.execute("catch syscall write", to_string=True)
    wrote = gdb.breakpoints()[-1]
    allocators = [gdb.Breakpoint(name) for name in ("malloc", "calloc", "realloc")]
    for allocator in allocators:
        allocator.enabled = False
    allocations = []
    armed = reported = False
    hit = run_to_next_stop(f"run > /dev/full 2> {err}")
    while hit is not None:
        if wrote in hit:
            fd = int(gdb.parse_and_eval("$rdi"))
            if fd == 1 and not reported:
                armed = True
            elif fd == 2:
                armed, reported = False, True
            for allocator in allocators:
                allocator.enabled = armed
        elif armed:
            frames = gdb.execute("backtrace 8", to_string=True)
            allocations.append(frames)
        hit = run_to_next_stop("continue")
    if allocations:
        failures.append("allocations after output failed:\n" + "\n".join(allocations))
    expect("diagnostic written", reported, True)
    with open(err, "rb") as f:
        expect("standard error", f.read(), b"person: write error: No space left on device\n")
    expect("exit status", exit_code, [1])


def main():
    gdb.execute("set pagination off")
    gdb.execute("set confirm off")
    gdb.execute("set breakpoint pending on")
    gdb.events.stop.connect(on_stop)
    gdb.events.exited.connect(on_exit)
    with tempfile.TemporaryDirectory() as tmp:
        try:
            {"record": watch_record, "heap": watch_heap}[watch](tmp)
        except Exception as e:  # gdb.error and Python's own alike
            failures.append(f"{type(e).__name__}: {e}")
    for failure in failures:
        print(f"FAIL: {failure}")
    if not failures:
        print(f"PASS: {watch}")
    gdb.execute(f"quit {1 if failures else 0}")


main()
