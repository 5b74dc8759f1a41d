#!/usr/bin/env python3
"""Checks the project's own tools as the program is checked: the runner of
the documents' lines, tests/shown.py, on small documents of its own; the
presets, what each runs and the rules each sets; the harness's rules; CI's
scripts, .ci/run and .ci/systems, with each of their steps a stub that
passes or fails; and bench/startup's timing, on stub programs whose
durations are far apart.

A probe of tests/shown.py is a document, the arguments that the runner is
given, the status it must exit with and the lines that must have run:
every line of a probe appends its own word to the file "ran", so that what
ran, and in which order, is seen.
"""
import collections
import concurrent.futures
import json
import os
import re
import signal
import subprocess
import sys
import time

from harness import (SKIP, case_names, check, copy_tree, declared_promises, environment,
                     execute, fail, main, need, ptrace_error, read, skip)
from bench_startup import bench_startup
from ci_run import ci_run

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FENCE = "```"

Probe = collections.namedtuple("Probe", "document status ran args", defaults=(["doc.md"],))


def block(info, *words, indent=""):
    """A fenced block marked INFO whose lines append each of WORDS to ran."""
    lines = [f"{indent}{FENCE}{info}", *(f"{indent}echo {w} >> ran" for w in words),
             f"{indent}{FENCE}"]
    return "\n".join(lines) + "\n"


PROBES = {
    "every line, in order": Probe(
        "# Doc\n\n## One\n\n" + block("sh", "a", "b") + "\n## Two\n\n" + block("sh", "c"),
        status=0, ran=["a", "b", "c"]),
    "a failed line stops the run": Probe(
        "## One\n\n" + block("sh", "a") + f"{FENCE}sh\nfalse\necho b >> ran\n{FENCE}\n",
        status=1, ran=["a"]),
    "a failed command within a pipe": Probe(
        f"## One\n\n{FENCE}sh\nfalse | cat\necho a >> ran\n{FENCE}\n", status=1, ran=[]),
    "an unset variable": Probe(
        f"## One\n\n{FENCE}sh\necho \"$PERSON_UNSET\" >/dev/null\necho a >> ran\n{FENCE}\n",
        status=1, ran=[]),
    "no standard input": Probe(
        f"## One\n\n{FENCE}sh\nread line\necho a >> ran\n{FENCE}\n", status=1, ran=[]),
    "a block left, with its reason": Probe(
        "## One\n\n" + block("sh not-run: another system's", "a") + block("sh", "b"),
        status=0, ran=["b"]),
    "output shown": Probe("## One\n\n" + block("text", "a") + block("sh", "b"),
                          status=0, ran=["b"]),
    "an unmarked block": Probe("## One\n\n" + block("sh", "a") + block("", "b"),
                               status=1, ran=[]),
    "a block of another kind": Probe("## One\n\n" + block("sh", "a") + block("console", "b"),
                                     status=1, ran=[]),
    "a block left without a reason": Probe("## One\n\n" + block("sh not-run:", "a"),
                                           status=1, ran=[]),
    "a block that never closes": Probe(f"## One\n\n{FENCE}sh\necho a >> ran\n",
                                       status=1, ran=[]),
    "a block in a list item": Probe("## One\n\n- item:\n\n" + block("sh", "a", indent="  "),
                                    status=0, ran=["a"]),
    "inline code is no fence": Probe(f"## One\n\n{FENCE}`false`{FENCE} is code\n" +
                                     block("sh", "a"), status=0, ran=["a"]),
    "one section": Probe(
        "## One\n\n" + block("sh", "a") + f"## Two\n\n{FENCE}sh\nfalse\n{FENCE}\n",
        args=["doc.md#One"], status=0, ran=["a"]),
    "a section that is not there": Probe("## One\n\n" + block("sh", "a"), args=["doc.md#Two"],
                                         status=1, ran=[]),
    "a document that is not there": Probe("", args=["other.md"], status=1, ran=[]),
    "every document is judged before any runs": Probe(
        "## One\n\n" + block("sh", "a"), args=["doc.md", "other.md"], status=1, ran=[]),
    "listing runs nothing": Probe("## One\n\n" + block("sh", "a"), args=["--list", "doc.md"],
                                  status=0, ran=[]),
    "no document": Probe("", args=[], status=2, ran=[]),
}


def shown(ctx):
    """tests/shown.py gives each probe's status, and runs its lines, and no
    others, in order."""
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


# What each preset runs, as ctest reads it: a test preset's filter replaces
# the one it inherits, so only ctest can say what is left.

def ctest_json(*args, cwd=None):
    """The cases that ctest ARGS would run, by name: each its command line
    and properties."""
    text = execute([need("ctest"), *args, "--show-only=json-v1"], cwd=cwd, text=True).stdout
    return {t["name"]: t for t in json.loads(text)["tests"]}


def test_preset():
    """The test preset that runs this case, or None in a plain ctest; under
    a preset that promises, it must say its name."""
    name = os.environ.get("PERSON_TEST_PRESET")
    if name is None and declared_promises() is not None:
        fail("the test preset declares its build's promises but not its name "
             "(PERSON_TEST_PRESET): what it leaves out goes unchecked")
    return name


def cmake_truth(value):
    return value.upper() in {"1", "ON", "YES", "TRUE", "Y"}


def preset_variables(presets, configure):
    """The cache variables that the configure preset CONFIGURE sets, as
    CMake resolves them through its parents: its own, then those of each
    parent in the order it names them. (cmake --preset -N printed them up
    to CMake 3, and prints nothing from CMake 4.)"""
    preset = next(p for p in presets["configurePresets"] if p["name"] == configure)
    parents = preset.get("inherits", [])
    variables = {}
    for parent in reversed([parents] if isinstance(parents, str) else parents):
        variables.update(preset_variables(presets, parent))
    for name, value in preset.get("cacheVariables", {}).items():
        value = value.get("value") if isinstance(value, dict) else value
        if value is None:
            variables.pop(name, None)
        else:
            variables[name] = ("ON" if value else "OFF") if isinstance(value, bool) else value
    return variables


def resolved(presets, name, field, kind="testPresets"):
    """FIELD of the preset NAME of KIND, or of the first of its parents that
    sets it."""
    preset = next(p for p in presets[kind] if p["name"] == name)
    if field in preset:
        return preset[field]
    parents = preset.get("inherits", [])
    for parent in [parents] if isinstance(parents, str) else parents:
        value = resolved(presets, parent, field, kind)
        if value is not None:
            return value
    return None


def step_configurations(presets, flow, kind):
    """The configuration of each step of the workflow FLOW of KIND, build or
    test; None where the generator has one alone."""
    return [resolved(presets, step["name"], "configuration", f"{kind}Presets")
            for step in flow["steps"] if step["type"] == kind]


def workflows(ctx):
    """Every case runs in at least one workflow, every workflow tests each
    configuration that it builds, and its test presets run left-out: the
    test steps' presets, as ctest filters them, over every case of the
    drivers, and the release cases only where the configure step asks for
    them, as CMake defines them only then."""
    # This build's cases, and the release cases, which it may not define.
    cases = {case: next(p["value"][0] for p in test["properties"] if p["name"] == "LABELS")
             for case, test in ctest_json("--test-dir", ctx.build, "-C", ctx.config).items()}
    cases.update((case, "release") for case in case_names("release"))
    with open(os.path.join(ctx.source, "CMakePresets.json")) as f:
        presets = json.load(f)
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
        release = cmake_truth(preset_variables(presets, configure).get("PERSON_TEST_RELEASE",
                                                                        "OFF"))
        folder = os.path.join(ctx.tmp, "build-" + configure)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "CTestTestfile.cmake"), "w") as f:
            for case, driver in cases.items():
                if driver != "release" or release:
                    f.write(f"add_test({case} true)\n"
                            f"set_tests_properties({case} PROPERTIES LABELS {driver})\n")
        for step in flow["steps"]:
            if step["type"] == "test":
                runs = set(ctest_json("--preset", step["name"], cwd=ctx.tmp))
                ran |= runs
                if "left-out" not in runs:
                    unheld.append(step["name"])
    check("cases that no workflow runs", sorted(set(cases) - ran), [])
    check("builds that their workflow does not test", untested, [])
    check("test presets that leave out left-out, and so go unchecked", unheld, [])


def left_out(ctx):
    """Each case that this build's test preset leaves out skips when run in
    this build as a plain ctest runs it, saying why: a preset may leave out
    only what its build cannot run."""
    preset = test_preset()
    if preset is None:
        skip("a plain ctest leaves no case out")
    every = ctest_json("--test-dir", ctx.build, "-C", ctx.config)
    kept = ctest_json("--preset", preset, cwd=ctx.source)
    folders = {os.path.realpath(prop["value"]) for t in kept.values()
               for prop in t["properties"] if prop["name"] == "WORKING_DIRECTORY"}
    check(f"the build folders of test preset {preset}", folders, {os.path.realpath(ctx.build)})
    wrong = []
    for case in sorted(set(every) - set(kept)):
        proc = subprocess.run(every[case]["command"], cwd=ctx.build, env=environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=300)
        why = re.findall(r"^SKIP: (\S.*)$", proc.stdout, re.M)
        if proc.returncode != SKIP or not why:
            wrong.append(f"{case} exited {proc.returncode}, not skipped saying why:\n"
                         f"{proc.stdout}{proc.stderr}")
    check(f"cases that test preset {preset} leaves out, but this build runs", wrong, [])


# What each rule of the presets must refuse to build, in place of main.cpp:
# a canary, the compiler's or clang-tidy's diagnostic that must then be an
# error, and which configure presets the rule binds, by name and the cache
# variables they set: clang-debug promises clang-tidy, as CONTRIBUTING.md
# says. Each trips its own rule alone, as
# clang-tidy runs before the compiler and its error would hide the
# compiler's; neither is a program, so a build that gets past the rule
# fails at the link, without the error.
Canary = collections.namedtuple("Canary", "code error binds")
CANARIES = {
    "warnings are errors": Canary(
        "int person_canary() { int canary_unused = 0; return 0; }\n",
        r"error: unused variable .canary_unused. \[-Werror",
        lambda name, variables: True),
    "clang-tidy's findings are errors": Canary(
        "#include <string>\n"
        "std::size_t person_canary(std::string canary_copied) { return canary_copied.size(); }\n",
        r"error: the parameter .canary_copied. is copied .*\[performance-unnecessary-value-param,"
        r"-warnings-as-errors\]",
        lambda name, variables: name == "clang-debug" or variables.get("CMAKE_CXX_CLANG_TIDY")),
}


def preset_rules(ctx):
    """The configure preset of this build's test preset, applied to a copy
    of the sources, refuses to build each canary whose rule binds it:
    warnings are errors in every preset, and clang-tidy's findings in
    clang-debug and wherever else it runs."""
    preset = test_preset()
    if preset is None:
        skip("a plain build is configured by no preset")
    with open(os.path.join(ctx.source, "CMakePresets.json")) as f:
        presets = json.load(f)
    configure = resolved(presets, preset, "configurePreset")
    src = copy_tree(ctx.source, os.path.join(ctx.tmp, "src"))
    # The musl preset names zig's toolchain, which npm ci puts beside the
    # sources, and zig's cache beside it: the copy shares the tree's, as a
    # fresh one takes minutes to fill with the libraries that zig builds for
    # the target.
    for made in ("node_modules", "cache"):
        if os.path.isdir(os.path.join(ctx.source, "zig", made)):
            os.symlink(os.path.join(ctx.source, "zig", made),
                       os.path.join(src, "zig", made))
    variables = preset_variables(presets, configure)
    env = environment(LC_ALL="C")
    execute([need("cmake"), "--preset", configure, "-DBUILD_TESTING=OFF"], cwd=src, env=env)
    built = []
    for rule, canary in CANARIES.items():
        if not canary.binds(configure, variables):
            continue
        with open(os.path.join(src, "main.cpp"), "w") as f:
            f.write(canary.code)
        proc = subprocess.run([need("cmake"), "--build", os.path.join(src, "build-" + configure),
                               "--config", ctx.config],
                              env=env, capture_output=True, text=True)
        if proc.returncode == 0 or not re.search(canary.error, proc.stdout + proc.stderr):
            built.append(f"{rule}: built with status {proc.returncode}:\n{proc.stdout}{proc.stderr}")
    check(f"rules of preset {configure} that a canary gets past", built, [])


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
# whether a preset's promises are in force, and the status and line it must
# give.
Rule = collections.namedtuple("Rule", "case denied promised status said")
HARNESS_RULES = {
    "a case that would be skipped under a preset fails": Rule(
        "stdin-terminal", "terminals", True, 1, r"FAIL: would be skipped \(no pseudo-terminals"),
    "in a plain ctest it skips, saying why": Rule(
        "stdin-terminal", "terminals", False, SKIP, r"SKIP: no pseudo-terminals: \S"),
    "a missing strace fails its cases": Rule(
        "flush", "strace", False, 1, r"FAIL: strace is needed"),
    "a missing gdb fails its cases": Rule(
        "reads-nothing", "gdb", False, 1, r"FAIL: gdb is needed"),
}


def path_without(tool, folder):
    """A PATH of FOLDER alone, which holds a link to each command of PATH
    but TOOL."""
    os.makedirs(folder)
    for above in os.environ["PATH"].split(os.pathsep):
        for name in os.listdir(above) if os.path.isdir(above) else []:
            link, target = os.path.join(folder, name), os.path.join(above, name)
            if name != tool and not os.path.lexists(link) and os.access(target, os.X_OK):
                os.symlink(target, link)
    return folder


def harness_rules(ctx):
    """The harness's rules bite in real cases: a skip under a preset fails,
    a missing tool that a case needs fails it, and a plain ctest skips a
    case that the system cannot run, saying why."""
    ctx.not_emulated("strace and gdb")
    why = ptrace_error()
    if why:
        skip(f"ptrace unavailable ({why}), which the cases that need strace and gdb ask first")
    cases = ctest_json("--test-dir", ctx.build, "-C", ctx.config)
    wrong = []
    for name, rule in HARNESS_RULES.items():
        command = cases[rule.case]["command"]
        # The interpreter itself, as a PATH without the tool has no shims.
        command = [sys.executable, *command[1:]]
        env = environment(**({"PERSON_PROMISES": ""} if rule.promised else {}))
        if rule.denied == "terminals":
            command = [command[0], "-B", "-c", WITHOUT_TERMINALS, *command[2:]]
        else:
            env["PATH"] = path_without(rule.denied, os.path.join(ctx.tmp, rule.denied))
        proc = subprocess.run(command, cwd=ctx.build, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=300)
        if proc.returncode != rule.status or not re.search(rf"^{rule.said}", proc.stdout, re.M):
            wrong.append(f"{name}: {rule.case} exited {proc.returncode}, want {rule.status} "
                         f"saying {rule.said!r}:\n{proc.stdout}{proc.stderr}")
    check("rules of the harness that its cases break", wrong, [])


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def in_parallel(probes, run):
    """RUN(NAME, PROBE) of every probe at once, as each takes its own folder
    and most of its time is spent waiting; the failures that they return."""
    with concurrent.futures.ThreadPoolExecutor(len(probes)) as pool:
        return [failure for failures in pool.map(lambda item: run(*item), probes.items())
                for failure in failures]


# Stubs of .ci/systems' steps, as bash reads them in place of its own: each
# appends its name and arguments to the file that PROBE_LOG names, and fails
# where that line is what PROBE_FAIL names, saying why, at its first
# command, or waits where it is what PROBE_HOLD names, on a process whose id
# it writes to PROBE_LOG.held, so that .ci/systems can be stopped while it
# runs. A package build that passes leaves the package's folder, on which
# the steps that check the package depend.
SYSTEMS_STUBS = {
    "prepare": "source_package=person_1.0-1.dsc distribution=unstable",
    "base": 'probe base "$@"',
    "sbuild_in": 'probe sbuild_in "$@"; mkdir "$work/$1"',
    "blhc_in": 'probe blhc_in "$@"',
    "lintian_in": 'probe lintian_in "$@"',
    "piuparts_in": 'probe piuparts_in "$@"',
    "readme": 'probe readme "$@"',
    "autopkgtest_in": 'probe autopkgtest_in "$@"',
    "machine_in": 'probe machine_in "$@"',
    # The system that mmdebstrap would make for sbuild_in, as it stands.
    "mk": 'touch "$1"',
}
PROBE_FUNCTION = """probe() {
  echo "$*" >>"$PROBE_LOG"
  if [[ "$*" == "$PROBE_FAIL" ]]; then
    echo "$1 says why"
    false
    echo "$* went on" >>"$PROBE_LOG"
  fi
  if [[ "$*" == "${PROBE_HOLD-}" ]]; then
    sleep 120 &
    echo $! >"$PROBE_LOG.held"
    wait
  fi
}
export -f probe
"""
# Where the package's own checks, sbuild_in's and blhc_in's, run as they
# stand: the commands that they run, as stubs. sbuild writes the log that
# PROBE_BUILD_LOG holds and a package with its .buildinfo and .changes, and exits PROBE_BUILD_STATUS; blhc
# says PROBE_BLHC_SAYS and exits PROBE_BLHC_STATUS.
PACKAGE_TOOLS = {
    "chown": ":",
    "runuser": 'while [ "$1" != -- ]; do shift; done; shift; exec "$@"',
    "sbuild": 'printf "%s\\n" "$PROBE_BUILD_LOG" >person_1.0-1_amd64.build\n'
              ': >person_1.0-1_amd64.deb\n: >person_1.0-1_amd64.buildinfo\n'
              ': >person_1.0-1_amd64.changes\nexit "$PROBE_BUILD_STATUS"',
    "blhc": 'printf "%s" "$PROBE_BLHC_SAYS"\nexit "$PROBE_BLHC_STATUS"',
}
# A package build's log as ctest writes it, its cases passing or none.
CASES_PASS = ("      Start  1: plain\n 1/2 Test  #1: plain ............   Passed    0.01 sec\n"
              " 2/2 Test  #2: stdin-closed .....   Passed    0.01 sec")
NO_CASES = "No tests were found!!!"

# What each system runs, step by step, where every step passes.
SYSTEM_STEPS = {
    **{suite: [f"base {suite} amd64", f"sbuild_in {suite} {suite} amd64", f"blhc_in {suite}",
               f"piuparts_in {suite} {suite} amd64",
               f"readme {suite} {suite} amd64 README.md CONTRIBUTING.md#Installing the package "
               "-- clang-debug libcxx", f"autopkgtest_in {suite} {suite}"]
       for suite in ("trixie", "sid")},
    "i386": ["base bookworm i386", "sbuild_in i386 bookworm i386", "blhc_in i386",
             "piuparts_in i386 bookworm i386",
             "readme i386 bookworm i386 README.md#Prerequisites README.md#Build and test --"],
    "bookworm": ["base bookworm amd64", "sbuild_in bookworm bookworm amd64", "blhc_in bookworm",
                 "lintian_in bookworm", "piuparts_in bookworm bookworm amd64",
                 "sbuild_in arm64-nocheck bookworm amd64 arm64 cross,nocheck",
                 "sbuild_in arm64-cross bookworm amd64 arm64 cross",
                 "machine_in arm64-nocheck AArch64", "blhc_in arm64-nocheck",
                 "machine_in arm64-cross AArch64", "blhc_in arm64-cross"],
}

# A probe's PACKAGE, where given, is the environment of the package
# tools' stubs, with which trixie's sbuild_in and blhc_in run as they stand.
SystemsProbe = collections.namedtuple("SystemsProbe", "fail status ran said args package",
                                      defaults=(list(SYSTEM_STEPS), None))


def package_probe(status, ran, said, log=CASES_PASS, build=0, blhc="", blhc_status=0):
    return SystemsProbe("", status, {"trixie": ran} if ran else {}, said, ["trixie"], {
        "PROBE_BUILD_LOG": log, "PROBE_BUILD_STATUS": str(build),
        "PROBE_BLHC_SAYS": blhc, "PROBE_BLHC_STATUS": str(blhc_status)})


def running(pid):
    """Whether PID is a process that has not ended: a zombie, ended but not
    yet reaped by whoever took it over, has."""
    try:
        return read(f"/proc/{pid}/stat").decode().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False


def ci_systems(ctx):
    """.ci/systems with stubs of its steps: each system runs its steps and
    passes; a failed step fails its system and the run, and stops no other
    step but those that check the package it did not build, nor another
    system; a step stops at its first failed command, and the tail of what
    it said is shown; a system it does not know is a usage error; stopped
    while a step runs, it fails, ends the step's processes and removes its
    folder. With stubs of the commands that they run, the package's own
    checks fail a package build that fails or whose log shows no case
    passing, and a blhc that fails or finds anything."""
    def steps(**changed):
        return {system: changed.get(system, ran) for system, ran in SYSTEM_STEPS.items()}

    passed = [f".ci/systems: {system} passed in " for system in SYSTEM_STEPS]
    # The steps of trixie that its package tools' stubs leave to run: its
    # base, and those after sbuild_in and blhc_in.
    after_build = SYSTEM_STEPS["trixie"][:1] + SYSTEM_STEPS["trixie"][3:]
    probes = {
        "every step passes": SystemsProbe("", 0, steps(), passed),
        "a failed package check": SystemsProbe(
            "blhc_in sid", 1, steps(),
            [".ci/systems: sid: blhc_in sid failed", "blhc_in says why",
             ".ci/systems: sid failed after "] + passed[:1] + passed[2:]),
        "a failed package build": SystemsProbe(
            "sbuild_in trixie trixie amd64", 1, steps(trixie=SYSTEM_STEPS["trixie"][:2]),
            [".ci/systems: trixie failed after "] + passed[1:]),
        "a failed package build, before the README's lines": SystemsProbe(
            "sbuild_in i386 bookworm i386", 1,
            steps(i386=SYSTEM_STEPS["i386"][:2] + SYSTEM_STEPS["i386"][4:]),
            [".ci/systems: i386 failed after "]),
        "a failed cross build": SystemsProbe(
            "sbuild_in arm64-cross bookworm amd64 arm64 cross", 1,
            steps(bookworm=SYSTEM_STEPS["bookworm"][:9]),
            [".ci/systems: bookworm: sbuild_in arm64-cross", ".ci/systems: bookworm failed after "]),
        "the last step of a system": SystemsProbe(
            SYSTEM_STEPS["trixie"][-1], 1, steps(), [".ci/systems: trixie failed after "]),
        "a system it does not know": SystemsProbe(
            "", 2, {}, ["usage: .ci/systems"], args=["trixie", "bullseye"]),
        "a package build whose cases pass": package_probe(
            0, after_build, [".ci/systems: trixie passed in "]),
        "a package build that runs no case": package_probe(
            1, after_build, ["the build's log shows no case passing"], log=NO_CASES),
        "a package build that fails": package_probe(
            1, after_build[:1], ["the build's last words", ".ci/systems: trixie: sbuild_in"],
            log="the build's last words", build=2),
        "blhc finds a flag missing": package_probe(
            1, after_build, ["LDFLAGS missing", ".ci/systems: trixie: blhc_in trixie failed"],
            blhc="LDFLAGS missing (-Wl,-z,now): g++ -o person", blhc_status=1),
        "blhc says something, and exits 0": package_probe(
            1, after_build, ["NONVERBOSE BUILD", ".ci/systems: trixie: blhc_in trixie failed"],
            blhc="NONVERBOSE BUILD: Compiling main.cpp"),
        "blhc fails, saying nothing": package_probe(
            1, after_build, [".ci/systems: trixie: blhc_in trixie failed"], blhc_status=1),
    }
    stubbed, checked = (os.path.join(ctx.tmp, name) for name in ("stubbed.sh", "checked.sh"))
    for path, functions in ((stubbed, SYSTEMS_STUBS), (checked, {
            name: body for name, body in SYSTEMS_STUBS.items()
            if name not in ("sbuild_in", "blhc_in")})):
        write(path, PROBE_FUNCTION + "".join(f"{name}() {{ {body}; }}\n"
                                             for name, body in functions.items()))
    tools = os.path.join(ctx.tmp, "package-tools")
    for name, body in PACKAGE_TOOLS.items():
        write(os.path.join(tools, name), f"#!/bin/sh\n{body}\n", 0o755)

    def run(name, probe):
        folder = os.path.join(ctx.tmp, "ci-systems", name.replace(" ", "-"))
        script, tmp, log = (os.path.join(folder, part) for part in (".ci/systems", "tmp", "log"))
        os.makedirs(tmp)
        write(script, read(os.path.join(ROOT, ".ci/systems")).decode(), 0o755)
        env = environment(PERSON_SYSTEMS_STEPS=stubbed, TMPDIR=tmp, PROBE_LOG=log,
                          PROBE_FAIL=probe.fail)
        if probe.package:
            env.update(probe.package, PERSON_SYSTEMS_STEPS=checked,
                       PATH=f"{tools}{os.pathsep}{env['PATH']}")
        proc = subprocess.run(["bash", script, *probe.args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=60, env=env)
        ran = {}
        for line in (read(log).decode().splitlines() if os.path.exists(log) else []):
            # Each step to the system whose steps it is among, as a base's
            # arguments are its release's, not its system's; any other line
            # to the system that its first argument names.
            words = line.split()
            owner = next((system for system, steps in SYSTEM_STEPS.items() if line in steps),
                         words[1] if len(words) > 1 else words[0])
            ran.setdefault(owner, []).append(line)
        said = proc.stdout + proc.stderr
        failures = []
        if (proc.returncode, ran) != (probe.status, probe.ran) or not all(
                part in said for part in probe.said):
            failures.append(f"{name}: got status {proc.returncode} with {ran} run, want "
                            f"{probe.status} with {probe.ran}, saying {probe.said}:\n{said}")
        if os.listdir(tmp):
            failures.append(f"{name}: .ci/systems left {os.listdir(tmp)} in its temporary folder")
        return failures

    check(".ci/systems' probes that it gets wrong", in_parallel(probes, run), [])

    # Stopped while a step runs, it ends the step's processes and removes
    # its folder.
    folder = os.path.join(ctx.tmp, "ci-systems", "stopped")
    script, tmp, log = (os.path.join(folder, part) for part in (".ci/systems", "tmp", "log"))
    os.makedirs(tmp)
    write(script, read(os.path.join(ROOT, ".ci/systems")).decode(), 0o755)
    held = None
    with subprocess.Popen(["bash", script, "trixie"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          env=environment(PERSON_SYSTEMS_STEPS=stubbed, TMPDIR=tmp, PROBE_LOG=log,
                                          PROBE_FAIL="", PROBE_HOLD=SYSTEM_STEPS["trixie"][4])
                          ) as proc:
        try:
            for _ in range(600):
                if os.path.exists(log + ".held") and read(log + ".held").strip():
                    held = int(read(log + ".held"))
                    break
                time.sleep(0.05)
            else:
                fail(f".ci/systems never reached trixie's readme step:\n{proc.stdout.read()}")
            proc.terminate()
            try:
                said = proc.communicate(timeout=10)[0]
            except subprocess.TimeoutExpired:
                os.kill(held, signal.SIGKILL)
                proc.kill()
                fail(".ci/systems, stopped while a step ran, had not ended 10 s later, the "
                     f"step's processes not ended:\n{proc.communicate()[0]}")
            # The step's processes are signalled as it ends, and a loaded
            # machine may take a moment to end them.
            for _ in range(100):
                alive = running(held)
                if not alive:
                    break
                time.sleep(0.05)
        finally:
            if held and running(held):
                os.kill(held, signal.SIGKILL)
    check(f".ci/systems, stopped: whether it failed, a step's process left, and what it left "
          f"in its folder (it said: {said!r})", (proc.returncode != 0, alive, os.listdir(tmp)),
          (True, False, []))


if __name__ == "__main__":
    sys.exit(main(__doc__, shown, workflows, left_out, preset_rules, harness_rules, ci_run,
                  ci_systems, bench_startup))
