#!/usr/bin/env python3
"""Checks what a build makes: the program its test preset promises, the
README's plain build, and a new release carried into a rebuilt tree.

The cases that build do so in copies of the sources in a temporary folder,
configured as the tree under test was, so that nothing is built in that
tree.
"""
import os
import re
import sys

from harness import (build, check, check_page_header, compilation_units, copy_tree,
                     declared_promises, environment, execute, fail, main, need, observe,
                     program_in, read, readme_build, readme_section, skip, upstream_release)

# The words a promise may use, each a property that observe() can see, and
# needs-LIB for each shared library a dynamic build needs.
PROMISE_WORDS = {"optimised", "debug", "static-pie", "static", "dynamic", "pie",
                 "stack-protector", "stack-clash-protection", "cf-protection", "fortify", "relro",
                 "bind-now", "noexecstack", "asan", "ubsan", "glibc", "musl", "libstdc++",
                 "libc++", "symbols", "no-build-path"}


def promises(ctx):
    """The program is all that its test preset promises: among it, that it
    names no folder it was built in, and that its debug information names
    main.cpp's folder as "."."""
    promised = declared_promises()
    if promised is None:
        skip("nothing is promised of this build: each test preset says what its build is")
    check("words the preset promises, but no build can be",
          {word for word in promised - PROMISE_WORDS if not word.startswith("needs-lib")}, set())
    binary = read(ctx.program)
    folders = {os.path.realpath(folder) for folder in (ctx.source, ctx.build)}
    seen = ctx.seen() | ({"no-build-path"} if not any(f.encode() in binary for f in folders)
                         else set())
    check("promises that the program breaks", promised - seen, set())
    if "debug" in promised:
        units = [(unit.get("name", ""), unit.get("comp_dir"))
                 for unit in compilation_units(ctx.program, ctx.binutils)]
        check("where the debug information says main.cpp was compiled",
              [unit for unit in units if unit[0].endswith("main.cpp")], [("./main.cpp", ".")])


def plain_build(ctx):
    """The README's build and run line, in a copy of the sources with no
    settings from the caller, prints the lines and builds what the README
    promises of it."""
    src = copy_tree(ctx.source, os.path.join(ctx.tmp, "src"))
    env = readme_build(src, ctx, environment())
    # Its tests are the program's and its install's: the release's need
    # Debian's tools and git, which a packager elsewhere has not.
    listing = execute([need("ctest"), "--test-dir", "build", "-N", "-L", "release"], cwd=src,
                      env=env, text=True).stdout
    check("release cases that a plain ctest runs", re.findall(r"Test +#\d+: (\S+)", listing), [])
    promised = re.search(r"promises: `([^`]*)`", readme_section(src, "Build and run"))
    if not promised:
        fail("README.md's Build and run section says nothing of what the build promises")
    built = os.path.join(src, "build")
    seen = observe(program_in(built, ""), os.path.join(built, "CMakeFiles", "person.dir",
                                                       "main.cpp.o"), ctx.binutils)
    check("what the README promises and the plain build breaks",
          set(promised.group(1).split()) - seen, set())


def add_entry(path, entry):
    with open(path, "r+") as f:
        old = f.read()
        f.seek(0)
        f.write(entry + old)


def new_release(ctx):
    """A new entry on top of NEWS gives the release's version and day
    everywhere the build carries them, in an existing build tree rebuilt
    and in a new one; a new revision of the Debian package alone changes
    nothing that the build makes."""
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
        check_page_header(os.path.join(tree, "person.1"), src)
        cache = read(os.path.join(tree, "CMakeCache.txt")).decode()
        check(f"{tree}: the project's version",
              re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.*)$", cache, re.M).group(1), "98.7.6")


if __name__ == "__main__":
    sys.exit(main(__doc__, promises, plain_build, new_release))
