#!/usr/bin/env python3
"""Checks the presets' builds as ctest runs them: that each case a test
preset leaves out is one its build cannot run, and that each configure
preset's rules refuse a canary in place of main.cpp.
"""
import collections
import json
import os
import re
import subprocess
import sys

from cmake_presets import ctest_json, resolved, test_preset
from harness import SKIP, check, environment, execute, main, named_cases, need, read, skip
from trees import copy_tree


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
# that they configure: clang-debug promises clang-tidy, as CONTRIBUTING.md
# says. Each trips its own rule alone, as clang-tidy runs before the
# compiler and its error would hide the compiler's; neither is a program,
# so a build that gets past the rule fails at the link, without the error.
Canary = collections.namedtuple("Canary", "code error binds")
CANARIES = {
    "warnings are errors": Canary(
        "int person_canary() { int canary_unused = 0; return 0; }\n",
        r"error: unused variable .canary_unused. \[-Werror",
        lambda name, cache: True),
    "clang-tidy's findings are errors": Canary(
        "#include <string>\n"
        "std::size_t person_canary(std::string canary_copied) { return canary_copied.size(); }\n",
        r"error: the parameter .canary_copied. is copied .*\[performance-unnecessary-value-param,"
        r"-warnings-as-errors\]",
        lambda name, cache: name == "clang-debug"
        or re.search(r"^CMAKE_CXX_CLANG_TIDY:\w+=.", cache, re.M)),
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
    # fresh cache takes minutes to fill with the libraries that zig builds
    # for the target.
    for name in ("node_modules", "cache"):
        if os.path.isdir(os.path.join(ctx.source, "zig", name)):
            os.symlink(os.path.join(ctx.source, "zig", name), os.path.join(src, "zig", name))
    env = environment(LC_ALL="C")
    execute([need("cmake"), "--preset", configure, "-DBUILD_TESTING=OFF"], cwd=src, env=env)
    build = os.path.join(src, "build-" + configure)
    cache = read(os.path.join(build, "CMakeCache.txt")).decode()
    built = []
    for rule, canary in CANARIES.items():
        if not canary.binds(configure, cache):
            continue
        with open(os.path.join(src, "main.cpp"), "w") as f:
            f.write(canary.code)
        proc = subprocess.run([need("cmake"), "--build", build, "--config", ctx.config],
                              env=env, capture_output=True, text=True)
        if proc.returncode == 0 or not re.search(canary.error, proc.stdout + proc.stderr):
            built.append(f"{rule}: built with status {proc.returncode}:\n{proc.stdout}{proc.stderr}")
    check(f"rules of preset {configure} that a canary gets past", built, [])


CASES = named_cases(left_out, preset_rules)

if __name__ == "__main__":
    sys.exit(main(__doc__, CASES))
