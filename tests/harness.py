"""What the test drivers share: the program's output, statuses and
diagnostic, the drivers and their cases, checks and skips, running
commands in an environment of the tests' own and as another user, or
through the emulator of a build for another machine, copies of the
source tree and their builds, the releases that NEWS and the changelog
give, what a built program is, and one command line.

usage: DRIVER.py --list
           print the names of the driver's cases
       DRIVER.py CASE [--program PERSON] [--object MAIN_O] [--reasons REASONS]
                 [--source DIR] [--build DIR] [--config CONFIG]
                 [--emulator EMULATOR] [--readelf READELF] [--objdump OBJDUMP]
                 [--toolchain FILE] [-- CMAKE_ARG...]
           run one case: PERSON is the program under test, MAIN_O the object
           compiled from main.cpp, REASONS the tests' program that prints the
           C library's text for each error number; a case that builds copies
           of the sources configures them with the CMAKE_ARGs and CONFIG, as
           the tree in DIR was configured. A build for another machine gives
           the EMULATOR that runs its programs (a CMake list: the command
           and its arguments), the READELF and OBJDUMP that read its
           binaries, and the toolchain FILE that configures a copy for it

A case passes with status 0, fails with 1 and is skipped with 77. Where the
environment's PERSON_PROMISES says what the build promises, as each test
preset does, the build is held to it, and a case that would be skipped
fails instead: a preset leaves out, by name, the cases it does not run.
"""
import argparse
import collections
import ctypes
import email.utils
import errno
import functools
import os
import platform
import pwd
import re
import shutil
import subprocess
import sys
import tempfile

import shown

EXPECTED = b"Tolbi\nKerp\nMosk\n"
# The program's exit statuses: every line written, or output failed.
WRITTEN, WRITE_ERROR = 0, 1


def diagnostic(reason):
    """The one line that the program writes to standard error when output
    fails, REASON being the C library's text for the error."""
    return f"person: write error: {reason}\n".encode()


# The error of a full device, and the text that every C library gives it.
FULL_DEVICE = errno.ENOSPC, "No space left on device"
# An error number far above those of every architecture (MIPS's reach 1133),
# which no C library has a name for.
UNNAMED = 4000
SKIP = 77  # Automake's convention, which CTest takes as SKIP_RETURN_CODE
HERE = os.path.dirname(os.path.abspath(__file__))
# The drivers, each tests/NAME.py, whose cases carry the label NAME, that
# every build runs; those of tests/release.py build the package, which runs
# these.
PACKAGE_BUILD_DRIVERS = ("run", "build", "install", "documents", "tools")

# What the program runs with, unless a case says otherwise: an environment
# of its own, so that no library preloaded by the caller (faketime's, say)
# opens descriptors before main, and the sanitizers' leak check off where a
# tracer's ptrace stops it from running.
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


# The architecture that a build of the Debian package is for, which
# debian/rules gives its cases: the case promises then holds the build to
# what debian/promises says of it there.
PACKAGE_ARCH = "PERSON_PACKAGE_ARCH"


def package_promises(source, arch):
    """What SOURCE's debian/promises says the package's program is on ARCH:
    the words of its line "any", and of each line that names ARCH."""
    words = set()
    for line in read(os.path.join(source, "debian", "promises")).decode().splitlines():
        if line.strip() and not line.startswith("#"):
            architectures, _, said = line.partition(":")
            if {"any", arch} & set(architectures.split()):
                words.update(said.split())
    return words


def check_promises(promised, seen, whole=False):
    """SEEN, what a build is, keeps all that is PROMISED, and, if WHOLE,
    is nothing more but for the libraries it needs, so that a word dropped
    from the promises fails as one broken does."""
    check("promises that the program breaks", promised - seen, set())
    if whole:
        check("what the program is, and its promises do not say",
              {word for word in seen - promised if not word.startswith("needs-")}, set())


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
    """Why no process may trace another here, or None where one may: qemu's
    user-mode emulation has no ptrace, and a container may deny it. Asked
    of the system, not of strace or gdb, so that a tracer that is broken
    where ptrace works fails its cases instead of skipping them."""
    pid = os.fork()
    if pid == 0:
        code = 255
        try:
            libc = ctypes.CDLL(None, use_errno=True)
            # PTRACE_TRACEME, as a tracer's child asks on its way to the program.
            code = 0 if libc.ptrace(0, 0, None, None) == 0 else ctypes.get_errno()
        finally:
            os._exit(code)
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    if code == 255:
        fail("could not ask the system whether ptrace works")
    return os.strerror(code) if code else None


def tracer(ctx, tool):
    """TOOL, strace or gdb; skips the case where ptrace is unavailable, or
    where the program runs under an emulator."""
    ctx.not_emulated(tool)
    why = ptrace_error()
    if why:
        skip(f"ptrace unavailable ({why}), and {tool} needs it")
    return need(tool)


def execute(command, **kwargs):
    """Runs COMMAND and fails the case if it fails; captures what it writes
    unless told where to put it."""
    if "stdout" not in kwargs:
        kwargs["capture_output"] = True
    proc = subprocess.run(command, **kwargs)
    if proc.returncode != 0:
        output = [o if isinstance(o, str) else o.decode(errors="replace")
                  for o in (proc.stdout, proc.stderr) if o]
        fail(f"{' '.join(command)} exited {proc.returncode}:\n{''.join(output)}")
    return proc


def check_runs(command, preexec_fn=None):
    """COMMAND, the program's, run by whoever PREEXEC_FN makes the process,
    prints the lines and nothing else."""
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                          preexec_fn=preexec_fn, env=PROGRAM_ENV)
    check(f"{' '.join(command)}: status, output and errors",
          (proc.returncode, proc.stdout, proc.stderr), (0, EXPECTED, b""))


def read(path):
    with open(path, "rb") as f:
        return f.read()


# What would change what a build, an install or a package build does: the
# compiler and its flags, CMake's defaults, dpkg's settings, the install's
# root and the release's time, and what a test preset says of its build.
SETTINGS = re.compile(r"^(CC|CXX|CFLAGS|CXXFLAGS|CPPFLAGS|LDFLAGS|DESTDIR|SOURCE_DATE_EPOCH"
                      r"|PERSON_PROMISES|PERSON_TEST_PRESET|PERSON_PACKAGE_ARCH|CMAKE_.*|DEB_.*)$")


def environment(**settings):
    """The user's environment without the settings that would change what a
    build, an install or a package build does, and with SETTINGS."""
    env = {name: value for name, value in os.environ.items() if not SETTINGS.match(name)}
    return dict(env, **settings)


def become(name):
    """Makes this process the user NAME, in that user's group alone; for a
    preexec_fn, as only root can."""
    user = pwd.getpwnam(name)
    os.setgroups([])
    os.setgid(user.pw_gid)
    os.setuid(user.pw_uid)


def strace(ctx, trace_file, calls, inject=None):
    """The command line that traces CALLS of the program under test into
    TRACE_FILE, with no signal lines, and with INJECT (strace's inject=
    spec) if given."""
    return [tracer(ctx, "strace"), "-qq", "-o", trace_file, "-e", f"trace={','.join(calls)}",
            "-e", "signal=none", *(["-e", f"inject={inject}"] if inject else []), ctx.program]


def watch(ctx, case, *args):
    """Runs gdb's watch of CASE, tests/watch_CASE.py (with underscores),
    over the program under test with ARGS; fails unless it passes, and
    skips where it says it cannot watch."""
    script = os.path.join(HERE, f"watch_{case.replace('-', '_')}.py")
    # Before the script: gdb's Python imports watch.py from here, and writes
    # no bytecode beside it, as the suite leaves the tree as it was.
    setup = f"python import sys; sys.dont_write_bytecode = True; sys.path.insert(0, {HERE!r})"
    proc = subprocess.run([tracer(ctx, "gdb"), "-nx", "-batch", "-iex", setup, "-x", script,
                           "--args", ctx.program, *args],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300,
                          env=TRACED_ENV)
    lines = proc.stdout.splitlines()
    verdicts = [line for line in lines if line.startswith(("PASS: ", "FAIL: ", "SKIP: "))]
    if proc.returncode == SKIP and len(verdicts) == 1 and verdicts[0].startswith("SKIP: "):
        skip(verdicts[0][len("SKIP: "):])
    if proc.returncode != 0 or verdicts != [f"PASS: {case}"]:
        # From the first failure on, with the backtraces that follow it.
        first = next((i for i, line in enumerate(lines) if line.startswith("FAIL: ")), None)
        said = lines[first:] if first is not None else [proc.stdout, proc.stderr]
        fail(f"gdb exited {proc.returncode}:\n" + "\n".join(said))


def upstream_release(source):
    """The newest entry of NEWS: the release's version and its day, as the
    manual page gives it."""
    head = read(os.path.join(source, "NEWS")).decode().partition("\n")[0]
    match = re.match(r"person (\S+) \((.*)\)$", head)
    return match.groups() if match else fail(f"NEWS: its first line is {head!r}")


def package_release(source):
    """The newest entry of debian/changelog: the package's version, and its
    time, which the package's files carry."""
    text = read(os.path.join(source, "debian", "changelog")).decode()
    version = re.match(r"person \(([^)]+)\)", text).group(1)
    when = email.utils.parsedate_to_datetime(re.search(r"^ -- .*>  (.*)$", text, re.M).group(1))
    return version, int(when.timestamp())


def check_page_header(page, source):
    """The manual page names the release whose NEWS the build read."""
    version, day = upstream_release(source)
    check(f"{page}: header", read(page).decode().splitlines()[0],
          f'.TH PERSON 1 "{day}" "person {version}" "User Commands"')


# What each release's lintian says of the choices that let one debian/control
# build on Debian 12, 13 and unstable alike, and nothing else. 12's and 13's
# know no policy as new as the one followed. Unstable's would have debhelper
# compat 14, which is stable there alone, and finds redundant the Priority
# that 12's and 13's recommend and the Rules-Requires-Root that 12's dpkg
# needs to build without root. Testing and unstable carry no VERSION_ID.
LINTIAN_DISAGREES = {
    "12": ["W: person source: newer-standards-version {standards} (current is 4.6.2)"],
    "13": ["W: person source: newer-standards-version {standards} (current is 4.7.2)"],
    "unstable": ["P: person source: package-uses-old-debhelper-compat-version 13",
                 "P: person source: redundant-priority-optional-field",
                 "P: person source: redundant-rules-requires-root-no-field"],
}


# What every release's lintian says of a project that has no site of its
# own, and of a package that no bug in Debian's tracker asked for: no
# upstream to watch for new releases, no home page, no upstream repository
# or bug tracker for the upstream metadata to name, and no bug for the
# first upload to close.
LINTIAN_NO_SITE = ["I: person source: debian-watch-file-is-missing",
                   "P: person source: no-homepage-field",
                   "X: person source: upstream-metadata-file-is-missing",
                   "W: person: initial-upload-closes-no-bugs"]


def check_lintian(changes, src):
    """This system's lintian reports nothing on CHANGES, of the package built
    from SRC, but what it is known to say of any release or to disagree with
    on another release's account; .ci/systems asks each release's own."""
    control = read(os.path.join(src, "debian", "control")).decode()
    standards = re.search(r"^Standards-Version: (\S+)$", control, re.M).group(1)
    system = platform.freedesktop_os_release()
    release = system.get("VERSION_ID", "unstable") if system.get("ID") == "debian" else None
    allowed = LINTIAN_NO_SITE + [tag.format(standards=standards)
                                 for tag in LINTIAN_DISAGREES.get(release, [])]
    proc = subprocess.run([need("lintian"), "-EvIL", "+pedantic", changes], capture_output=True,
                          text=True)
    # Without where in a file a tag points, which moves with any edit.
    tags = [re.sub(r" \[[^]]*\]$", "", line) for line in proc.stdout.splitlines()
            if re.match(r"[EWIPX]: ", line)]
    check(f"lintian tags on Debian {release}", sorted(set(tags) - set(allowed)), [])
    check(f"lintian status ({proc.stderr.strip()})", proc.returncode, 0)


def case_names(driver):
    """The cases of tests/DRIVER.py, as it lists them for CMake."""
    return execute([sys.executable, "-B", os.path.join(HERE, f"{driver}.py"), "--list"],
                   text=True).stdout.split()


def installed_files(root):
    """The files below ROOT, relative to it."""
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def every_path(tree):
    """TREE and every folder and file below it."""
    for folder, folders, files in os.walk(tree):
        if folder == tree:
            yield folder
        yield from (os.path.join(folder, n) for n in folders + files)


def tracked_files(source):
    """The files of SOURCE as git sees them, tracked or new but not ignored,
    as they are in the work tree; without git, every regular file outside
    the build trees."""
    if os.path.isdir(os.path.join(source, ".git")) and shutil.which("git"):
        listing = execute(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                          "--exclude-standard"]).stdout.decode()
        return sorted(path for path in set(listing.split("\0"))
                      if path and os.path.isfile(os.path.join(source, path)))
    files = []
    for folder, folders, names in os.walk(source):
        folders[:] = [n for n in folders
                      if not os.path.exists(os.path.join(folder, n, "CMakeCache.txt"))]
        files += [os.path.relpath(os.path.join(folder, n), source) for n in names
                  if os.path.isfile(os.path.join(folder, n))
                  and not os.path.islink(os.path.join(folder, n))]
    return sorted(files)


def copy_tree(source, where, git=False, umask=0o022):
    """A copy of the source tree as a fresh clone has it, and .git only if
    asked for; its modes are those of a checkout made under UMASK."""
    for path in tracked_files(source):
        os.makedirs(os.path.join(where, os.path.dirname(path)), exist_ok=True)
        # copy, not copy2: the files get new times, as in a new clone.
        shutil.copy(os.path.join(source, path), os.path.join(where, path))
    if git:
        shutil.copytree(os.path.join(source, ".git"), os.path.join(where, ".git"), symlinks=True)
    for path in every_path(where):
        if not os.path.islink(path):
            full = os.path.isdir(path) or os.stat(path).st_mode & 0o100
            os.chmod(path, (0o777 if full else 0o666) & ~umask)
    return where


def open_to_others(path):
    """Lets other users reach PATH: every folder above it searchable."""
    above = os.path.dirname(os.path.abspath(path))
    while above != "/":
        os.chmod(above, os.stat(above).st_mode | 0o755)
        above = os.path.dirname(above)


def build(source, ctx, build_dir=None, target=None, cmake_args=None, testing=False, **kwargs):
    """Configures SOURCE in BUILD_DIR (SOURCE/build) as the tree under test
    was, or with CMAKE_ARGS, for the same machine, with its tests only if
    TESTING, and builds it, or TARGET alone. Each command runs with KWARGS
    (env, preexec_fn), in environment() unless given another. Returns the
    build folder."""
    cmake = need("cmake")
    build_dir = build_dir or os.path.join(source, "build")
    kwargs.setdefault("env", environment())
    # The build type for a single-config generator, --config for the others.
    execute([cmake, "-S", source, "-B", build_dir,
            f"-DBUILD_TESTING={'ON' if testing else 'OFF'}", f"-DCMAKE_BUILD_TYPE={ctx.config}",
            *([f"-DCMAKE_TOOLCHAIN_FILE={ctx.toolchain}"] if ctx.toolchain else []),
            *(ctx.cmake_args if cmake_args is None else cmake_args)], **kwargs)
    execute([cmake, "--build", build_dir, "--config", ctx.config,
            *(["--target", target] if target else [])], **kwargs)
    # A copy configured as the tree under test stands in for its build, so
    # it must be that build: a setting that does not reach the copies
    # would have the case try another program.
    if cmake_args is None and target is None and ctx.object:
        copy = program_in(build_dir, ctx.config)
        check(f"the program of the copy in {build_dir}, against the tree under test's",
              observe(copy, os.path.join(build_dir, os.path.relpath(ctx.object, ctx.build)),
                      ctx.binutils), ctx.seen())
    return build_dir


def program_in(build_dir, config):
    """The program a build made; a multi-config generator builds into a
    folder per configuration."""
    return next(path for path in (os.path.join(build_dir, config, "person"),
                                  os.path.join(build_dir, "person")) if os.path.isfile(path))


# The tools that read a build's binaries: the host's own, or, for a build
# for another machine, the target's, as the host's objdump disassembles
# the host's code alone.
Binutils = collections.namedtuple("Binutils", "readelf objdump", defaults=("readelf", "objdump"))


# What the binutils say is read in English, which a caller's locale would
# translate ("Bibliothèque partagée" for "Shared library"), as reprotest's
# varied build has it.
ENGLISH = {"LC_ALL": "C"}


def readelf(*args, binutils=Binutils()):
    return execute([need(binutils.readelf), "-W", *args], text=True,
                   env=dict(os.environ, **ENGLISH)).stdout


def disassembly(binary, function, binutils=Binutils()):
    return execute([need(binutils.objdump), "-d", "--no-show-raw-insn",
                    f"--disassemble={function}", binary], text=True,
                   env=dict(os.environ, **ENGLISH)).stdout


def compilation_units(binary, binutils=Binutils()):
    """The attributes of each compilation unit in BINARY's debug
    information (name, comp_dir, producer, ...), by name, as readelf shows
    them, without the form that it gives first ("(line_strp) (offset:
    0x2a): ./main.cpp" is "./main.cpp")."""
    dump = readelf("--debug-dump=info", "--dwarf-depth=1", binary, binutils=binutils)
    return [dict(re.findall(r"^\s*<\w+>\s+DW_AT_(\w+)\s*:(?:\s*\(\w+\))?(?:\s*\([^)]*\):)?"
                            r"\s*(\S.*?)\s*$", unit, re.M))
            for unit in dump.split("Compilation Unit @")[1:]]


# What a function begins with where indirect branches must land on a mark:
# x86's endbr64 and endbr32, arm64's bti c, or paciasp or pacibsp, which
# sign the return address and are such a mark too.
LANDING_PADS = {"endbr64", "endbr32", "bti c", "paciasp", "pacibsp"}


# What readelf shows of a ppc64 function's local entry point, between a
# symbol's visibility and its section.
LOCAL_ENTRY = r"(?:\[<localentry>: \d+\]\s+)?"


def observe(program, main_object, binutils=Binutils()):
    """What PROGRAM is, seen in it and in the object compiled from main.cpp
    with BINUTILS, in the words that promises use."""
    seen = set()
    info = readelf("-hld", program, binutils=binutils)
    sections = readelf("-S", program, binutils=binutils)
    headers = {line.split()[0] for line in info.splitlines() if line.startswith("  ")}
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", info)
    position_independent = re.search(r"^\s*Type:\s+DYN\b", info, re.M) is not None
    if "INTERP" in headers:
        seen.add("dynamic")
        seen.update(f"needs-{name.split('.so')[0]}" for name in needed)
    else:
        seen.add("static-pie" if position_independent and not needed else "static")
    if position_independent:
        seen.add("pie")
    if "GNU_RELRO" in headers:
        seen.add("relro")
    if re.search(r"\(FLAGS\)\s+.*BIND_NOW", info):
        seen.add("bind-now")
    stack = re.search(r"^\s*GNU_STACK\s+(?:0x\w+\s+){5}(\w+)", info, re.M)
    if stack and stack.group(1) == "RW":
        seen.add("noexecstack")

    symbols = readelf("-s", program, binutils=binutils)
    defined = set(re.findall(
        rf"^\s*\d+:\s+\w+\s+\d+\s+\w+\s+\w+\s+\w+\s+{LOCAL_ENTRY}(?!UND)\S+\s+(\S+)$",
        symbols, re.M))
    referenced = set(re.findall(r"\s(\S+)$", symbols, re.M))
    if "main" in defined:
        seen.add("symbols")
        # main keeps the persons and the diagnostic's buffer on its stack, so
        # a protected build checks the canary on the way out and calls this
        # when it has changed. Where the canary lives differs between
        # architectures (%fs:0x28, %gs:0x14, __stack_chk_guard); the call
        # does not, but for i386's PIE code, which calls the _local alias,
        # and ppc64's, which calls through a stub named NNNN.plt_call.NAME.
        code = disassembly(program, "main", binutils)
        if re.search(r"<(\w+\.plt_call\.)?__stack_chk_fail(_local)?(@plt|@@GLIBC_[\d.]+)?>",
                     code):
            seen.add("stack-protector")
        # The C library calls main through a pointer, so control-flow
        # protection begins it with a landing pad.
        first = re.search(r"^[0-9a-f]+ <main>:\n\s*[0-9a-f]+:\s+(.*\S)", code, re.M)
        if first and " ".join(first.group(1).split()) in LANDING_PADS:
            seen.add("cf-protection")
    if any(name.startswith("__asan_") for name in referenced):
        seen.add("asan")
    if any(name.startswith("__ubsan_handle_") for name in referenced):
        seen.add("ubsan")
    if "__init_libc" in defined:
        seen.add("musl")
    elif "needs-libc" in seen or "__libc_start_call_main" in defined:
        seen.add("glibc")
    if any("_ZNSt3__1" in name for name in referenced) or "needs-libc++" in seen:
        seen.add("libc++")
    if any("_ZNSt7__cxx11" in name for name in referenced):
        seen.add("libstdc++")

    if ".debug_info" in sections:
        # gcc records in each unit's producer the options that compiled it,
        # clang only when asked to. Stack clash protection probes only a
        # frame larger than a page or one that grows at run time, and
        # main.cpp has neither, so that record is all there is to see of it;
        # the last of the flag and its -fno- form holds.
        producers = [unit.get("producer", "") for unit in compilation_units(program, binutils)
                     if unit.get("name", "").endswith("main.cpp")]
        switches = re.findall(r"(?<!\S)-f(no-)?stack-clash-protection(?!\S)", " ".join(producers))
        if switches and not switches[-1]:
            seen.add("stack-clash-protection")

    if main_object:
        # The ELF symbol table, which an object built for link-time
        # optimisation has as well when it carries code (-ffat-lto-objects).
        object_symbols = readelf("-s", main_object, binutils=binutils)
        # The copies into the diagnostic's fixed buffer are main.cpp's only
        # C library calls that fortify can check.
        if re.search(r"\sUND __memcpy_chk$", object_symbols, re.M):
            seen.add("fortify")
        # Without optimisation compilers inline nothing, so the one-line
        # helpers of the standard headers that main.cpp calls, std::min and
        # char_traits<char>::length, stay functions of their own.
        helpers = re.search(rf"\sFUNC\s+\w+\s+\w+\s+{LOCAL_ENTRY}(?!UND)\S+\s+\S*"
                            r"(3min(B\w+)?ImE|char_traitsIcE6length)", object_symbols)
        if not helpers:
            seen.add("optimised")
        elif ".debug_info" in sections:
            seen.add("debug")
    return seen


def observe_build(program, main_object, folders, binutils=Binutils()):
    """What observe() sees of PROGRAM, and no-build-path where it names
    none of FOLDERS, those it was built from and in."""
    named = any(os.path.realpath(folder).encode() in read(program) for folder in folders)
    return observe(program, main_object, binutils) | (set() if named else {"no-build-path"})


class Context:
    """What a case is given: the program and its object, the tests' table of
    reasons, the source and build folders with the configuration and the
    arguments that configured them, the machine they were built for (its
    emulator, binutils and toolchain file, where it is not the host), and a
    temporary folder of its own."""

    def __init__(self, args, tmp):
        self.program, self.object, self.reasons = args.program, args.object, args.reasons
        self.source, self.build, self.config = args.source, args.build, args.config
        self.cmake_args, self.tmp = args.cmake_args, tmp
        self.emulator = args.emulator.split(";") if args.emulator else []
        self.binutils = Binutils(args.readelf or "readelf", args.objdump or "objdump")
        self.toolchain = args.toolchain
        self._seen = None

    def command(self, program, *args):
        """The command line that runs PROGRAM, built for the target, with
        ARGS: through the emulator, named in full, where the target is not
        the host."""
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

    def seen(self):
        if self._seen is None:
            self._seen = observe(self.program, self.object, self.binutils)
        return self._seen

    def require(self, *properties, without=()):
        """Skips the case unless the program is all of PROPERTIES and none
        of WITHOUT."""
        missing = set(properties) - self.seen()
        unwanted = set(without) & self.seen()
        if missing or unwanted:
            why = [f"needs a build that is {', '.join(sorted(missing))}"] if missing else []
            why += [f"cannot run in a build that is {', '.join(sorted(unwanted))}"] if unwanted else []
            skip(" and ".join(why))


def main(usage, *functions, rows=None):
    """Runs one case by name: one of FUNCTIONS of a Context, each named as
    it is with - for _, or one of ROWS, a table of such functions."""
    cases = dict(rows or {}, **{f.__name__.replace("_", "-"): f for f in functions})
    parser = argparse.ArgumentParser(usage=usage)
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?", choices=cases)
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
    if not args.case:
        parser.error("a case is needed")
    with tempfile.TemporaryDirectory() as tmp:
        cases[args.case](Context(args, tmp))
    print(f"PASS: {args.case}")
    return 0


def readme_section(source, heading):
    """The text of the README's section HEADING."""
    readme = read(os.path.join(source, "README.md")).decode()
    match = re.search(rf"^## {re.escape(heading)}\n(.*?)(?=^## |\Z)", readme, re.M | re.S)
    return match.group(1) if match else fail(f"README.md has no section {heading}")


def shown_commands(source, heading, doc="README.md"):
    """The commands of DOC's section HEADING, found as tests/shown.py finds
    the lines it runs, so that a case runs the lines that readers are
    shown."""
    try:
        return shown.commands(read(os.path.join(source, doc)).decode(), heading, doc)
    except shown.Unshown as error:
        fail(str(error))


def shown_command(source, heading, start, doc="README.md"):
    """The command of DOC's section HEADING that begins with START."""
    commands = [line for line in shown_commands(source, heading, doc) if line.startswith(start)]
    return commands[0] if commands else fail(f"{doc}'s {heading} has no command {start}...")


def readme_build(tree, ctx, env):
    """The README's build and run line in TREE, for the machine the tree
    under test was built for: its builds as they stand, in ENV, with that
    machine's toolchain file where it is not the host; then the program
    that the line runs, run as the cases run it, prints the lines and
    nothing else. Returns ENV as the builds had it."""
    line = shown_command(tree, "Build and run", "cmake -S")
    builds, _, run = line.rpartition(" && ")
    if ctx.toolchain:
        env = dict(env, CMAKE_TOOLCHAIN_FILE=ctx.toolchain)
    execute(["sh", "-c", builds], cwd=tree, env=env)
    program = os.path.join(tree, run)
    check(f"the README's build and run line ends by running what it built ({run!r})",
          os.path.isfile(program), True)
    check_runs(ctx.command(program))
    return env
