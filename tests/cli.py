#!/usr/bin/env python3
"""Runs the built person program as a black box, one named case at a time.

usage: cli.py CASE PERSON    run one case against the program at PERSON
       cli.py --list         print the case names, one per line
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

EXPECTED = b"Tolbi\nKerp\nMosk\n"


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
# a negative status is death by that signal.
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
    # Only meaningful for a dynamic build without sanitizers.
    "memcheck": {"tool": "valgrind"},
    # How the binary is linked; the build defines the one it promises.
    "elf-static-pie": {"elf": "static"},
    "elf-dynamic-pie": {"elf": "dynamic"},
}


def fail(message):
    print(f"FAIL: {message}")
    sys.exit(1)


def check(what, got, want):
    if got != want:
        fail(f"{what}: got {got!r}, want {want!r}")


def need(tool):
    return shutil.which(tool) or fail(f"{tool} is needed for this case; install it")


def traced_writes(trace_file):
    """The writes to fd 1 that strace saw, as (text, length, result)."""
    pattern = re.compile(r'^write\(1, "(.*)", (\d+)\) += (-?\d+)')
    with open(trace_file) as f:
        return [m.groups() for m in map(pattern.match, f) if m]


def check_elf(person, linking):
    """A hardened position-independent executable, linked as promised."""
    readelf = need("readelf")
    info = subprocess.run([readelf, "-hldW", person], check=True,
                          capture_output=True, text=True).stdout
    segments = {line.split()[0]: line.split() for line in info.splitlines()
                if line.strip().startswith(("INTERP", "GNU_RELRO", "GNU_STACK"))}
    check("ELF type is DYN (position-independent)",
          re.search(r"^\s*Type:\s+DYN\b", info, re.M) is not None, True)
    check("has an interpreter", "INTERP" in segments, linking == "dynamic")
    check("has a RELRO segment", "GNU_RELRO" in segments, True)
    check("binds now", re.search(r"\(FLAGS\)\s+.*BIND_NOW", info) is not None, True)
    check("stack flags", segments.get("GNU_STACK", [""])[-2:-1], ["RW"])


def run_case(name, person, tmp):
    case = CASES[name]
    if "elf" in case:
        return check_elf(person, case["elf"])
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
        command = [tool_path, "-qq", "-o", trace_file, "-e", "trace=write",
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
        writes = traced_writes(trace_file)
        check("writes to standard output", writes,
              [(r"Tolbi\n", "6", "6"), (r"Kerp\n", "5", "5"), (r"Mosk\n", "5", "5")])
    elif want_out is not None:
        with open(out_path, "rb") as f:
            check("standard output", f.read(), want_out)


def main(argv):
    if argv[1:] == ["--list"]:
        print("\n".join(CASES))
        return 0
    if len(argv) != 3 or argv[1] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory() as tmp:
        run_case(argv[1], argv[2], tmp)
    print(f"PASS: {argv[1]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
