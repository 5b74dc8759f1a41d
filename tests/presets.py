#!/usr/bin/env python3
"""Checks the presets' builds as ctest runs them: each case a test preset
leaves out is one its build cannot run, and each rule a configure preset binds
holds for a canary in place of main.cpp."""
import collections
import json
import os
import re
import subprocess
import sys

from cmake_presets import ctest_json, resolved, test_preset
from documented import shown_command
from harness import (PROGRAM_ENV, SKIP, check, environment, execute, main, named_cases, need,
                     read, skip)
from trees import copy_tree, program_in


def left_out(ctx):
    """Each case this build's test preset leaves out skips, saying why, as a
    plain ctest runs it: a preset may omit only what its build cannot run."""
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


# Each rule, tried by a canary in place of main.cpp: the step that tries it,
# what it must show, whether the rule refuses it, and a pattern of the
# configure presets it binds, by name and cache (clang-debug promises
# clang-tidy, sanitize the sanitizers). Each trips its own rule alone, as
# clang-tidy's error hides the compiler's, which it reports itself where
# clang-analyzer-* is off; a canary that runs prints PAST after its fault.
Canary = collections.namedtuple("Canary", "code step shows refused binds")
PAST = "canary: past the fault"
# Warnings of -Wall and of -Wpedantic alone.
WARNS = "int main() { int unused; int none[0]; return 0; }\n"
EVERY, TIDIED = r"", r"\Aclang-debug$|^CMAKE_CXX_CLANG_TIDY:\w+=."
SANITIZED = r"\Asanitize$|^PERSON_SANITIZE:\w+=(?i:ON|1|YES|TRUE|Y)$"


def outcome(command, **kwargs):
    """The status of COMMAND, and what it wrote."""
    proc = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          **kwargs)
    return proc.returncode, proc.stdout + proc.stderr


def built(ctx, src, build, env):
    """Builds the canary as the preset configured the copy."""
    return outcome([need("cmake"), "--build", build, "--config", ctx.config], env=env)


def ran(ctx, src, build, env):
    """Builds the canary as built() does, and runs it."""
    made = built(ctx, src, build, env)
    return made if made[0] else outcome(ctx.command(program_in(build, ctx.config)), env=PROGRAM_ENV)


def plain_built(ctx, src, build, env):
    """Configures and builds the copy as a user would: no preset, no tests."""
    plain = os.path.join(ctx.tmp, "plain")
    configured = outcome([need("cmake"), "-S", src, "-B", plain, "-DBUILD_TESTING=OFF",
                          f"-DCMAKE_BUILD_TYPE={ctx.config}", *ctx.cmake_args], env=env)
    return configured if configured[0] else outcome(
        [need("cmake"), "--build", plain, "--config", ctx.config], env=env)


def format_checked(ctx, src, build, env):
    """Runs CONTRIBUTING.md's format check, as it stands, in the copy."""
    line = shown_command(src, "Format check", "clang-format", "CONTRIBUTING.md")
    return outcome(["bash", "-euo", "pipefail", "-c", line], cwd=src, env=env)


CANARIES = {
    "warnings are errors": Canary(
        WARNS, built, r"error: unused variable .unused. \[(-Werror|clang-diagnostic)", True, EVERY),
    "a user's build keeps warnings as warnings": Canary(
        WARNS, plain_built, r"warning: unused variable .unused. \[-Wunused-variable", False, EVERY),
    "clang-tidy's bugprone-* findings are errors": Canary(
        "int main(int argc, char**) { const double half = argc / 2; return half > 1; }\n",
        built, r"error: result of integer division .*\[bugprone-integer-division", True, TIDIED),
    "clang-tidy's cert-* findings are errors": Canary(
        "#include <cstdlib>\nint main(int, char** argv) { return std::atoi(argv[0]); }\n",
        built, r"error: 'atoi' used to convert .*\[cert-err34-c", True, TIDIED),
    "clang-tidy's clang-analyzer-* findings are errors": Canary(
        "int main(int argc, char**) { int* none = nullptr; return argc > 0 ? *none : 0; }\n",
        built, r"error: Dereference of null pointer .*\[clang-analyzer-core\.NullDereference",
        True, TIDIED),
    "clang-tidy's performance-* findings are errors": Canary(
        "#include <string>\nstatic std::size_t size(std::string s) { return s.size(); }\n"
        "int main() { return size(\"\") == 0 ? 0 : 1; }\n", built,
        r"error: the parameter .s. is copied.*\[performance-unnecessary-value-param", True, TIDIED),
    "AddressSanitizer ends the program": Canary(
        "#include <cstdio>\nint main() { volatile int at = 2; int* two = new int[2]; two[at] = 0;"
        f' std::puts("{PAST}"); delete[] two; }}\n',
        ran, r"ERROR: AddressSanitizer: heap-buffer-overflow", True, SANITIZED),
    "UndefinedBehaviorSanitizer ends the program": Canary(
        "#include <climits>\n#include <cstdio>\n"
        f'int main() {{ volatile int big = INT_MAX; std::printf("{PAST} %d\\n", big + 1); }}\n',
        ran, r"runtime error: signed integer overflow", True, SANITIZED),
    "the format check refuses what is not formatted": Canary(
        "int main()\n{\n    const int zero = 0;\n      return zero;\n}\n", format_checked,
        r"main\.cpp:\d+:\d+: error: code should be clang-formatted", True, EVERY),
}


def preset_rules(ctx):
    """This build's configure preset, in a copy, keeps each rule binding it."""
    preset = test_preset()
    if preset is None:
        skip("a plain build is configured by no preset")
    with open(os.path.join(ctx.source, "CMakePresets.json")) as f:
        presets = json.load(f)
    configure = resolved(presets, preset, "configurePreset")
    src = copy_tree(ctx.source, os.path.join(ctx.tmp, "src"))
    # The musl preset names zig's toolchain, which npm ci puts beside the
    # sources, and zig's cache beside it: the copy shares the tree's, as a
    # fresh cache takes minutes to fill.
    for name in ("node_modules", "cache"):
        if os.path.isdir(os.path.join(ctx.source, "zig", name)):
            os.symlink(os.path.join(ctx.source, "zig", name), os.path.join(src, "zig", name))
    env = environment(LC_ALL="C")
    execute([need("cmake"), "--preset", configure, "-DBUILD_TESTING=OFF"], cwd=src, env=env)
    build = os.path.join(src, "build-" + configure)
    cache = read(os.path.join(build, "CMakeCache.txt")).decode()
    wrong = []
    for rule, canary in CANARIES.items():
        if not re.search(canary.binds, f"{configure}\n{cache}", re.M):
            continue
        with open(os.path.join(src, "main.cpp"), "w") as f:
            f.write(canary.code)
        status, output = canary.step(ctx, src, build, env)
        print(f"{rule}: {canary.step.__name__} exited {status}")
        if (status != 0) != canary.refused or not re.search(canary.shows, output) \
                or PAST in output:
            wrong.append(f"{rule}: {canary.step.__name__} exited {status}:\n{output}")
    check(f"rules of preset {configure} that do not hold", wrong, [])


CASES = named_cases(left_out, preset_rules)

if __name__ == "__main__":
    sys.exit(main(__doc__, CASES))
