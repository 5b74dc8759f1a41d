#!/usr/bin/env python3
"""Runs the built person program, one named case at a time.

usage: cli.py [--features F,...] [--object MAIN_O] CASE PERSON
           run one case against the program at PERSON
       cli.py --list
           print the names of all cases

The features say how the program was built: static or dynamic, and any of
debug (-g, no optimisation), harden, fortify and sanitize. A case that needs
a feature the build lacks, or one it must go without, exits with SKIP (77).
MAIN_O is the object compiled from main.cpp, which shows what the compiler
itself added.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

EXPECTED = b"Tolbi\nKerp\nMosk\n"
SKIP = 77  # Automake's convention, which CTest takes as SKIP_RETURN_CODE


def diagnostic(reason):
    return f"person: write error: {reason}\n".encode()


def close_fd(fd):
    return lambda: os.close(fd)


def ignore_sigpipe():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


def dead_pipe():
    """A pipe whose reader is already gone: the next write hits EPIPE."""
    r, w = os.pipe()
    os.close(r)
    return w


# name: how to run the program, and the stdout bytes, stderr bytes and
# status it must give. stdout is a fresh file unless the case says otherwise;
# a negative status is death by that signal. A case runs only in builds with
# every feature it "needs" and none it must go "without"; elsewhere it is
# skipped.
CASES = {
    "plain": {},
    "arguments": {"args": ["--help", "--version", "-", "", "two words", b"\xff"]},
    "stdin-closed": {"preexec": close_fd(0)},
    "stdin-unread-data": {"stdin": "pipe-with-data"},
    "empty-environment": {"env": {}},
    "full-device": {"stdout": "/dev/full", "out": None,
                    "err": diagnostic("No space left on device"), "status": 1},
    "stdout-closed": {"preexec": close_fd(1), "out": b"",
                      "err": diagnostic("Bad file descriptor"), "status": 1},
    "stdout-read-only": {"stdout": "read-only", "out": b"",
                         "err": diagnostic("Bad file descriptor"), "status": 1},
    "broken-pipe-sigpipe-ignored": {"stdout": "dead-pipe", "preexec": ignore_sigpipe,
                                    "out": None, "err": diagnostic("Broken pipe"),
                                    "status": 1},
    "broken-pipe-sigpipe-default": {"stdout": "dead-pipe", "out": None, "err": b"",
                                    "status": -signal.SIGPIPE},
    "flush": {"tool": "strace"},
    # Each write in turn fails, with each of these errors; the last is one
    # the C library has no name for.
    "write-fails": {"inject": "write", "errors": [("EIO", "Input/output error"),
                                                  ("ENOSPC", "No space left on device"),
                                                  ("EPIPE", "Broken pipe"),
                                                  ("4000", "Unknown error 4000")]},
    # What network filesystems report only once the file is closed.
    "close-fails": {"inject": "close", "errors": [("EIO", "Input/output error"),
                                                  ("ENOSPC", "No space left on device"),
                                                  ("EDQUOT", "Disk quota exceeded")]},
    # memcheck cannot see into a static C library or through the sanitizers.
    "memcheck": {"tool": "valgrind", "needs": {"dynamic"}, "without": {"sanitize"}},
    "elf": {"elf": True, "needs": {"harden"}},
    # gdb finds the implicit members of Person and their locals only where
    # nothing is optimised away.
    "record": {"watch": "record", "needs": {"debug"}},
    "no-heap-on-error": {"watch": "heap"},
}


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def check(what, got, want):
    if got != want:
        fail(f"{what}: got {got!r}, want {want!r}")


def need(tool):
    return shutil.which(tool) or fail(f"{tool} is needed for this case; install it")


def traced_stdout(trace_file):
    """The calls on fd 1 that strace saw, as (call, arguments after the fd, result)."""
    pattern = re.compile(r'^(\w+)\(1(?:, (.*))?\) += (-?\d+)')
    with open(trace_file) as f:
        return [m.groups() for m in map(pattern.match, f) if m]


def disassembly(binary, function):
    objdump = need("objdump")
    return subprocess.run([objdump, "-d", "--no-show-raw-insn", f"--disassemble={function}",
                           binary], check=True, capture_output=True, text=True).stdout


def check_elf(person, features, main_object):
    """A hardened position-independent executable, linked as promised."""
    readelf = need("readelf")
    info = subprocess.run([readelf, "-hldW", person], check=True,
                          capture_output=True, text=True).stdout
    segments = {line.split()[0]: line.split() for line in info.splitlines()
                if line.strip().startswith(("INTERP", "GNU_RELRO", "GNU_STACK"))}
    check("ELF type is DYN (position-independent)",
          re.search(r"^\s*Type:\s+DYN\b", info, re.M) is not None, True)
    check("has an interpreter", "INTERP" in segments, "dynamic" in features)
    check("has a RELRO segment", "GNU_RELRO" in segments, True)
    check("binds now", re.search(r"\(FLAGS\)\s+.*BIND_NOW", info) is not None, True)
    check("stack flags", segments.get("GNU_STACK", [""])[-2:-1], ["RW"])
    # main keeps persons and the diagnostic's buffer on its stack, so a
    # protected build loads the canary there and checks it on the way out.
    code = disassembly(person, "main")
    check("main loads the stack canary", "%fs:0x28" in code, True)
    check("main calls __stack_chk_fail", "<__stack_chk_fail" in code, True)
    # The copies into the diagnostic's fixed buffer are main.cpp's only C
    # library calls that fortify can check. Checked both ways, so that a
    # build taken for another configuration fails rather than passes.
    # The ELF symbol table, which an object built for link-time optimisation
    # has as well when it carries code (-ffat-lto-objects); nm would read
    # only its intermediate code.
    symbols = subprocess.run([readelf, "-sW", main_object], check=True,
                             capture_output=True, text=True).stdout
    check("main.cpp's copies are checked (__memcpy_chk)",
          re.search(r"\sUND __memcpy_chk$", symbols, re.M) is not None, "fortify" in features)


def check_injected(person, case, tmp):
    """Each write, or the close, of standard output fails in turn: what came
    before it arrives, then nothing, and the failure is reported."""
    strace = need("strace")
    call = case["inject"]
    out_path = os.path.join(tmp, "stdout")
    trace_file = os.path.join(tmp, "trace")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    # strace counts every call, and the loader and a sanitizer runtime make
    # some of their own, so find first which of them are on standard output.
    subprocess.run([strace, "-qq", "-o", trace_file, "-e", f"trace={call}", "-e", "signal=none",
                    person], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=env,
                   check=True, timeout=60)
    with open(trace_file) as f:
        fds = re.findall(rf"^{call}\((\d+)\b", f.read(), re.M)
    on_stdout = [n + 1 for n, fd in enumerate(fds) if fd == "1"]
    check(f"{call} calls on standard output", len(on_stdout), 3 if call == "write" else 1)
    lines = EXPECTED.splitlines(True)
    for k, when in enumerate(on_stdout):
        for errno_name, reason in case["errors"]:
            with open(out_path, "wb") as out:
                proc = subprocess.run(
                    [strace, "-qq", "-o", trace_file, "-e", f"trace={','.join({call, 'write'})}", "-e",
                     "signal=none", "-e", f"inject={call}:error={errno_name}:when={when}", person],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                    env=env, timeout=60)
            with open(out_path, "rb") as f:
                got = f.read()
            arrived = lines[:k] if call == "write" else lines
            what = f"{call} {k + 1} fails with error {errno_name}"
            check(f"{what}: standard output", got, b"".join(arrived))
            check(f"{what}: standard error", proc.stderr, diagnostic(reason))
            check(f"{what}: exit status", proc.returncode, 1)
            # In one write, so that it cannot interleave with another writer's
            # lines, nor be cut short by a second write that fails.
            with open(trace_file) as f:
                on_stderr = re.findall(r"^write\(2, .*, (\d+)\) += (-?\d+)", f.read(), re.M)
            size = str(len(diagnostic(reason)))
            check(f"{what}: writes to standard error", on_stderr, [(size, size)])


def check_watched(person, case):
    """Runs the gdb script that watches the program from inside."""
    gdb = need("gdb")
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "watch.py")
    proc = subprocess.run([gdb, "-nx", "-batch", "-ex", f"python watch = {case['watch']!r}",
                           "-x", script, "--args", person],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
    verdicts = [line for line in proc.stdout.splitlines() if line.startswith(("PASS", "FAIL"))]
    if proc.returncode != 0 or verdicts != [f"PASS: {case['watch']}"]:
        fail(f"gdb exited {proc.returncode}:\n" + "\n".join(verdicts or [proc.stdout, proc.stderr]))


def run_case(name, person, tmp, features, main_object):
    case = CASES[name]
    if "elf" in case:
        return check_elf(person, features, main_object)
    if "inject" in case:
        return check_injected(person, case, tmp)
    if "watch" in case:
        return check_watched(person, case)
    out_path = os.path.join(tmp, "stdout")
    open(out_path, "wb").close()
    stdout_kind = case.get("stdout", "file")
    if stdout_kind == "file":
        stdout = open(out_path, "wb")
    elif stdout_kind == "read-only":
        stdout = open(out_path, "rb")
    elif stdout_kind == "dead-pipe":
        stdout = dead_pipe()
    else:
        stdout = open(stdout_kind, "wb")

    command = [person, *case.get("args", [])]
    env = case.get("env", os.environ)
    trace_file = os.path.join(tmp, "trace")
    tool = case.get("tool")
    if tool:
        tool_path = need(tool)
    if tool == "strace":
        # Writes through a pipe are where a missing flush would show: stdio
        # buffers fully there, so unflushed lines would leave in one write.
        stdout.close()
        stdout = subprocess.PIPE
        command = [tool_path, "-qq", "-o", trace_file, "-e", "trace=write,close",
                   "-e", "signal=none", *command]
        # LeakSanitizer cannot run under ptrace; leaks are checked elsewhere.
        env = dict(env, ASAN_OPTIONS="detect_leaks=0")
    elif tool == "valgrind":
        command = [tool_path, "--quiet", "--error-exitcode=125", "--leak-check=full",
                   "--show-leak-kinds=all", "--errors-for-leak-kinds=all", *command]

    stdin = subprocess.DEVNULL
    if case.get("stdin") == "pipe-with-data":
        stdin = subprocess.PIPE
    proc = subprocess.Popen(command, stdin=stdin, stdout=stdout,
                            stderr=subprocess.PIPE, env=env,
                            preexec_fn=case.get("preexec"))
    data = b"input that must not matter\n" if stdin == subprocess.PIPE else None
    piped, err = proc.communicate(data, timeout=60)
    if isinstance(stdout, int) and stdout >= 0:
        os.close(stdout)
    elif hasattr(stdout, "close"):
        stdout.close()

    check("exit status", proc.returncode, case.get("status", 0))
    check("standard error", err, case.get("err", b""))
    want_out = case.get("out", EXPECTED)
    if tool == "strace":
        check("standard output", piped, EXPECTED)
        # One write per line, then the close, whose result is checked too.
        check("calls on standard output", traced_stdout(trace_file),
              [("write", r'"Tolbi\n", 6', "6"), ("write", r'"Kerp\n", 5', "5"),
               ("write", r'"Mosk\n", 5', "5"), ("close", None, "0")])
    elif want_out is not None:
        with open(out_path, "rb") as f:
            check("standard output", f.read(), want_out)


def features_of(text):
    """The build's features, from the comma-separated list CMake passes."""
    return set(filter(None, text.split(",")))


def skip(name, why):
    print(f"SKIP: {name} {why}")
    sys.exit(SKIP)


def skip_unless_runnable(name, case, features):
    """Ends the run as skipped where this build cannot run the case."""
    missing = case.get("needs", set()) - features
    unwanted = case.get("without", set()) & features
    if missing or unwanted:
        why = [f"needs {', '.join(sorted(missing))}"] if missing else []
        why += [f"cannot run with {', '.join(sorted(unwanted))}"] if unwanted else []
        skip(name, " and ".join(why))


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--features", default="")
    parser.add_argument("--object")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?", choices=CASES)
    parser.add_argument("person", nargs="?")
    args = parser.parse_args(argv[1:])
    if args.list:
        print("\n".join(CASES))
        return 0
    if not args.person:
        parser.error("a case and the program are needed")
    features = features_of(args.features)
    skip_unless_runnable(args.case, CASES[args.case], features)
    with tempfile.TemporaryDirectory() as tmp:
        run_case(args.case, args.person, tmp, features, args.object)
    print(f"PASS: {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
