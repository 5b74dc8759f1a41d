"""The case bench-startup: bench/startup's timing and table, on stub programs
whose durations are far apart, in place of the builds that it measures."""
import contextlib
import io
import os
import runpy

from harness import check, fail, read

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Each stub program appends to the file "order" beside it its name and where
# its output went, keeps the environment that it was started with, then
# takes as long as it is meant to, and OUTLIER seconds more the first time,
# which a median leaves out and a mean or a maximum would not.
OUTLIER = 1.2
BENCH_STUB = """#!/bin/sh
cd "$(dirname "$0")"
grep -q '^{name} ' order 2>/dev/null || sleep {outlier}
output=$(readlink /proc/$$/fd/1)
echo {name} "$output" >>order
cat /proc/$$/environ >environment.$$
sleep {seconds}
exit {status}
"""
# Each stub's name, how long it takes, and its figures for instructions
# and memory; the floor first, as bench/startup sets every row beside it.
BENCH_STUBS = [("floor", 0, 40, 800), ("slower", 0.05, 60, 1000), ("slowest", 0.15, 20, 600)]
RUNS = len(BENCH_STUBS)


def run_bench(folder, stubs):
    """bench/startup here, with stubs for its rows, callgrind and time(1):
    what it printed and stopped with, each run's name and output in order."""
    os.makedirs(folder)
    figures = {}
    for stub, seconds, instructions, memory, *status in stubs:
        program = os.path.join(folder, stub)
        with open(program, "w") as f:
            f.write(BENCH_STUB.format(name=stub, seconds=seconds, outlier=OUTLIER,
                                      status=status[0] if status else 0))
        os.chmod(program, 0o755)
        figures[program] = (stub, instructions, memory)
    # main's own globals, where the stand-ins take the steps' places.
    bench = runpy.run_path(os.path.join(ROOT, "bench", "startup"))["main"].__globals__
    stand_ins = {"rows": lambda tmp: [(stub, [program], program, None, set())
                                      for program, (stub, *_) in figures.items()],
                 "check_row": lambda *row: None,
                 "instructions": lambda command: figures[command[0]][1],
                 "peak_memory": lambda command: figures[command[0]][2]}
    check("bench/startup's steps that the stubs stand in for", stand_ins.keys() - bench, set())
    bench.update(stand_ins)
    printed, stopped = io.StringIO(), None
    with contextlib.redirect_stdout(printed):
        try:
            bench["main"]([str(RUNS)])
        except SystemExit as stop:
            stopped = str(stop.code)
    log = os.path.join(folder, "order")
    ran = read(log).decode().splitlines() if os.path.exists(log) else []
    return printed.getvalue(), stopped, [line.split(" ", 1) for line in ran]


def bench_startup(ctx):
    """bench/startup's figures, median, rounds, environment, output, stop."""
    folder = os.path.join(ctx.tmp, "timed")
    printed, stopped, ran = run_bench(folder, BENCH_STUBS)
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
    rounds = [[name for name, _ in ran[i:i + len(names)]] for i in range(0, len(ran), len(names))]
    check("bench/startup: each round, then each place in the rounds, runs each program once",
          [sorted(r) for r in rounds] + [sorted(place) for place in zip(*rounds)],
          [sorted(names)] * 2 * RUNS)
    given = sorted(f"{k}={v}".encode() for k, v in os.environ.items())
    kept = [read(os.path.join(folder, f)).split(b"\0")[:-1] for f in os.listdir(folder)
            if f.startswith("environment.")]
    check("bench/startup: its timed runs' environments, beside its own",
          [sorted(e) for e in kept], [given] * RUNS * len(names))
    check("bench/startup: where its timed runs' output went", {output for _, output in ran},
          {"/dev/null"})
    check("bench/startup: the environment it says it gives", printed.splitlines()[0],
          f"instructions: callgrind; wall: median of {RUNS} interleaved runs; "
          f"environment: {len(os.environ)} variables")

    _, stopped, _ = run_bench(os.path.join(ctx.tmp, "failing"),
                              [*BENCH_STUBS[:2], (*BENCH_STUBS[2], 3)])
    check("bench/startup, on a program that fails: what it stops with",
          (stopped or "").endswith("slowest failed in a timed run"), True)
