#!/usr/bin/env python3
"""Runs the built person program, one named case at a time: the rows of
ROWS, and the probes below them, strace's, gdb's and valgrind's."""
import collections
import concurrent.futures
import errno
import functools
import os
import re
import shutil
import signal
import subprocess
import sys

from harness import (EXPECTED, PROGRAM_ENV, TRACED_ENV, UNNAMED, WRITE_ERROR, WRITTEN, check,
                     check_runs, diagnostic, execute, fail, main, named_cases, read, skip, strace,
                     watch)


# How a row connects a standard stream: given a path of its own, each returns
# what the program is given, the file it writes to if any, and whether the
# descriptor starts closed. What it opens, a pipe's other end and a
# terminal's controller too, stays open as long as the program runs.
Stream = collections.namedtuple("Stream", "given path closed", defaults=(None, False))


def a_file(path, mode="wb", closed=False):
    open(path, "wb").close()
    return Stream(open(path, mode), path, closed)


read_only_file = functools.partial(a_file, mode="rb")
# A file, closed before the program starts, so that it must stay empty.
closed = functools.partial(a_file, closed=True)


def pipe_with_data(path):
    r, w = os.pipe()
    os.write(w, b"input that must not matter\n")
    os.close(w)
    return Stream(r)


def pipe_left_open(path):
    """A pipe whose writer stays open: a read of it never ends."""
    r, w = os.pipe()
    return Stream(r)


def terminal(path):
    """A terminal at which nobody types."""
    try:
        controller, terminal = os.openpty()
    except OSError as e:  # a chroot without devpts
        skip(f"no pseudo-terminals: {e.strerror}")
    return Stream(terminal)


def dead_pipe(path):
    """A pipe whose reader is already gone: the next write hits EPIPE."""
    r, w = os.pipe()
    os.close(r)
    return Stream(w)


def full_device(path):
    return Stream(open("/dev/full", "wb"))


# A row: the program's streams, arguments, environment (None: the user's)
# and SIGPIPE's disposition, and what it must give: the bytes on standard
# output (None where they cannot be read back), the error that the
# diagnostic names (0 for no diagnostic) and the status, negative for death
# by that signal. Standard input is /dev/null and standard error a pipe
# unless given; the program runs by its own path unless given another name.
Row = collections.namedtuple(
    "Row", "stdin stdout args env sigpipe out error status stderr name",
    defaults=(None, a_file, (), PROGRAM_ENV, signal.SIG_DFL, EXPECTED, 0, WRITTEN, None, None))

# The ways an output stream fails, and what it keeps of the program's output:
# nothing where it was never open for writing, None where it cannot be read.
FAILING = {
    "closed": (closed, b""),
    "read-only": (read_only_file, b""),
    "full": (full_device, None),
    "broken-pipe": (dead_pipe, None),
}

ROWS = {
    "plain": Row(),
    "arguments": Row(args=("-q", "--help", "--version", "-", "", "two words", b"\xff")),
    "user-environment": Row(env=None),
    "other-environment": Row(env={"PERSON_FIRST": "Eve", "PERSON": "-q", "LC_ALL": "tr_TR.UTF-8",
                                  "LANG": "ja_JP.UTF-8", "POSIXLY_CORRECT": "1"}),
    "stdin-closed": Row(stdin=closed),
    "stdin-unread-data": Row(stdin=pipe_with_data),
    "stdin-never-ends": Row(stdin=pipe_left_open),
    "stdin-terminal": Row(stdin=terminal),
    "full-device": Row(stdout=full_device, out=None, error=errno.ENOSPC, status=WRITE_ERROR),
    "stdout-closed": Row(stdout=closed, out=b"", error=errno.EBADF, status=WRITE_ERROR),
    "stdout-read-only": Row(stdout=read_only_file, out=b"", error=errno.EBADF, status=WRITE_ERROR),
    "broken-pipe-sigpipe-ignored": Row(stdout=dead_pipe, sigpipe=signal.SIG_IGN, out=None,
                                       error=errno.EPIPE, status=WRITE_ERROR),
    "broken-pipe-sigpipe-default": Row(stdout=dead_pipe, out=None, status=-signal.SIGPIPE),
    # The diagnostic names the program as it is, not as it was started.
    "full-device-other-name": Row(stdout=full_device, out=None, error=errno.ENOSPC,
                                  status=WRITE_ERROR, name="other-name"),
    # Standard error failing changes nothing with nothing to say (a dead pipe
    # would kill the program for saying anything), and with standard output
    # failing the status still says it: one case each, as only the ways differ.
    "stderr-fails": {f"stderr {way}": Row(stderr=stream) for way, (stream, _) in FAILING.items()},
    "stdout-and-stderr-fail": {
        f"stdout {out_way}, stderr {err_way}": Row(stdout=out_stream, stderr=err_stream,
                                                    sigpipe=signal.SIG_IGN, out=kept,
                                                    status=WRITE_ERROR)
        for out_way, (out_stream, kept) in FAILING.items()
        for err_way, (err_stream, _) in FAILING.items()},
}


def reasons(ctx, numbers):
    """Each error number's C library text, from the tests' own program or
    else Python's: the same library where the program is the system's."""
    if not ctx.reasons:
        return {n: os.strerror(n) for n in numbers}
    texts = execute(ctx.command(ctx.reasons, *map(str, numbers)), text=True, env=PROGRAM_ENV).stdout
    return dict(zip(numbers, texts.splitlines()))


def run_rows(ctx, rows):
    """Runs a Row or each of a table, in its own folder named for its check."""
    for name, row in rows.items() if isinstance(rows, dict) else [("", rows)]:
        run_row(ctx, row, os.path.join(ctx.tmp, name or "row"), f"{name}: " if name else "")


def run_row(ctx, row, tmp, label):
    os.mkdir(tmp)
    stdin = row.stdin(os.path.join(tmp, "stdin")) if row.stdin else Stream(subprocess.DEVNULL)
    stdout = row.stdout(os.path.join(tmp, "stdout"))
    stderr = row.stderr(os.path.join(tmp, "stderr")) if row.stderr else Stream(subprocess.PIPE)
    program = ctx.program
    if row.name:
        program = os.path.join(tmp, row.name)
        os.symlink(os.path.abspath(ctx.program), program)

    def in_the_child():
        signal.signal(signal.SIGPIPE, row.sigpipe)
        for fd, stream in enumerate((stdin, stdout, stderr)):
            if stream.closed:
                os.close(fd)

    try:
        proc = subprocess.run(ctx.command(program, *row.args), stdin=stdin.given,
                              stdout=stdout.given, stderr=stderr.given, preexec_fn=in_the_child,
                              env=os.environ if row.env is None else row.env, timeout=60)
    except subprocess.TimeoutExpired:
        fail(f"{label}the program did not end: it waits for something")
    check(f"{label}exit status", proc.returncode, row.status)
    err = read(stderr.path) if stderr.path else proc.stderr
    if err is not None:
        check(f"{label}standard error", err, diagnostic(reasons(ctx, [row.error])[row.error])
              if row.error else b"")
    if row.out is not None:
        check(f"{label}standard output", read(stdout.path), row.out)


# The calls that write a stream's buffer: write, or writev where the C
# library sends what it holds and what comes after it together (musl).
WRITES = ["write", "writev"]


def flush(ctx):
    """One write per line as it is written, then the close, its result checked
    too; through a pipe, where stdio buffers fully and unflushed lines would
    leave together. Returns each call on stdout with its count among calls of
    its name, as inject= counts them: the loader and a sanitizer make some."""
    trace_file = os.path.join(ctx.tmp, "trace")
    check_runs(strace(ctx, trace_file, [*WRITES, "close"]), env=TRACED_ENV)
    with open(trace_file) as f:
        traced = re.findall(r"^(\w+)\((\d+)(?:, (.*))?\) += (-?\d+)", f.read(), re.M)
    calls = [(call, sum(1 for c, *_ in traced[:n + 1] if c == call),
              "".join(re.findall(r'"((?:[^"\\]|\\.)*)"', arguments)), result)
             for n, (call, fd, arguments, result) in enumerate(traced) if fd == "1"]
    check("bytes and results of the calls on standard output",
          [(call in WRITES, data, result) for call, _, data, result in calls],
          [(True, line.decode().replace("\n", r"\n"), str(len(line)))
           for line in EXPECTED.splitlines(True)] + [(False, "", "0")])
    return [(call, when) for call, when, _, _ in calls]


def error_numbers(ctx):
    """Every error number to the highest this system names, gaps too, as the
    kernel may return any, and UNNAMED. Python's table (this architecture's
    headers) may lack the newest (3.11 lacks EHWPOISON), so the C library
    is asked too: it names a number unless its text is UNNAMED's renumbered."""
    texts = reasons(ctx, range(1, UNNAMED + 1))
    unnamed = texts[UNNAMED].replace(str(UNNAMED), "{}")
    named = [n for n, text in texts.items() if text != unnamed.format(n)]
    return [*range(1, max(named + list(errno.errorcode)) + 1), UNNAMED]


def fails_at(ctx, calls, attempts):
    """Each of ATTEMPTS, (k, error[, True]): the k-th of the program's CALLS on
    stdout fails with that error, with True stderr full too. What came before
    must arrive, then nothing, and the error's libc text, whole; status 1."""
    on_stdout = [(call, when) for call, when in flush(ctx) if call in calls]
    texts = reasons(ctx, sorted({error for _, error, *_ in attempts}))
    lines = EXPECTED.splitlines(True)

    def attempt(k, error, stderr_full=False):
        call, when = on_stdout[k]
        what = f"{call} {k + 1} fails with error {error}{', stderr full' if stderr_full else ''}"
        trace = os.path.join(ctx.tmp, f"trace.{k}.{error}.{stderr_full}")
        with open("/dev/full", "wb") as full:
            proc = subprocess.run(
                strace(ctx, trace, sorted({call, "write"}),
                       inject=f"{call}:error={error}:when={when}"),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=full if stderr_full else subprocess.PIPE, env=TRACED_ENV, timeout=60)
        got = proc.stdout, proc.stderr, proc.returncode
        arrived = b"".join(lines[:k]) if call in WRITES else EXPECTED
        # An interrupted call is no failure to a library that writes again
        # (libstdc++), or that takes the descriptor for closed, as Linux has
        # closed it (musl); then everything arrives.
        if error == errno.EINTR and got == (EXPECTED, b"", WRITTEN):
            return None
        line = diagnostic(texts[error])
        want = arrived, None if stderr_full else line, WRITE_ERROR
        if got != want:
            return f"{what}: got {got!r}, want {want!r}"
        # In one write, so that it cannot interleave with another writer's
        # lines, nor be cut short by a second write that fails; where that
        # one fails, it is neither tried again nor taken elsewhere.
        with open(trace) as f:
            on_stderr = re.findall(r"^write\(2, .*, (\d+)\) += (-?\d+)", f.read(), re.M)
        size = str(len(line))
        if on_stderr != [(size, "-1" if stderr_full else size)]:
            return f"{what}: writes to stderr {on_stderr}"
        return None

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        failures = [f for f in pool.map(lambda a: attempt(*a), attempts) if f]
    if failures:
        fail(f"{len(failures)} of {len(attempts)} failed:\n" + "\n".join(failures))


def write_fails(ctx):
    """Every error at the first write; one at the second and the third, so
    the lines before are seen to arrive, and at the second with stderr full."""
    fails_at(ctx, WRITES, [(0, e) for e in error_numbers(ctx)]
             + [(1, errno.EIO), (2, errno.EIO), (1, errno.EIO, True)])


def close_fails(ctx):
    """Every error at close, where NFS reports some; one with stderr full."""
    fails_at(ctx, ["close"], [(0, e) for e in error_numbers(ctx)] + [(0, errno.EIO, True)])


def memcheck(ctx):
    """No invalid access or leak; memcheck sees into no static libc or asan."""
    ctx.require("dynamic", without=["asan"])
    ctx.not_emulated("valgrind")
    # Debian has valgrind on some architectures only.
    valgrind = shutil.which("valgrind") or skip("no valgrind on this system")
    check_runs([valgrind, "--quiet", "--error-exitcode=125", "--leak-check=full",
                "--show-leak-kinds=all", "--errors-for-leak-kinds=all", ctx.program])


# gdb's watches, tests/watch_CASE.py, and what each needs: record Person's
# implicit members and their locals, kept only unoptimised; reads-nothing
# the symbol main; diagnostic-limits reasonOf's locals, on glibc's path.
WATCHES = {"record": ["debug"], "no-heap-on-error": [], "reads-nothing": ["symbols"],
           "diagnostic-limits": ["debug", "glibc"]}


def run_watch(ctx, case):
    ctx.require(*WATCHES[case])
    watch(ctx, case)


CASES = named_cases(
    flush, write_fails, close_fails, memcheck,
    rows={**{name: functools.partial(run_rows, rows=rows) for name, rows in ROWS.items()},
          **{case: functools.partial(run_watch, case=case) for case in WATCHES}})

if __name__ == "__main__":
    sys.exit(main(__doc__, CASES))
