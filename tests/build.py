#!/usr/bin/env python3
"""Checks what a build makes: the program its test preset promises, the
README's plain build, canaries that the promises' readers must refuse, and a
new release carried into a rebuilt tree; each builds in a copy of the sources,
so that nothing is built in the tree under test."""
import glob
import os
import re
import sys

from documented import readme_section, shown_command
from elf import (broken_promises, check_promises, compilation_units, observe, observe_build,
                 readelf)
from harness import (check, check_runs, declared_promises, defined_cases, environment, execute,
                     fail, main, named_cases, need, read, skip)
from package import PACKAGE_ARCH, package_promises
from releases import upstream_release
from trees import build, copy_tree, program_in

# observe()'s words for how a build is made, which the README promises of it.
MADE = {"optimised", "debug", "static-pie", "static", "dynamic", "pie", "stack-protector",
        "stack-clash-protection", "cf-protection", "pac-ret", "fortify", "relro", "bind-now",
        "noexecstack"}


def promises(ctx):
    """The program is what its test preset, or debian/promises in a package
    build, promises; its debug information names main.cpp's folder as "."."""
    arch = os.environ.get(PACKAGE_ARCH)
    promised = package_promises(ctx.source, arch) if arch else declared_promises()
    if promised is None:
        skip("nothing is promised of this build: each test preset says what its build is")
    seen = observe_build(ctx.program, ctx.object, (ctx.source, ctx.build), ctx.binutils)
    check_promises(promised, seen)
    if "debug" in promised:
        units = [(unit.get("name", ""), unit.get("comp_dir"))
                 for unit in compilation_units(ctx.program, ctx.binutils)]
        check("where the debug information says main.cpp was compiled",
              [unit for unit in units if unit[0].endswith("main.cpp")], [("./main.cpp", ".")])


# What the README's Build and run says in place of its promises where the C
# library has no static-pie start file, and where the architecture (readelf's
# name) is neither x86 nor arm64, which alone have control-flow protection.
NO_START_FILE = "a dynamic PIE (`dynamic pie` in place of `static-pie`)"
NO_CONTROL_FLOW_PROTECTION = "no control-flow protection (no `cf-protection`)"
X86 = {"Advanced Micro Devices X86-64", "Intel 80386"}
CONTROL_FLOW_PROTECTED = X86 | {"AArch64"}
# And what it promises on arm64 alone, which signs return addresses.
SIGNED_RETURNS = "with `pac-ret` on arm64"


def machine_of(program, binutils):
    return re.search(r"^\s*Machine:\s+(.*\S)", readelf("-h", program, binutils=binutils),
                     re.M).group(1)


def plain_build(ctx):
    """The README's build and run line, in a copy with no caller's settings,
    prints the lines and builds what the README promises of it."""
    src = copy_tree(ctx.source, os.path.join(ctx.tmp, "src"))
    builds, _, run = shown_command(src, "Build and run", "cmake -S").rpartition(" && ")
    # CMake takes the tested machine's toolchain file from the environment.
    env = environment(**({"CMAKE_TOOLCHAIN_FILE": ctx.toolchain} if ctx.toolchain else {}))
    execute(["sh", "-c", builds], cwd=src, env=env)
    program = os.path.join(src, run)
    check(f"the README's build and run line ends by running what it built ({run!r})",
          os.path.isfile(program), True)
    check_runs(ctx.command(program))
    # The cases the options give by default: not the tools' nor the release's,
    # which need Debian's tools and git, which a packager elsewhere has not.
    listing = execute([need("ctest"), "--test-dir", "build", "-N"], cwd=src, env=env,
                      text=True).stdout
    check("the cases that a plain ctest runs", sorted(re.findall(r"Test +#\d+: (\S+)", listing)),
          defined_cases())
    section = " ".join(readme_section(src, "Build and run").split())
    promised = re.search(r"promises: `([^`]*)`", section)
    if not promised:
        fail("README.md's Build and run section says nothing of what the build promises")
    promised = set(promised.group(1).split())
    built = os.path.join(src, "build")
    # The compiler CMake records says if the C library has that start file.
    recorded = glob.glob(os.path.join(built, "CMakeFiles", "*", "CMakeCXXCompiler.cmake"))
    check("CMake's records of the compiler", len(recorded), 1)
    compiler = re.search(r'^set\(CMAKE_CXX_COMPILER "(.*)"\)$', read(recorded[0]).decode(),
                         re.M).group(1)
    start_file = execute([compiler, "-print-file-name=rcrt1.o"], env=env, text=True).stdout
    if not os.path.isabs(start_file.strip()):
        check("the README on a build whose C library has no static-pie start file",
              NO_START_FILE in section, True)
        promised = promised - {"static-pie"} | {"dynamic", "pie"}
    machine = machine_of(program, ctx.binutils)
    if machine not in CONTROL_FLOW_PROTECTED:
        check(f"the README on a build for {machine}", NO_CONTROL_FLOW_PROTECTION in section, True)
        promised.discard("cf-protection")
    if machine == "AArch64":
        check("the README on a build for arm64", SIGNED_RETURNS in section, True)
        promised.add("pac-ret")
    seen = observe(program, os.path.join(built, "CMakeFiles", "person.dir", "main.cpp.o"),
                   ctx.binutils)
    check_promises(promised, seen & MADE)


# A program with something for each promise to show: a copy that fortify
# checks, into a buffer on the stack at an offset known only at run time.
CANARY = """#include <cstring>
int main(int argc, char** argv)
{
    char buffer[64];
    std::memcpy(buffer + argc, argv[0], std::strlen(argv[0]) % 32);
    return buffer[argc * 3];
}
"""
# Each promise that a flag makes: the flags that give it, those that take
# it away, what else goes with it, and why a target cannot show it, if so.
CANARIES = (
    ("fortify", ["-U_FORTIFY_SOURCE", "-D_FORTIFY_SOURCE=3"], ["-U_FORTIFY_SOURCE"], set(),
     lambda machine, made: "musl" in made and "musl has no fortify"),
    ("stack-protector", ["-fstack-protector-strong"], ["-fno-stack-protector"], set(),
     lambda machine, made: None),
    ("noexecstack", ["-Wl,-z,noexecstack"], ["-Wl,-z,execstack"], set(),
     lambda machine, made: "musl" in made and "zig's linker, musl's here, has no -z execstack"),
    ("relro", ["-Wl,-z,relro"], ["-Wl,-z,norelro"], {"bind-now"},
     lambda machine, made: "musl" in made and "musl's static start-up leaves RELRO writable"),
    ("bind-now", ["-Wl,-z,now"], ["-Wl,-z,lazy"], set(),
     lambda machine, made: "musl" in made and "musl's static start-up leaves RELRO writable"),
    ("cf-protection", ["-fcf-protection"], ["-fcf-protection=none"], set(),
     lambda machine, made: machine not in X86 and f"{machine} is not x86"),
    ("cf-protection", ["-mbranch-protection=standard"], ["-mbranch-protection=none"], {"pac-ret"},
     lambda machine, made: machine != "AArch64" and f"{machine} is not arm64"),
    ("pac-ret", ["-mbranch-protection=standard"], ["-mbranch-protection=bti"], set(),
     lambda machine, made: machine != "AArch64" and f"{machine} is not arm64"),
    # As gcc records its flags with -g, the -fno- form given last.
    ("stack-clash-protection", ["-g", "-fstack-clash-protection"],
     ["-g", "-fstack-clash-protection", "-fno-stack-clash-protection"], set(),
     lambda machine, made: "stack-clash-protection" not in made and "the build shows none"),
    # Linked as the build is, static-pie where its C library can.
    ("static-pie", ["-static-pie"], ["-fno-PIE", "-static"], {"bind-now"},
     lambda machine, made: "dynamic" in made and "the build is dynamic"),
    ("pie", ["-pie"], ["-no-pie"], set(),
     lambda machine, made: "dynamic" not in made and "the build is static-pie"),
)


def canary(ctx, name, flags):
    """observe() of the canary, built as the build is, FLAGS last."""
    settings = dict(arg[2:].split("=", 1) for arg in ctx.cmake_args if arg.startswith("-D"))
    target = settings.get("CMAKE_CXX_COMPILER_TARGET")
    compiler = [*settings["CMAKE_CXX_COMPILER"].split(";"),
                *([f"--target={target}"] if target else []),
                *settings.get("CMAKE_CXX_FLAGS", "").split()]
    flags = ["-O2", "-fPIE", *flags]
    program = os.path.join(ctx.tmp, f"{name}-main")  # as observe() reads main.cpp's record
    with open(f"{program}.cpp", "w") as f:
        f.write(CANARY)
    execute([*compiler, *flags, "-c", f"{program}.cpp", "-o", f"{program}.o"], env=environment())
    execute([*compiler, *settings.get("CMAKE_EXE_LINKER_FLAGS", "").split(), *flags,
             f"{program}.o", "-o", program], env=environment())
    return observe(program, f"{program}.o", ctx.binutils)


def readers(ctx):
    """observe() does not see, and so check_promises refuses, what a canary
    lacks that a promise names, each built with every other."""
    machine, made = machine_of(ctx.program, ctx.binutils), ctx.seen()
    rows = []
    for word, given, taken, lost, cannot in CANARIES:
        why = cannot(machine, made)
        if why:
            print(f"no canary without {word} by {' '.join(taken)}: {why}")
        else:
            rows.append((word, given, taken, lost))
    flags = list(dict.fromkeys(flag for row in rows for flag in row[1]))
    # Not the libraries it needs, which a flag may change: ARM's stack
    # protector reads its canary from the loader.
    whole = {word for word in canary(ctx, "whole", flags) if not word.startswith("needs-")}
    check("what the canary with every flag does not show", {row[0] for row in rows} - whole, set())
    for number, (word, given, taken, lost) in enumerate(rows):
        seen = canary(ctx, f"canary{number}", [flag for flag in flags if flag not in given] + taken)
        check(f"the canary built with {' '.join(taken)}: the promises it breaks",
              broken_promises(whole, seen)[0], ({word} | lost) & whole)


def add_entry(path, entry):
    old = read(path).decode()
    with open(path, "w") as f:
        f.write(entry + old)


def new_release(ctx):
    """A new entry atop NEWS gives the release's version and day everywhere
    the build carries them, in a rebuilt tree and a new one; a new Debian
    revision alone changes nothing the build makes."""
    src = copy_tree(ctx.source, os.path.join(ctx.tmp, "src"))
    existing = build(src, ctx)
    made = [os.path.join(existing, "person.1"), program_in(existing, ctx.config)]
    before = [read(path) for path in made]
    # The source release, which upstream makes, holds no package to revise.
    if os.path.isdir(os.path.join(src, "debian")):
        version, _ = upstream_release(src)
        add_entry(os.path.join(src, "debian", "changelog"),
                  f"person ({version}-98) unstable; urgency=medium\n\n  * A new revision.\n\n"
                  " -- person maintainers <maintainers@person.invalid>  "
                  "Fri, 03 Mar 2028 12:00:00 +0000\n\n")
        execute([need("cmake"), "--build", existing, "--config", ctx.config], env=environment())
        check("the manual page and the program, once the package has a new revision",
              [read(path) for path in made], before)

    add_entry(os.path.join(src, "NEWS"), "person 98.7.6 (3 Mar 2028)\n\n  * A release to come.\n\n")
    # Only built again: the build itself must see NEWS change.
    execute([need("cmake"), "--build", existing, "--config", ctx.config], env=environment())
    fresh = build(src, ctx, build_dir=os.path.join(ctx.tmp, "fresh"))
    check("the release", upstream_release(src), ("98.7.6", "3 Mar 2028"))
    for tree in (existing, fresh):
        check(f"{tree}: the manual page's header",
              read(os.path.join(tree, "person.1")).decode().partition("\n")[0],
              '.TH PERSON 1 "3 Mar 2028" "person 98.7.6" "User Commands"')
        cache = read(os.path.join(tree, "CMakeCache.txt")).decode()
        check(f"{tree}: the project's version",
              re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.*)$", cache, re.M).group(1), "98.7.6")


CASES = named_cases(promises, plain_build, readers, new_release)

if __name__ == "__main__":
    sys.exit(main(__doc__, CASES))
