#!/usr/bin/env python3
"""The Debian package, that it rebuilds bit for bit, and the source release,
each made in a copy of the sources by the commands CONTRIBUTING.md shows."""
import glob
import gzip
import io
import os
import re
import shlex
import subprocess
import sys
import tarfile
import time

from documented import shown_command, shown_commands
from elf import readelf
from harness import (EXPECTED, check, check_runs, environment, execute, fail, main, named_cases,
                     need, path_without, read, skip)
from package import BUILT_TREE, check_lintian, check_package_builds
from releases import package_release, upstream_release
from trees import build, copy_tree, installed_files, tracked_files


def build_package(src, *headings, **settings):
    """Runs CONTRIBUTING.md's HEADINGS' lines (or its package line) in SRC."""
    need("dpkg-buildpackage")
    lines = [line for heading in headings
             for line in shown_commands(src, heading, "CONTRIBUTING.md")] or [
        shown_command(src, "Debian package", "dpkg-buildpackage ", "CONTRIBUTING.md")]
    for line in lines:
        execute(["bash", "-euo", "pipefail", "-c", line], cwd=src, env=environment(**settings))


def build_id(program):
    return re.search(r"Build ID: ([0-9a-f]+)", readelf("-n", program)).group(1)


def check_no_cases_fail(ctx):
    """debian/rules' tests fail a build without cases, as one without Python 3 is."""
    src = copy_tree(ctx.source, os.path.join(ctx.tmp, "no-cases"))
    execute([need("dh_auto_configure"), "--", "-DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON"],
            cwd=src, env=environment())
    proc = subprocess.run([os.path.join(src, "debian", "rules"), "override_dh_auto_test"],
                          cwd=src, env=environment(), capture_output=True, text=True, timeout=600)
    check("debian/rules' tests of a build without cases: fail, finding none",
          (proc.returncode != 0, "No tests were found" in proc.stderr), (True, True))


def package(ctx):
    """A full package build, as the archive makes one, BUILT_TREE's or one of
    its own in a copy; then one with nocheck in the same tree."""
    check_no_cases_fail(ctx)
    built_tree = os.environ.get(BUILT_TREE)
    if built_tree:
        if not os.path.samefile(built_tree, ctx.source):
            fail(f"{BUILT_TREE} names {built_tree}, not the tree under test, {ctx.source}")
        src = ctx.source
    elif not os.path.isdir(os.path.join(ctx.source, ".git")):
        skip("needs a git checkout, of which the source release is made")
    else:
        # Package lines find the orig tarball where the release line puts it.
        src = copy_tree(ctx.source, os.path.join(ctx.tmp, "src"), git=True)
        build_package(src, "Source release", "Debian package")
    parent = os.path.dirname(src)
    log = os.path.join(parent, "person.build")
    check_package_builds(read(log).decode())
    # The orig tarball has NEWS's version; the build found it the changelog's.
    (version, when), upstream = package_release(src), upstream_release(src)[0]
    arch = execute([need("dpkg"), "--print-architecture"], text=True).stdout.strip()
    made = {name: os.path.join(parent, name) for name in os.listdir(parent)
            if re.match(r"person(-dbgsym)?_", name)}
    check("what the full build made", sorted(made),
          sorted(f"person{suffix}" for suffix in (
              f"-dbgsym_{version}_{arch}.deb", f"_{version}.dsc", f"_{upstream}.orig.tar.gz",
              f"_{version}.debian.tar.xz", f"_{version}_{arch}.buildinfo",
              f"_{version}_{arch}.changes", f"_{version}_{arch}.deb")))
    # dpkg-source replaces an orig tarball's debian/: dist checks that it has
    # none. git's list holds what the build left that git does not ignore.
    unpacked = os.path.join(ctx.tmp, "source")
    execute([need("dpkg-source"), "--skip-patches", "-x", made[f"person_{version}.dsc"], unpacked])
    check("files in the source package", installed_files(unpacked), tracked_files(src))
    # dpkg-source cannot read .gitignore, so debian/source/options names
    # again what the tree may hold beside the release's files and debian/.
    ignored = {line.strip("/") for line in read(os.path.join(src, ".gitignore")).decode()
               .splitlines() if line.startswith("/") and not line.startswith("/debian/")}
    pattern = re.search(r'^extend-diff-ignore = "\^\(([^)]*)\)\(/\|\$\)"$',
                        read(os.path.join(src, "debian", "source", "options")).decode(), re.M)
    check("what debian/source/options ignores, as .gitignore's globs",
          set(pattern.group(1).replace("[^/]*", "*").split("|")) if pattern else None, ignored)

    # lintian holds the other fields, modes and gzip headers, and dpkg-deb
    # names the package by its Package, Version and Architecture. Multi-Arch:
    # foreign, as the program's output is the same on every architecture.
    deb, dpkg_deb = made[f"person_{version}_{arch}.deb"], need("dpkg-deb")
    check("fields", execute([dpkg_deb, "-f", deb, "Section", "Multi-Arch"], text=True).stdout,
          "Section: utils\nMulti-Arch: foreign\n")
    root, doc = os.path.join(ctx.tmp, "root"), "usr/share/doc/person"
    execute([dpkg_deb, "-x", deb, root])
    copied = {"usr/share/man/man1/person.1.gz": os.path.join(ctx.build, "person.1"),
              f"{doc}/changelog.Debian.gz": os.path.join(src, "debian", "changelog"),
              f"{doc}/NEWS.gz": os.path.join(src, "NEWS"),
              f"{doc}/copyright": os.path.join(src, "debian", "copyright")}
    check("files in the package", installed_files(root), sorted(["usr/bin/person", *copied]))
    for path, original in copied.items():
        data = read(os.path.join(root, path))
        check(f"{path}: contents", gzip.decompress(data) if path.endswith(".gz") else data,
              read(original))
    person = os.path.join(root, "usr/bin/person")

    copyright_text = read(os.path.join(src, "debian", "copyright")).decode()
    _, holder, terms = read(os.path.join(src, "LICENSE")).decode().split("\n\n", 2)
    check(f"copyright holder, as LICENSE's {holder!r}",
          f"\nCopyright: {holder.removeprefix('Copyright (c) ')}\n" in copyright_text, True)
    terms = "".join(f" {line}\n" if line else " .\n" for line in terms.strip().splitlines())
    check("licence in the copyright file", copyright_text.endswith(f"License: Expat\n{terms}"),
          True)

    # dpkg-deb gives its ar members the time that clamps these.
    entries = []
    for part in ("ctrl", "fsys"):
        tarball = execute([dpkg_deb, f"--{part}-tarfile", deb]).stdout
        with tarfile.open(fileobj=io.BytesIO(tarball)) as tar:
            entries += tar.getmembers()
    check("times", {entry.mtime for entry in entries}, {when})
    check("owners", {(entry.uid, entry.gid, entry.uname, entry.gname) for entry in entries},
          {(0, 0, "root", "root")})

    # The packaged program is the one that the case promises held to
    # debian/promises; lintian finds debug information in its build ID's file.
    program_id = build_id(person)
    check("the build IDs of the package build's programs, against the packaged program's",
          [build_id(path) for path in glob.glob(os.path.join(src, "obj-*", "person"))],
          [program_id])
    root = os.path.join(ctx.tmp, "dbgsym")
    execute([dpkg_deb, "-x", made[f"person-dbgsym_{version}_{arch}.deb"], root])
    # Its documentation is a link to the package's own.
    check("files in the debug package", installed_files(root),
          [f"usr/lib/debug/.build-id/{program_id[:2]}/{program_id[2:]}.debug",
           "usr/share/doc/person-dbgsym"])

    # The autopkgtest fails one that prints the lines but hides write errors.
    control = read(os.path.join(src, "debian", "tests", "control")).decode()
    check("autopkgtests named by Tests:", re.findall(r"^Tests:(.*)$", control, re.M), [" run"])
    careless = os.path.join(ctx.tmp, "careless")
    with open(careless, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s' '{EXPECTED.decode()}' 2>/dev/null\nexit 0\n")
    os.chmod(careless, 0o755)
    check_runs([careless])
    for program, passes in ((person, True), (careless, False)):
        proc = subprocess.run([os.path.join(src, "debian", "tests", "run")], cwd=src,
                              env=environment(PERSON=program), capture_output=True, text=True,
                              timeout=600)
        check(f"the autopkgtest run on {program}: passes, with no case failed",
              (proc.returncode == 0, "FAIL:" not in proc.stdout), (passes, passes))
    check_lintian(made[f"person_{version}_{arch}.changes"], src)

    built, written = read(deb), os.stat(deb).st_mtime_ns
    build_package(src, DEB_BUILD_OPTIONS="nocheck")
    check_package_builds(read(log).decode(), builds=0)
    check("the package written again", os.stat(deb).st_mtime_ns != written, True)
    check("the package built again, with nocheck", read(deb), built)


# reprotest runs each build under taskset -a -c LIST, LIST's numbers from 0
# to N-1 for the N CPUs this may use: in a cpuset that does not begin at 0
# taskset fails, so this one takes them as places among the CPUs allowed.
TASKSET = """#!/usr/bin/env python3
import os, sys
allowed = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, {allowed[int(i)] for i in sys.argv[3].split(",")})
os.execvp(sys.argv[4], sys.argv[4:])
"""


def reprotest(ctx, source, artifact, command=None):
    """reprotest builds SOURCE twice, by COMMAND or else as the Debian package,
    and finds ARTIFACT the same, varying all but the user (which needs a build
    user set aside) and the host and domain names; returns its output."""
    shim = os.path.join(ctx.tmp, "taskset")
    os.makedirs(shim, exist_ok=True)
    with open(os.path.join(shim, "taskset"), "w") as f:
        f.write(TASKSET)
    os.chmod(os.path.join(shim, "taskset"), 0o755)
    return execute([need("reprotest"), "--no-diffoscope",
                    "--variations=+all,-user_group,-domain_host",
                    *(["-c", command] if command else []), source, artifact], cwd=ctx.tmp,
                   env=environment(PATH=os.pathsep.join([shim, os.environ["PATH"]])), text=True,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT).stdout


def reproducible(ctx):
    """reprotest's two packagers make the same packages, their tests passing;
    and an -flto build without Debian's prefix maps, alike from two folders."""
    flags = "-g -flto=auto -ffat-lto-objects"
    # After the outer tree's flags, which these then replace.
    configure = ["cmake", "-S", ".", "-B", "build", "-DBUILD_TESTING=OFF",
                 f"-DCMAKE_BUILD_TYPE={ctx.config}",
                 *([f"-DCMAKE_TOOLCHAIN_FILE={ctx.toolchain}"] if ctx.toolchain else []),
                 *ctx.cmake_args, f"-DCMAKE_CXX_FLAGS={flags}", f"-DCMAKE_EXE_LINKER_FLAGS={flags}"]
    multi = any(arg.startswith("-DCMAKE_CONFIGURATION_TYPES=") for arg in ctx.cmake_args)
    reprotest(ctx, copy_tree(ctx.source, os.path.join(ctx.tmp, "lto")),
              f"build/{ctx.config}/person" if multi else "build/person",
              f"{shlex.join(configure)} && cmake --build build --config {ctx.config}")
    # The shipped package, in reprotest's two builds alone: each costs minutes.
    src = copy_tree(ctx.source, os.path.join(ctx.tmp, "src"))
    check_package_builds(reprotest(ctx, src, "../*.deb"), builds=2)


def dist(ctx):
    """The dist target: HEAD's files but the Debian package, the same bytes
    from every clone, and a tree that builds and passes its tests."""
    source, tmp = ctx.source, ctx.tmp
    git = need("git")
    if not os.path.isdir(os.path.join(source, ".git")):
        skip("needs a git checkout")
    top = f"person-{upstream_release(source)[0]}"
    # A clone, which reprotest builds twice in copies, then this case in place.
    first = os.path.join(tmp, "src")
    execute([git, "clone", "-q", source, first])
    reprotest(ctx, first, f"build/{top}.tar.gz",
              "cmake -S . -B build -DBUILD_TESTING=OFF && cmake --build build --target dist")
    built = build(first, ctx, target="dist")
    made = [name for name in os.listdir(built) if ".tar" in name]
    check("archives made by dist", made, [f"{top}.tar.gz"])
    released = read(os.path.join(built, made[0]))
    # A new revision of the package, committed a day later, in the first.
    with open(os.path.join(first, "debian", "changelog"), "a") as f:
        f.write("\n")
    later = f"{int(time.time()) + 86400} +0000"
    execute([git, "-C", first, "-c", "user.name=A packager", "-c", "user.email=packager@invalid",
             "commit", "-q", "-a", "-m", "A new revision of the package"],
            env=environment(GIT_AUTHOR_DATE=later, GIT_COMMITTER_DATE=later))
    archive = os.path.join(build(first, ctx, target="dist"), f"{top}.tar.gz")
    check("the source release after a package-only change", read(archive) == released, True)
    check("gzip header has no time", released[4:8], b"\0\0\0\0")

    # HEAD's files outside debian/, as the first clone checked them out,
    # with the time of the newest commit that changed one.
    committed = int(execute([git, "-C", source, "log", "-1", "--format=%ct", "--", ".",
                             ":(exclude)debian"], text=True).stdout)
    tracked = {f"{top}/{path}": (0o755 if os.access(os.path.join(first, path), os.X_OK) else 0o644,
                                 read(os.path.join(first, path)))
               for path in tracked_files(first) if not path.startswith("debian/")}
    unpacked = os.path.join(tmp, "unpacked")
    with tarfile.open(archive) as tar:
        members = tar.getmembers()
        files = {e.name: (e.mode, tar.extractfile(e).read()) for e in members if not e.isdir()}
        tar.extractall(unpacked)
    check("files in the source release", sorted(files), sorted(tracked))
    for name, (mode, data) in tracked.items():
        check(f"{name}: mode and contents", files[name], (mode, data))
    check("folder modes", {e.mode for e in members if e.isdir()}, {0o755})
    check("times", {e.mtime for e in members}, {committed})
    check("owners", {(e.uid, e.gid) for e in members}, {(0, 0)})

    # Unpacked, as a packager of another distribution has it, with neither
    # git nor Debian's tools: a plain ctest, its plain-build the README's line.
    tree = os.path.join(unpacked, top)
    tools = re.compile(r"^(git|dpkg|dh|debuild|lintian|reprotest|autopkgtest)([-_].*)?$")
    env = environment(PATH=path_without(os.path.join(tmp, "bin"), tools))
    check_dir = build(tree, ctx, testing=True, env=env)
    execute([need("ctest"), "--test-dir", check_dir, "-C", ctx.config, "-j4",
             "--output-on-failure", "--no-tests=error"], env=env)


CASES = named_cases(package, reproducible, dist)

if __name__ == "__main__":
    sys.exit(main(__doc__, CASES))
