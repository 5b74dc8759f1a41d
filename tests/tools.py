#!/usr/bin/env python3
"""Checks the project's own tools as the program is checked: tests/shown.py,
the workflows, the harness's rules and bench/startup."""
import collections
import json
import os
import re
import subprocess
import sys

from bench_startup import bench_startup
from cmake_presets import (cmake_truth, ctest_json, preset_variables, resolved, step_configurations,
                           test_preset)
from documented import shown_commands
from harness import (DRIVERS, HERE, SKIP, check, defined_cases, environment, every_case, main,
                     named_cases, path_without, read, tracer)
from package import BUILT_TREE

FENCE = "```"

# A probe of tests/shown.py: a document, the status it must exit with, the
# words that its lines, each appending its own to the file "ran", must have
# left there in order (none unless given), and the runner's arguments.
Probe = collections.namedtuple("Probe", "document status ran args", defaults=([], ["doc.md"]))


def fenced(info, *lines, indent=""):
    """A fenced block marked INFO that holds LINES."""
    return "".join(f"{indent}{line}\n" for line in (FENCE + info, *lines, FENCE))


def block(info, *words, indent=""):
    """A fenced block marked INFO whose lines append each of WORDS to ran."""
    return fenced(info, *(f"echo {w} >> ran" for w in words), indent=indent)


def one(*text):
    """A document of one section, One, that holds TEXT."""
    return "## One\n\n" + "".join(text)


# A document whose whole is its sections One and Two, but for output.
WHOLE = one(block("sh", "a"), "## Shown\n\n", block("text", "c"), "## Two\n\n",
            block("sh not-run: another system's", "d"), block("sh", "b"))
PROBES = {
    "every line, in order": Probe(
        "# Doc\n\n" + one(block("sh", "a", "b"), "\n## Two\n\n", block("sh", "c")),
        status=0, ran=["a", "b", "c"]),
    "a failed line stops the run": Probe(
        one(block("sh", "a"), fenced("sh", "false", "echo b >> ran")), status=1, ran=["a"]),
    "a failed command within a pipe": Probe(one(fenced("sh", "false | cat", "echo a >> ran")),
                                            status=1),
    "an unset variable": Probe(
        one(fenced("sh", 'echo "$PERSON_UNSET" >/dev/null', "echo a >> ran")), status=1),
    "no standard input": Probe(one(fenced("sh", "read line", "echo a >> ran")), status=1),
    "a block left, with its reason": Probe(
        one(block("sh not-run: another system's", "a"), block("sh", "b")), status=0, ran=["b"]),
    "output shown": Probe(one(block("text", "a"), block("sh", "b")), status=0, ran=["b"]),
    "an unmarked block": Probe(one(block("sh", "a"), block("", "b")), status=1),
    "a block of another kind": Probe(one(block("sh", "a"), block("console", "b")), status=1),
    "a block left without a reason": Probe(one(block("sh not-run:", "a")), status=1),
    "a block that never closes": Probe(one(f"{FENCE}sh\necho a >> ran\n"), status=1),
    "a tilde fence": Probe(one("~~~sh\necho a >> ran\n~~~\n", block("sh", "b")), status=0,
                           ran=["a", "b"]),
    "a block in a list item": Probe(one("- item:\n\n", block("sh", "a", indent="  ")),
                                    status=0, ran=["a"]),
    "inline code is no fence": Probe(one(f"{FENCE}`false`{FENCE} is code\n", block("sh", "a")),
                                     status=0, ran=["a"]),
    "one section": Probe(one(block("sh", "a"), "## Two\n\n", fenced("sh", "false")),
                         args=["doc.md#One"], status=0, ran=["a"]),
    "a section that is not there": Probe(one(block("sh", "a")), args=["doc.md#Two"], status=1),
    "every document is judged before any runs": Probe(one(block("sh", "a")),
                                                      args=["doc.md", "other.md"], status=1),
    "listing runs nothing": Probe(one(block("sh", "a")), args=["--list", "doc.md"], status=0),
    "no document": Probe("", args=[], status=2),
    "the whole, with output left out": Probe(
        WHOLE, args=["--whole", "doc.md#One", "doc.md#Two"], status=0, ran=["a", "b"]),
    "the whole, a section left out": Probe(WHOLE, args=["--whole", "doc.md#One"], status=1),
    "the whole, out of order": Probe(WHOLE, args=["doc.md#Two", "--whole", "doc.md#One"], status=1),
    "the whole, a section twice": Probe(
        WHOLE, args=["--whole", "doc.md#One", "doc.md#One", "doc.md#Two"], status=1),
}


def shown(ctx):
    """shown.py gives each probe's status, runs its lines alone, in order."""
    failures = []
    for number, (name, probe) in enumerate(PROBES.items()):
        folder = os.path.join(ctx.tmp, str(number))
        os.makedirs(folder)
        if probe.document:
            with open(os.path.join(folder, "doc.md"), "w") as f:
                f.write(probe.document)
        # Input waiting, which no line may read.
        proc = subprocess.run([sys.executable, "-B", os.path.join(HERE, "shown.py"), *probe.args],
                              cwd=folder, input="a line\n", capture_output=True, text=True,
                              timeout=60)
        log = os.path.join(folder, "ran")
        ran = read(log).decode().split() if os.path.exists(log) else []
        if (proc.returncode, ran) != (probe.status, probe.ran):
            failures.append(f"{name}: got status {proc.returncode} with {ran} run, want "
                            f"{probe.status} with {probe.ran}:\n{proc.stdout}{proc.stderr}")
    check("probes of tests/shown.py that it gets wrong", failures, [])


def shown_workflows(source):
    """Each (preset, line) that the documents' lines run; `for NAME in WORDS;
    do BODY; done` runs BODY once a word, the word for "$NAME"."""
    runs = []
    for doc in ("README.md", "CONTRIBUTING.md"):
        for line in shown_commands(source, None, doc):
            loop = re.fullmatch(r"for (\w+) in ([^;]*); do (.*); done", line)
            bodies = ([loop[3].replace(f'"${loop[1]}"', word) for word in loop[2].split()]
                      if loop else [line])
            runs += [(preset, body) for body in bodies
                     for preset in re.findall(r"cmake --workflow --preset (\S+)", body)]
    return runs


def workflows(ctx):
    """The harness's table against the drivers and this build; each workflow's
    test presets, as ctest filters them, against the cases that its configure
    preset's options define. The documents' lines are all that CI runs."""
    # A driver the table lacks would have its cases defined, and run, nowhere.
    drivers = [name[:-len(".py")] for name in sorted(os.listdir(HERE)) if name.endswith(".py")
               and re.search(r"^CASES = named_cases\(", read(os.path.join(HERE, name)).decode(),
                             re.M)]
    check("the drivers in tests/, and those of the harness's table", drivers, sorted(DRIVERS))
    every = every_case()
    cache = dict(re.findall(r"^(\w+):\w+=(.*)$",
                            read(os.path.join(ctx.build, "CMakeCache.txt")).decode(), re.M))
    options = {option.name for _, needed in every.values() for option in needed}
    settings = {name: cmake_truth(value) for name, value in cache.items() if name in options}
    cases = ctest_json("--test-dir", ctx.build, "-C", ctx.config)
    check(f"the cases that this build defines, its options being {settings}", sorted(cases),
          defined_cases(settings))
    check("each case's SKIP_RETURN_CODE and LABELS: the harness's skip status, its driver",
          {name: [{p["name"]: p["value"] for p in case.get("properties", [])}.get(key)
                  for key in ("SKIP_RETURN_CODE", "LABELS")] for name, case in cases.items()},
          {name: [SKIP, [every[name][0]]] for name in cases})
    presets = json.loads(read(os.path.join(ctx.source, "CMakePresets.json")))
    runs = shown_workflows(ctx.source)
    check("the workflows that the documents' lines run, each preset once",
          sorted(preset for preset, _ in runs),
          sorted(flow["name"] for flow in presets["workflowPresets"]))
    # Each line runs at the top of the clone, where the package line built.
    unnamed = [line for name, line in runs if name == "ci" and f"{BUILT_TREE}=$PWD " not in line]
    check(f"the documents' lines that run ci without {BUILT_TREE}=$PWD", unnamed, [])
    if running := test_preset():
        # The variables that this build's configure preset sets, as CMake
        # read them, against the reading that the stand-ins below are given.
        variables = preset_variables(presets, resolved(presets, running, "configurePreset"))
        check("this build's cache variables that its configure preset sets",
              {name: cache.get(name) for name in variables}, variables)
    # The same presets, each build folder one of this case's, which holds a
    # stand-in for each case that the build defines.
    for preset in presets["configurePresets"]:
        preset["binaryDir"] = os.path.join(ctx.tmp, "build-" + preset["name"])
    with open(os.path.join(ctx.tmp, "CMakePresets.json"), "w") as f:
        json.dump(presets, f)
    ran, unheld, untested = set(), [], []
    for flow in presets["workflowPresets"]:
        tested = step_configurations(presets, flow, "test")
        untested += [f"{flow['name']} ({built or 'its one configuration'})"
                     for built in step_configurations(presets, flow, "build") if built not in tested]
        configure = flow["steps"][0]["name"]
        variables = preset_variables(presets, configure)
        folder = os.path.join(ctx.tmp, "build-" + configure)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
            for case in defined_cases({n: cmake_truth(v) for n, v in variables.items()}):
                f.write(f"add_test({case} true)\n"
                        f"set_tests_properties({case} PROPERTIES LABELS {every[case][0]})\n")
        for step in flow["steps"]:
            if step["type"] == "test":
                runs = set(ctest_json("--preset", step["name"], cwd=ctx.tmp))
                ran |= runs
                if "left-out" not in runs:
                    unheld.append(step["name"])
    check("cases that no workflow runs", sorted(set(every) - ran), [])
    check("builds that their workflow does not test", untested, [])
    check("test presets that leave out left-out, and so go unchecked", unheld, [])


# Runs a driver, the rest of its command line, with no pseudo-terminals to
# open, as in a chroot without devpts.
WITHOUT_TERMINALS = """import errno, os, runpy, sys
def openpty():
    raise OSError(errno.ENOENT, os.strerror(errno.ENOENT))
os.openpty = openpty
sys.argv = sys.argv[1:]
sys.path.insert(0, os.path.dirname(sys.argv[0]))
runpy.run_path(sys.argv[0], run_name="__main__")
"""

# The harness's rules, each seen in a real case of this build run as ctest
# runs it: what the case is denied (pseudo-terminals, or a tool on PATH),
# whether a preset's promises are in force, and the status and line it gives.
Rule = collections.namedtuple("Rule", "case denied promised status said")
HARNESS_RULES = {
    "a case that would be skipped under a preset fails": Rule(
        "stdin-terminal", "terminals", True, 1, r"FAIL: would be skipped \(no pseudo-terminals"),
    "in a plain ctest it skips, saying why": Rule(
        "stdin-terminal", "terminals", False, SKIP, r"SKIP: no pseudo-terminals: \S"),
    "a missing strace fails its cases": Rule("flush", "strace", False, 1, "FAIL: strace is needed"),
    "a missing gdb fails its cases": Rule("reads-nothing", "gdb", False, 1, "FAIL: gdb is needed"),
}


def harness_rules(ctx):
    """The harness's rules bite in real cases."""
    # Where the cases that need them would skip, their rules cannot be seen.
    tracer(ctx, "strace")
    tracer(ctx, "gdb")
    cases = ctest_json("--test-dir", ctx.build, "-C", ctx.config)
    wrong = []
    for name, rule in HARNESS_RULES.items():
        # The interpreter itself, as a PATH without the tool has no shims.
        command = [sys.executable, *cases[rule.case]["command"][1:]]
        env = environment(**({"PERSON_PROMISES": ""} if rule.promised else {}))
        if rule.denied == "terminals":
            command = [command[0], "-B", "-c", WITHOUT_TERMINALS, *command[2:]]
        else:
            env["PATH"] = path_without(os.path.join(ctx.tmp, rule.denied),
                                       re.compile(rf"^{re.escape(rule.denied)}$"))
        proc = subprocess.run(command, cwd=ctx.build, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=300)
        if proc.returncode != rule.status or not re.search(rf"^{rule.said}", proc.stdout, re.M):
            wrong.append(f"{name}: {rule.case} exited {proc.returncode}, want {rule.status} "
                         f"saying {rule.said!r}:\n{proc.stdout}{proc.stderr}")
    check("rules of the harness that its cases break", wrong, [])


CASES = named_cases(shown, workflows, harness_rules, bench_startup)

if __name__ == "__main__":
    sys.exit(main(__doc__, CASES))
