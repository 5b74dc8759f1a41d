"""What the test drivers share, and the table of drivers and cases that
CMake reads (print_listing).

A case passes with status 0, fails with 1 and is skipped with SKIP's. Where
the environment's PERSON_PROMISES says what the build promises, as each
test preset does, the build is held to it, and a case that would be skipped
fails instead: a preset leaves out, by name, the cases it does not run.
"""
import argparse
import collections
import ctypes
import functools
import importlib
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

EXPECTED = b"Tolbi\nKerp\nMosk\n"
# The program's exit statuses: every line written, or output failed.
WRITTEN, WRITE_ERROR = 0, 1


def diagnostic(reason):
    """The program's stderr line when output fails, REASON strerror's text."""
    return f"person: write error: {reason}\n".encode()


# An error number far above those of every architecture (MIPS's reach 1133),
# which no C library has a name for.
UNNAMED = 4000
SKIP = 77  # Automake's convention, which CTest takes as SKIP_RETURN_CODE
HERE = os.path.dirname(os.path.abspath(__file__))

# The CMake options that define cases, each with its default and doc; a case
# is defined where its driver's option and its own, if any, are ON.
Option = collections.namedtuple("Option", "name default doc")
TOOLS = Option("PERSON_TEST_TOOLS", False,
               "Also test the project's own tools: the runner of the documents' lines, "
               "the presets' workflows, the harness and bench/startup")
RELEASE = Option("PERSON_TEST_RELEASE", False,
                 "Also test the Debian package and the source release")
PLAIN_BUILD = Option("PERSON_TEST_PLAIN_BUILD", True,
                     "Also build the README's plain build in a copy of the sources")
# The drivers, each tests/LABEL.py, whose cases carry the label LABEL, with
# the option that defines their cases, None where every build does.
DRIVERS = {"run": None, "build": None, "install": None, "documents": None, "presets": None,
           "tools": TOOLS, "release": RELEASE}
# The cases that need an option of their own besides their driver's.
CASE_OPTIONS = {"plain-build": PLAIN_BUILD}

# The program's environment, unless a case says otherwise: its own, so that no
# library that the caller preloads (faketime's, say) opens descriptors before
# main; and, under a tracer, whose ptrace stops it, no sanitizers' leak check.
PROGRAM_ENV = {}
TRACED_ENV = {"ASAN_OPTIONS": "detect_leaks=0"}


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def check(what, got, want):
    if got != want:
        fail(f"{what}: got {got!r}, want {want!r}")


def declared_promises():
    """What the test preset says the build promises, or None outside one."""
    text = os.environ.get("PERSON_PROMISES")
    return None if text is None else set(text.split())


def skip(why):
    if declared_promises() is not None:
        fail(f"would be skipped ({why}), but the preset declares this build, and runs every case "
             "it does not leave out")
    print(f"SKIP: {why}")
    sys.exit(SKIP)


def need(tool):
    return shutil.which(tool) or fail(f"{tool} is needed for this case; install it")


@functools.lru_cache(maxsize=None)
def ptrace_error():
    """Why ptrace is denied here, or None: qemu's user mode has none, and a
    container may deny it. Asked of the system, not of strace or gdb, so that
    a tracer broken where ptrace works fails its cases instead of skipping."""
    pid = os.fork()
    if pid == 0:
        code = 255
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            # PTRACE_TRACEME, which a tracer's child asks before the program.
            code = 0 if libc.ptrace(0, 0, None, None) == 0 else ctypes.get_errno()
        finally:
            os._exit(code)
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    if code == 255:
        fail("could not ask the system whether ptrace works")
    return os.strerror(code) if code else None


def tracer(ctx, tool):
    """TOOL, strace or gdb; skips without ptrace, or under an emulator."""
    ctx.not_emulated(tool)
    why = ptrace_error()
    if why:
        skip(f"ptrace unavailable ({why}), and {tool} needs it")
    return need(tool)


def execute(command, **kwargs):
    """Runs COMMAND, output captured unless sent elsewhere; failure fails."""
    proc = subprocess.run(command, capture_output="stdout" not in kwargs, **kwargs)
    if proc.returncode != 0:
        output = [o if isinstance(o, str) else o.decode(errors="replace")
                  for o in (proc.stdout, proc.stderr) if o]
        fail(f"{' '.join(command)} exited {proc.returncode}:\n{''.join(output)}")
    return proc


def check_runs(command, preexec_fn=None, env=PROGRAM_ENV):
    """The program's COMMAND, run under PREEXEC_FN, prints the lines alone."""
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                          preexec_fn=preexec_fn, env=env)
    check(f"{' '.join(command)}: status, output and errors",
          (proc.returncode, proc.stdout, proc.stderr), (0, EXPECTED, b""))


def read(path):
    with open(path, "rb") as f:
        return f.read()


# What would change what a build, an install or a package build does.
SETTINGS = re.compile(r"^(CC|CXX|CFLAGS|CXXFLAGS|CPPFLAGS|LDFLAGS|DESTDIR|SOURCE_DATE_EPOCH"
                      r"|PERSON_PROMISES|PERSON_TEST_PRESET|PERSON_PACKAGE_ARCH|CMAKE_.*|DEB_.*)$")


def environment(**settings):
    """The user's environment without those settings, and with SETTINGS."""
    return dict({n: v for n, v in os.environ.items() if not SETTINGS.match(n)}, **settings)


def path_without(folder, tools):
    """A PATH, FOLDER, of links to PATH's commands but those TOOLS matches."""
    os.makedirs(folder)
    for above in os.environ["PATH"].split(os.pathsep):
        for name in os.listdir(above) if os.path.isdir(above) else []:
            link, target = os.path.join(folder, name), os.path.join(above, name)
            if not tools.match(name) and not os.path.lexists(link) and os.access(target, os.X_OK):
                os.symlink(target, link)
    return folder


def become(name):
    """A preexec_fn, for root: become user NAME, in NAME's group alone."""
    user = pwd.getpwnam(name)
    os.setgroups([])
    os.setgid(user.pw_gid)
    os.setuid(user.pw_uid)


def strace(ctx, trace_file, calls, inject=None):
    """strace tracing the program's CALLS into TRACE_FILE, with INJECT."""
    return [tracer(ctx, "strace"), "-qq", "-o", trace_file, "-e", f"trace={','.join(calls)}",
            "-e", "signal=none", *(["-e", f"inject={inject}"] if inject else []), ctx.program]


def watch(ctx, case):
    """Runs gdb's watch tests/watch_CASE.py (- as _) over the program in the
    case's folder; it says PASS, or SKIP or FAIL as a case does."""
    script = os.path.join(HERE, f"watch_{case.replace('-', '_')}.py")
    # gdb's Python imports watch.py from here, and writes no bytecode beside
    # it, as the suite leaves the tree as it was.
    env = dict(TRACED_ENV, PYTHONPATH=HERE, PYTHONDONTWRITEBYTECODE="1")
    proc = subprocess.run([tracer(ctx, "gdb"), "-nx", "-batch", "-x", script, "--args",
                           os.path.abspath(ctx.program)], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300, env=env, cwd=ctx.tmp)
    lines = proc.stdout.splitlines()
    verdicts = [line for line in lines if line.startswith(("PASS", "FAIL: ", "SKIP: "))]
    if proc.returncode == SKIP and len(verdicts) == 1 and verdicts[0].startswith("SKIP: "):
        skip(verdicts[0][len("SKIP: "):])
    if proc.returncode != 0 or verdicts != ["PASS"]:
        # From the first failure on, where the watch got that far.
        first = next((i for i, line in enumerate(lines) if line.startswith("FAIL: ")), 0)
        fail(f"gdb exited {proc.returncode}:\n" + "\n".join([*lines[first:], proc.stderr]))


class Context:
    """What a case is given: the options that CMakeLists.txt passes, the
    arguments after -- that configured the build, and a temporary folder."""

    def __init__(self, args, tmp):
        self.program, self.object, self.reasons = args.program, args.object, args.reasons
        self.source, self.build, self.config = args.source, args.build, args.config
        self.cmake_args, self.tmp, self.toolchain = args.cmake_args, tmp, args.toolchain
        self.emulator = args.emulator.split(";") if args.emulator else []
        # Here, not at the top: elf.py reads its binaries with this module.
        from elf import Binutils
        self.binutils = Binutils(args.readelf or "readelf", args.objdump or "objdump")

    def command(self, program, *args):
        """PROGRAM, built for the target, run with ARGS: through the emulator,
        named in full, where the target is not the host."""
        if self.toolchain and not self.emulator:
            fail("the build is for another machine, and CMake names no emulator to run it "
                 "(CMAKE_CROSSCOMPILING_EMULATOR)")
        emulator = [need(self.emulator[0]), *self.emulator[1:]] if self.emulator else []
        return [*emulator, program, *args]

    def not_emulated(self, tool):
        """Skips the case where the program runs under an emulator: TOOL,
        which looks into the program from outside, would see the emulator."""
        if self.emulator:
            skip(f"runs under the emulator {os.path.basename(self.emulator[0])}: {tool} would "
                 "see the emulator, not the program")

    @functools.lru_cache(maxsize=None)
    def seen(self):
        from elf import observe
        return observe(self.program, self.object, self.binutils)

    def require(self, *properties, without=()):
        """Skips unless the program is all PROPERTIES and none of WITHOUT."""
        why = [f"{says} a build that is {', '.join(sorted(words))}"
               for says, words in (("needs", set(properties) - self.seen()),
                                   ("cannot run in", set(without) & self.seen())) if words]
        if why:
            skip(" and ".join(why))


def named_cases(*functions, rows=None):
    """Cases by name (- for _): FUNCTIONS of a Context, and ROWS, a table."""
    return dict(rows or {}, **{f.__name__.replace("_", "-"): f for f in functions})


def cases_of(driver):
    return importlib.import_module(driver).CASES


def every_case():
    """Every case by name: its driver, and the options that define it."""
    return {case: (driver, list(filter(None, (driver_option, CASE_OPTIONS.get(case)))))
            for driver, driver_option in DRIVERS.items() for case in cases_of(driver)}


def defined_cases(settings=None):
    """The cases that SETTINGS, {name: truth}, else defaults, define."""
    settings = settings or {}
    return sorted(case for case, (_, options) in every_case().items()
                  if all(settings.get(option.name, option.default) for option in options))


def print_listing():
    """What CMake reads to define the cases, a line each: the skip status,
    the options, the cases and the modules read, as CMakeLists.txt says."""
    print("skip", SKIP)
    for option in dict.fromkeys(filter(None, (*DRIVERS.values(), *CASE_OPTIONS.values()))):
        print("option", option.name, "ON" if option.default else "OFF", option.doc)
    for case, (driver, needed) in every_case().items():
        print("case", case, driver, *(option.name for option in needed))
    for module in list(sys.modules.values()):
        path = getattr(module, "__file__", None) or ""
        if os.path.dirname(os.path.abspath(path)) == HERE:
            print("module", os.path.abspath(path))


def main(usage, cases):
    parser = argparse.ArgumentParser(usage=usage)
    # --list, for debian/tests/run, or a case.
    wanted = parser.add_mutually_exclusive_group(required=True)
    wanted.add_argument("--list", action="store_true")
    wanted.add_argument("case", nargs="?", choices=cases)
    for option in ("program", "object", "reasons", "source", "build", "emulator", "readelf",
                   "objdump", "toolchain"):
        parser.add_argument(f"--{option}")
    parser.add_argument("--config", default="")
    argv = sys.argv[1:]
    cut = argv.index("--") if "--" in argv else len(argv)
    args = parser.parse_args(argv[:cut])
    args.cmake_args = argv[cut + 1:]
    if args.list:
        print("\n".join(cases))
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        cases[args.case](Context(args, tmp))
    print(f"PASS: {args.case}")
    return 0

