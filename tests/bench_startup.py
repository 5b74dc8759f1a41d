"""The case bench-startup: bench/startup's timing and table, on stub
programs whose durations are far apart, in place of the builds that it
measures."""
import json
import os
import subprocess
import sys

from harness import check, environment, fail, read

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


# bench/startup as it stands, but for the rows that it builds and for what
# callgrind and time(1) say of them: ARGV[1] is bench/startup, ARGV[2] the
# stub programs with the figures that those two give for each, and the
# rest bench/startup's own arguments.
BENCH_SHIM = """
import json, sys
bench = {"__name__": "startup", "__file__": sys.argv[1]}
with open(sys.argv[1]) as f:
    exec(compile(f.read(), sys.argv[1], "exec"), bench)
stubs = json.loads(sys.argv[2])
figures = {program: (instructions, memory) for _, program, instructions, memory in stubs}
for name, stub in {
        "rows": lambda tmp: [(name, [program], program, None, set())
                             for name, program, *_ in stubs],
        "check_row": lambda *row: None,
        "instructions": lambda command: figures[command[0]][0],
        "peak_memory": lambda command: figures[command[0]][1]}.items():
    bench[name]  # what is replaced is there to replace
    bench[name] = stub
bench["main"](sys.argv[3:])
"""
# Each stub program appends its name to the file "order", keeps the
# environment that it was started with and where its output went, then
# takes as long as it is meant to.
BENCH_STUB = """#!/bin/sh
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
    env = environment(PERSON_BENCH_PROBE="a variable of the caller's")

    def run(name, stubs):
        folder = os.path.join(ctx.tmp, name)
        os.makedirs(folder)
        listed = []
        for stub, seconds, instructions, memory, *status in stubs:
            program = os.path.join(folder, stub)
            with open(program, "w") as f:
                f.write(BENCH_STUB.format(name=stub, seconds=seconds,
                                          status=status[0] if status else 0))
            os.chmod(program, 0o755)
            listed.append((stub, program, instructions, memory))
        proc = subprocess.run([sys.executable, "-B", "-c", BENCH_SHIM,
                               os.path.join(ROOT, "bench", "startup"), json.dumps(listed),
                               str(runs)], cwd=folder, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
        kept = {prefix: [read(os.path.join(folder, f)) for f in sorted(os.listdir(folder))
                         if f.startswith(prefix + ".")] for prefix in ("environment", "output")}
        log = os.path.join(folder, "order")
        order = read(log).decode().split() if os.path.exists(log) else []
        return proc, order, kept

    proc, order, kept = run("timed", BENCH_STUBS)
    check("bench/startup: status and errors", (proc.returncode, proc.stderr), (0, ""))
    table = {line.split()[0]: line.split()[1:] for line in proc.stdout.splitlines()[2:]}
    check("bench/startup: its rows", list(table), [stub for stub, *_ in BENCH_STUBS])
    _, _, floor_instructions, floor_memory = BENCH_STUBS[0]
    floor_wall = float(table[BENCH_STUBS[0][0]][2])
    for stub, seconds, instructions, memory in BENCH_STUBS:
        ins, ins_ratio, wall, wall_ratio, rss, rss_ratio = table[stub]
        check(f"bench/startup: {stub}'s instructions and memory, and their ratios",
              (int(ins), ins_ratio, int(rss), rss_ratio),
              (instructions, f"{instructions / floor_instructions:.2f}x", memory,
               f"{memory / floor_memory:.2f}x"))
        if float(wall) < seconds * 1e6:
            fail(f"bench/startup: {stub}, which takes {seconds} s a run, is given a median "
                 f"of {wall} us:\n{proc.stdout}")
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
    given = {f"{k}={v}".encode() for k, v in env.items()}
    check("bench/startup: what its timed runs' environments add to its own, and lack of it",
          {(tuple(sorted(set(e.split(b"\0")[:-1]) - given)),
            tuple(sorted(given - set(e.split(b"\0")[:-1])))) for e in kept["environment"]},
          {((), ())})
    check("bench/startup: how many runs it timed", len(kept["environment"]), runs * len(names))
    check("bench/startup: where its timed runs' output went", set(kept["output"]),
          {b"/dev/null\n"})
    check("bench/startup: the environment it says it gives", proc.stdout.splitlines()[0],
          f"instructions: callgrind; wall: median of {runs} interleaved runs; "
          f"environment: {len(env)} variables")

    proc, order, _ = run("failing", [*BENCH_STUBS[:2], (*BENCH_STUBS[2], 3)])
    check("bench/startup, on a program that fails: status, and what it says",
          (proc.returncode, proc.stderr.strip().endswith("slowest failed in a timed run")),
          (1, True))
