"""Watches every Person of person, in a build with debug information: how
Person is declared, and each person's fields from its creation through its
naming to its destruction, with the lines out at each step, and the status."""
import os
import re

import gdb

import watch
from harness import EXPECTED, read
from watch import expect

NAMES = EXPECTED.decode().splitlines()
# What the watch changes each name to once it is assigned, so that a line
# written from anything but the field shows.
RENAMED = ["X" + name[1:] for name in NAMES]
# A std::string as gdb names its type: the library may put it in an inline
# namespace of its own (libstdc++'s __cxx11, libc++'s __1).
NS = r"std::(?:__\w+::)?"
STRING_TYPEDEF = re.compile(rf"^{NS}string$")
STRING = re.compile(rf"^{NS}basic_string<char, {NS}char_traits<char>, {NS}allocator<char> >$")


def lines(count):
    return "".join(f"{name}\n" for name in RENAMED[:count]).encode()


def linkage_name(demangled):
    """The linkage name of the one minimal symbol that DEMANGLED matches."""
    found = {name for _, name, rest in watch.minimal_symbols() if demangled.search(rest)}
    if len(found) != 1:
        raise gdb.GdbError(f"symbols matching {demangled.pattern}: {sorted(found)}")
    return found.pop()


class Reader:
    """Reads a std::string as the program's own C++ library writes it, naming
    no internals: its operator<< for std::string, on std::clog into the file
    stderr, unbuffered in libstdc++ and libc++; unlike std::cerr, tied to no
    stream, since a read flushing std::cout would hide a missing flush."""

    def __init__(self, string_type):
        # The end of a demangled name: ") " or the line's end, never "@plt".
        end = r"(?=\s|$)"
        self.insert = linkage_name(re.compile(
            rf"{NS}operator<<(?:\[abi:\w+\])? ?<char, .*>\({NS}basic_ostream<char, {NS}char_traits<char> >&, "
            rf"{re.escape(str(string_type))} const&\){end}"))
        self.clog = linkage_name(re.compile(rf"^{NS}clog{end}"))

    def text(self, string):
        before = os.path.getsize("stderr")
        gdb.parse_and_eval(f"((void *(*)(void *, const void *)) '{self.insert}')"
                           f"((void *) &'{self.clog}', (const void *) {int(string.address)})")
        return read("stderr")[before:].decode(errors="replace")


def text_address(field, text):
    """Where the field's TEXT lies, in its own bytes or where one of its words
    points; None, after a failure, unless in exactly one place."""
    inferior = gdb.selected_inferior()
    start, size = int(field.address), field.type.sizeof
    storage = bytes(inferior.read_memory(start, size))
    held = text.encode() + b"\0"  # std::string keeps its text terminated
    places = {start + m.start() for m in re.finditer(re.escape(held), storage)}
    step = watch.pointer_type().sizeof
    for offset in range(0, size - step + 1, step):
        pointer = watch.pointer_at(start + offset)
        try:
            if bytes(inferior.read_memory(pointer, len(held))) == held:
                places.add(pointer)
        except gdb.MemoryError:
            pass
    if len(places) != 1:
        watch.report(f"{text!r} found at {sorted(map(hex, places))} in the field")
        return None
    return places.pop()


def check_shape():
    """Person as compiled: lastName private, firstName public, both std::string
    described whole, no member declared by hand (ptype omits the implicit)."""
    person = gdb.lookup_type("Person")
    fields = [(f.name, bool(STRING_TYPEDEF.match(str(f.type))),
               bool(STRING.match(str(f.type.strip_typedefs())))) for f in person.fields()]
    expect("Person's fields, whether each is named std::string and is a basic_string<char>",
           fields, [("lastName", True, True), ("firstName", True, True)])
    # Each field's line shortened to its name, as its type is checked above
    # and libraries spell it differently; a declared method keeps its line.
    shape = [re.sub(r"^[^()]* (\w+);$", r"\1;", line.strip())
             for line in gdb.execute("ptype Person", to_string=True).splitlines()]
    # Newer gdbs leave out the label of a class's leading members, which
    # are private by default.
    if shape[:1] == ["type = class Person {"] and shape[1:2] not in (
            ["private:"], ["public:"], ["protected:"]):
        shape.insert(1, "private:")
    expect("ptype Person", shape,
           ["type = class Person {", "private:", "lastName;", "public:", "firstName;", "}"])
    # The debug information describes the string type whole, its members'
    # types too and not only by name (gdb gives such a type no size), so that
    # gdb can show a Person to whoever debugs the program.
    string_type = person["firstName"].type.strip_typedefs()
    expect("members of the string type described by name only", undescribed(string_type), [])
    return string_type


def undescribed(t, depth=0):
    """The members of T, and theirs, whose types are named, not described."""
    found = []
    for f in t.fields():
        member = f.type.strip_typedefs()
        if member.code in (gdb.TYPE_CODE_STRUCT, gdb.TYPE_CODE_UNION):
            if member.sizeof == 0:
                found.append(f"{f.name}: {member}")
            elif depth < 3:
                found += undescribed(member, depth + 1)
    return found


def watch_record():
    string_type = check_shape()
    created = gdb.Breakpoint("Person::Person")
    destroyed = gdb.Breakpoint("Person::~Person")
    persons = []  # each person, in order of creation
    destroyed_order = []
    naming = None  # the watch on the newest person's firstName
    reader = None

    def check_named(upto, when):
        for k, person in enumerate(persons[:upto]):
            expect(f"{when}: person {k + 1} firstName", reader.text(person["firstName"]),
                   RENAMED[k])
            expect(f"{when}: person {k + 1} lastName", reader.text(person["lastName"]), "unknown")

    for stop in watch.stops("run > stdout 2> stderr"):
        if created in stop:
            this = gdb.selected_frame().read_var("this")
            k = len(persons)
            # First, as reading a field through the library must not be what
            # gets a line out. A file, not a terminal: stdio buffers fully.
            expect(f"output before person {k + 1} is created", read("stdout"), lines(k))
            if naming is not None:
                watch.report(f"person {k} was not named before person {k + 1} was created")
                naming.delete()
                naming = None
            reader = reader or Reader(string_type)
            check_named(k, f"when person {k + 1} is created")
            gdb.execute("finish", to_string=True)
            person = this.dereference()
            expect(f"new person {k + 1} firstName", reader.text(person["firstName"]), "unknown")
            expect(f"new person {k + 1} lastName", reader.text(person["lastName"]), "unknown")
            persons.append(person)
            # A new name is written over the text "unknown", whatever the
            # library keeps beside it: a write to the word where that text
            # begins is the assignment under way. One word fits a hardware
            # watchpoint on every architecture.
            text = text_address(person["firstName"], "unknown")
            if text is not None:
                naming = gdb.Breakpoint(f"*(void **) {watch.word(text):#x}",
                                        gdb.BP_WATCHPOINT, gdb.WP_WRITE, internal=True)
        elif naming is not None and naming in stop:
            naming.delete()
            naming = None
            # Back to main at once, from the frame that main called: the
            # frames below it may be code without unwinding information (the
            # C library's memcpy on i386), which no finish could leave.
            frame = gdb.newest_frame()
            while frame.name() != "main" and frame.older().name() != "main":
                frame = frame.older()
            if frame.name() != "main":
                frame.select()
                gdb.execute("finish", to_string=True)
            k = len(persons) - 1
            first = persons[k]["firstName"]
            expect(f"person {k + 1} firstName once assigned", reader.text(first), NAMES[k])
            # Renamed in place: the library must read the line from the field.
            address = text_address(first, NAMES[k])
            if address is not None:
                gdb.selected_inferior().write_memory(address, RENAMED[k][:1])
                expect(f"{NAMES[k]} changed to {RENAMED[k]}", reader.text(first), RENAMED[k])
        elif destroyed in stop:
            this = gdb.selected_frame().read_var("this")
            if not destroyed_order:
                expect("output before any person is destroyed", read("stdout"), lines(3))
                check_named(len(persons), "at the end of main")
            destroyed_order.append(int(this))
        else:
            watch.unexpected("")
    expect("persons created", len(persons), len(NAMES))
    expect("persons destroyed, last created first", destroyed_order,
           [int(person.address) for person in reversed(persons)])
    expect("standard output", read("stdout"), lines(3))
    expect("exit status", watch.exit_codes, [0])


watch_record()
watch.conclude()
