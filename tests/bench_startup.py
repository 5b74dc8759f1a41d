"""The case bench-startup: bench/startup's timing and table, on stub
programs whose durations are far apart, in place of the builds that it
measures."""
import contextlib
import importlib.machinery
import importlib.util
import io
import os

from harness import check, fail, read

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Each stub program appends its name to the file "order" beside it, keeps
# the environment that it was started with and where its output went, then
# takes as long as it is meant to, and OUTLIER seconds more the first time,
# which a median leaves out and a mean or a maximum would not.
OUTLIER = 1.2
BENCH_STUB = """#!/bin/sh
cd "$(dirname "$0")"
grep -qx {name} order 2>/dev/null || sleep {outlier}
echo {name} >>order
cat /proc/$$/environ >environment.$$
output=$(readlink /proc/$$/fd/1)
echo "$output" >output.$$
sleep {seconds}
exit {status}
"""
# Each stub's name, how long it takes, and its figures for instructions
# and memory; the floor first, as bench/startup sets every row beside it.
BENCH_STUBS = [("floor", 0, 40, 800), ("slower", 0.05, 60, 1000), ("slowest", 0.15, 20, 600)]


def bench_startup(ctx):
    """bench/startup's timing and table on stub programs whose durations
    are far apart: each row's wall time is at least its own program's
    duration, and its other figures are its own; the programs run in
    rounds, each once a round, each in every place of a round in turn;
    each run has the environment that bench/startup was started with, and
    its output goes nowhere; a program that fails in a timed run stops it."""
    runs = len(BENCH_STUBS)

    def run(name, stubs):
        """bench/startup as it stands, in this process, but for the rows
        that it builds and what callgrind and time(1) say of them: what it
        printed and stopped with, the order its programs ran in, and what
        each run kept."""
        folder = os.path.join(ctx.tmp, name)
        os.makedirs(folder)
        figures = {}
        for stub, seconds, instructions, memory, *status in stubs:
            program = os.path.join(folder, stub)
            with open(program, "w") as f:
                f.write(BENCH_STUB.format(name=stub, seconds=seconds, outlier=OUTLIER,
                                          status=status[0] if status else 0))
            os.chmod(program, 0o755)
            figures[program] = (stub, instructions, memory)
        loader = importlib.machinery.SourceFileLoader("startup",
                                                      os.path.join(ROOT, "bench", "startup"))
        bench = importlib.util.module_from_spec(importlib.util.spec_from_loader("startup", loader))
        loader.exec_module(bench)
        stand_ins = {"rows": lambda tmp: [(stub, [program], program, None, set())
                                          for program, (stub, *_) in figures.items()],
                     "check_row": lambda *row: None,
                     "instructions": lambda command: figures[command[0]][1],
                     "peak_memory": lambda command: figures[command[0]][2]}
        check("bench/startup's steps that the stubs stand in for",
              [step for step in stand_ins if not hasattr(bench, step)], [])
        for step, stand_in in stand_ins.items():
            setattr(bench, step, stand_in)
        printed, stopped = io.StringIO(), None
        with contextlib.redirect_stdout(printed):
            try:
                bench.main([str(runs)])
            except SystemExit as stop:
                stopped = str(stop.code)
        kept = {prefix: [read(os.path.join(folder, f)) for f in sorted(os.listdir(folder))
                         if f.startswith(prefix + ".")] for prefix in ("environment", "output")}
        log = os.path.join(folder, "order")
        order = read(log).decode().split() if os.path.exists(log) else []
        return printed.getvalue(), stopped, order, kept

    printed, stopped, order, kept = run("timed", BENCH_STUBS)
    check("bench/startup: what it stopped with", stopped, None)
    table = {line.split()[0]: line.split()[1:] for line in printed.splitlines()[2:]}
    check("bench/startup: its rows", list(table), [stub for stub, *_ in BENCH_STUBS])
    _, _, floor_instructions, floor_memory = BENCH_STUBS[0]
    floor_wall = float(table[BENCH_STUBS[0][0]][2])
    for stub, seconds, instructions, memory in BENCH_STUBS:
        ins, ins_ratio, wall, wall_ratio, rss, rss_ratio = table[stub]
        check(f"bench/startup: {stub}'s instructions and memory, and their ratios",
              (int(ins), ins_ratio, int(rss), rss_ratio),
              (instructions, f"{instructions / floor_instructions:.2f}x", memory,
               f"{memory / floor_memory:.2f}x"))
        if not seconds * 1e6 <= float(wall) < (seconds + OUTLIER / 4) * 1e6:
            fail(f"bench/startup: {stub}, which takes {seconds} s a run and {OUTLIER} s more "
                 f"once, is given a median of {wall} us:\n{printed}")
        # Within what the figures' rounding to 0.1 us can move it.
        ratio = float(wall) / floor_wall
        if abs(float(wall_ratio.rstrip("x")) - ratio) > 0.01 * ratio + 0.01:
            fail(f"bench/startup: {stub}'s wall time, {wall} us, is {wall_ratio} of the floor's, "
                 f"{floor_wall} us")
    names = [stub for stub, *_ in BENCH_STUBS]
    rounds = [order[i:i + len(names)] for i in range(0, len(order), len(names))]
    check("bench/startup: each round runs each program once",
          [sorted(r) for r in rounds], [sorted(names)] * runs)
    check("bench/startup: the places that each program takes in its rounds",
          {stub: sorted(r.index(stub) for r in rounds) for stub in names},
          {stub: list(range(runs)) for stub in names})
    given = sorted(f"{k}={v}".encode() for k, v in os.environ.items())
    check("bench/startup: its timed runs' environments, beside its own",
          [sorted(e.split(b"\0")[:-1]) for e in kept["environment"]], [given] * runs * len(names))
    check("bench/startup: where its timed runs' output went", set(kept["output"]),
          {b"/dev/null\n"})
    check("bench/startup: the environment it says it gives", printed.splitlines()[0],
          f"instructions: callgrind; wall: median of {runs} interleaved runs; "
          f"environment: {len(os.environ)} variables")

    _, stopped, _, _ = run("failing", [*BENCH_STUBS[:2], (*BENCH_STUBS[2], 3)])
    check("bench/startup, on a program that fails: what it stops with",
          (stopped or "").endswith("slowest failed in a timed run"), True)
