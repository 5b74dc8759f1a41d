#!/usr/bin/env python3
"""Checks the release: the Debian package, that it rebuilds bit for bit, and
the source release.

Each case works in copies of the sources in a temporary folder, with the
commands CONTRIBUTING.md shows. The package does not depend on how the
tree under test was configured, as debian/rules configures it, and the
source release only on git's HEAD.
"""
import glob
import gzip
import io
import os
import pwd
import re
import subprocess
import sys
import tarfile
import time

from documented import readme_build, shown_command, shown_commands
from elf import check_promises, observe_build, readelf
from harness import (EXPECTED, become, check, check_runs, environment, execute, fail, main,
                     named_cases, need, path_without, read, skip)
from package import cases_run, check_lintian, check_package_builds, package_promises
from releases import package_release, upstream_release
from trees import (build, copy_tree, every_path, installed_files, open_to_others, program_in,
                   tracked_files)


def architecture():
    """The architecture that dpkg builds packages for on this machine."""
    return execute([need("dpkg"), "--print-architecture"], text=True).stdout.strip()


# The tree in which CONTRIBUTING.md's package line has built the package, as
# CI runs it before the workflows: the package case then checks that build,
# and makes only the second, instead of a first of its own.
BUILT_TREE = "PERSON_PACKAGE_TREE"


def build_package(src, *headings, **settings):
    """The lines of CONTRIBUTING.md's sections HEADINGS, as they stand, in
    SRC, or else its package line alone; returns the log that line keeps
    beside SRC."""
    need("dpkg-buildpackage")
    lines = [line for heading in headings
             for line in shown_commands(src, heading, "CONTRIBUTING.md")] or [
        shown_command(src, "Debian package", "dpkg-buildpackage ", "CONTRIBUTING.md")]
    for line in lines:
        execute(["bash", "-euo", "pipefail", "-c", line], cwd=src, env=environment(**settings))
    return read(os.path.join(os.path.dirname(src), "person.build")).decode()


def products(src):
    """What the package builds have made beside SRC, by name."""
    parent = os.path.dirname(src)
    return {name: os.path.join(parent, name) for name in os.listdir(parent)
            if re.match(r"person(-dbgsym)?_", name)}


def ar_members(deb):
    """The ar members of a .deb, as (name, time, mode), from their headers:
    no tool shows these whole, as ar tv gives the time only to the minute
    and the mode without the file's type."""
    data = read(deb)
    check("ar magic", data[:8], b"!<arch>\n")
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        size = int(header[48:58])
        members.append((header[:16].decode().strip().rstrip("/"), int(header[16:28]),
                        int(header[40:48], 8)))
        at += 60 + size + size % 2
    check("ar members, as ar lists them", [member[0] for member in members],
          execute([need("ar"), "t", deb], text=True).stdout.split())
    return members


def deb_entries(deb):
    """Every ar member of a .deb, and every entry of its control and data
    tarballs as dpkg-deb gives them, named ctrl:ENTRY and fsys:ENTRY."""
    entries = {name: {"mtime": mtime, "mode": mode} for name, mtime, mode in ar_members(deb)}
    for part in ("ctrl", "fsys"):
        tarball = execute([need("dpkg-deb"), f"--{part}-tarfile", deb]).stdout
        with tarfile.open(fileobj=io.BytesIO(tarball)) as tar:
            for entry in tar.getmembers():
                entries[f"{part}:{entry.name}"] = {
                    "mtime": entry.mtime, "mode": entry.mode, "dir": entry.isdir(),
                    "owner": (entry.uid, entry.gid, entry.uname, entry.gname)}
    return entries


def check_licence(copyright_text, licence_text):
    """The package's copyright file gives the project's own licence word for word."""
    body = re.search(r"^License: Expat\n((?: .*\n)+)", copyright_text, re.M)
    if not body:
        fail("no Expat licence text in the copyright file")
    given = "\n".join("" if line == " ." else line[1:] for line in body.group(1).splitlines())
    own = licence_text.split("\n\n", 2)[2]  # after the title and the copyright line
    check("licence in the copyright file", given.strip(), own.strip())
    check("copyright holder", "Copyright: 2026 The person authors" in copyright_text, True)
    check("LICENSE copyright line", licence_text.splitlines()[2],
          "Copyright (c) 2026 The person authors")


def build_id(program):
    notes = readelf("-n", program)
    return re.search(r"Build ID: ([0-9a-f]+)", notes).group(1)


def check_packaged_program(person, src, arch):
    """PERSON, the packaged program, is the one that the package build in SRC
    made and stripped, and that is all that debian/promises says of it on
    ARCH, and nothing more."""
    built = glob.glob(os.path.join(src, "obj-*", "person"))
    check("the package build's trees", len(built), 1)
    check("the packaged program's build ID, and the package build's", build_id(person),
          build_id(built[0]))
    tree = os.path.dirname(built[0])
    seen = observe_build(built[0], os.path.join(tree, "CMakeFiles", "person.dir", "main.cpp.o"),
                         (src, tree))
    check_promises(package_promises(src, arch), seen)


def check_package(deb, arch, build_dir, src, tmp):
    """The package's fields, files and program, built for ARCH."""
    version, when = package_release(src)
    dpkg_deb = need("dpkg-deb")
    fields = {name: execute([dpkg_deb, "-f", deb, name], text=True).stdout.strip()
              for name in ("Package", "Version", "Architecture", "Multi-Arch", "Section",
                           "Maintainer", "Depends", "Description")}
    check("Package", fields["Package"], "person")
    check("Version, from the changelog", fields["Version"], version)
    check("Architecture", fields["Architecture"], arch)
    # One program, whose output is the same on every architecture, so that
    # a package of another architecture may depend on it.
    check("Multi-Arch", fields["Multi-Arch"], "foreign")
    check("Section", fields["Section"], "utils")
    check("Maintainer is set", "<" in fields["Maintainer"], True)
    check("long description follows the summary", len(fields["Description"].splitlines()) > 1,
          True)
    depends = set(re.findall(r"(?:^|,)\s*([^\s,(]+)", fields["Depends"]))
    check(f"Depends ({fields['Depends']}) names the C and C++ libraries",
          {"libc6", "libstdc++6"} <= depends, True)

    root = os.path.join(tmp, "root")
    execute([dpkg_deb, "-x", deb, root])
    check("files in the package", installed_files(root),
          ["usr/bin/person", "usr/share/doc/person/NEWS.gz",
           "usr/share/doc/person/changelog.Debian.gz", "usr/share/doc/person/copyright",
           "usr/share/man/man1/person.1.gz"])
    person = os.path.join(root, "usr/bin/person")
    check("the packaged program is linked dynamically",
          "INTERP" in execute([need("readelf"), "-lW", person], text=True).stdout, True)
    check_runs([person])
    for packed, original in (("usr/share/man/man1/person.1.gz", os.path.join(build_dir, "person.1")),
                             ("usr/share/doc/person/changelog.Debian.gz",
                              os.path.join(src, "debian/changelog")),
                             ("usr/share/doc/person/NEWS.gz", os.path.join(src, "NEWS"))):
        data = read(os.path.join(root, packed))
        check(f"{packed}: gzip header has no time", data[4:8], b"\0\0\0\0")
        check(f"{packed}: contents", gzip.decompress(data), read(original))
    copyright_text = read(os.path.join(root, "usr/share/doc/person/copyright")).decode()
    check("packaged copyright", copyright_text, read(os.path.join(src, "debian/copyright")).decode())
    check_licence(copyright_text, read(os.path.join(src, "LICENSE")).decode())

    entries = deb_entries(deb)
    check("times", {e["mtime"] for e in entries.values()}, {when})
    check("folder modes", {e["mode"] for e in entries.values() if e.get("dir")}, {0o755})
    check("ar member modes", {e["mode"] for name, e in entries.items() if ":" not in name},
          {0o100644})
    files = {name: e["mode"] for name, e in entries.items() if ":" in name and not e["dir"]}
    check("file modes", files,
          {name: 0o755 if name == "fsys:./usr/bin/person" else 0o644 for name in files})
    check("owners", {e["owner"] for e in entries.values() if "owner" in e},
          {(0, 0, "root", "root")})
    return person


def check_debug_symbols(dbgsym, person, tmp):
    """The debug package holds the debug information of the program's build-id."""
    program_id = build_id(person)
    root = os.path.join(tmp, "dbgsym")
    execute([need("dpkg-deb"), "-x", dbgsym, root])
    debug_file = f"usr/lib/debug/.build-id/{program_id[:2]}/{program_id[2:]}.debug"
    # Its documentation is a link to the package's own.
    check("files in the debug package", installed_files(root),
          [debug_file, "usr/share/doc/person-dbgsym"])
    sections = execute([need("readelf"), "-SW", os.path.join(root, debug_file)], text=True).stdout
    check("the debug file has debug information", ".debug_info" in sections, True)


def check_autopkgtest(src, person, tmp):
    """The package's autopkgtests, the scripts that debian/tests/control
    names, pass on the packaged program, given as PERSON, and fail on one
    that prints the lines but never tells when they could not be written."""
    control = read(os.path.join(src, "debian", "tests", "control")).decode()
    tests = [name for field in re.findall(r"^Tests:(.*)$", control, re.M)
             for name in field.replace(",", " ").split()]
    check("autopkgtests named by Tests:", tests, ["run"])
    careless = os.path.join(tmp, "careless")
    with open(careless, "w") as f:
        f.write(f"#!/bin/sh\nprintf '%s' '{EXPECTED.decode()}' 2>/dev/null\nexit 0\n")
    os.chmod(careless, 0o755)
    check_runs([careless])
    for program, passes in ((person, True), (careless, False)):
        for test in tests:
            proc = subprocess.run([os.path.join(src, "debian", "tests", test)], cwd=src,
                                  env=environment(PERSON=program), capture_output=True, text=True,
                                  timeout=600)
            check(f"the autopkgtest {test} on {program}: passes, with no case failed",
                  (proc.returncode == 0, "FAIL:" not in proc.stdout), (passes, passes))


def package(ctx):
    """A full package build, as the archive makes one: the package, its debug
    symbols, its source holding only what git tracks, a clean lintian
    report, the program's cases run, the autopkgtest, and nothing left that
    git would see; then the same package with nocheck, built again in the
    same tree, which runs none. The first build is CONTRIBUTING.md's in the
    tree under test where BUILT_TREE names it, else one of its own in a
    copy."""
    tmp = ctx.tmp
    git = os.path.isdir(os.path.join(ctx.source, ".git"))
    built_tree = os.environ.get(BUILT_TREE)
    if built_tree:
        if not os.path.samefile(built_tree, ctx.source):
            fail(f"{BUILT_TREE} names {built_tree}, not the tree under test, {ctx.source}")
        src = ctx.source
        log = read(os.path.join(os.path.dirname(src), "person.build")).decode()
    elif not git:
        skip("needs a git checkout, of which the source release is made")
    else:
        # The orig tarball is the source release, which the package's lines
        # take from where the source release's line puts it.
        src = copy_tree(ctx.source, os.path.join(tmp, "src"), git=True)
        log = build_package(src, "Source release", "Debian package")
    version, arch = package_release(src)[0], architecture()
    upstream = upstream_release(src)[0]
    check("the changelog's upstream version, and NEWS's", version.rpartition("-")[0], upstream)
    made = products(src)
    check("what the full build made", sorted(made),
          sorted(f"person{suffix}" for suffix in (
              f"-dbgsym_{version}_{arch}.deb", f"_{version}.dsc", f"_{upstream}.orig.tar.gz",
              f"_{version}.debian.tar.xz", f"_{version}_{arch}.buildinfo",
              f"_{version}_{arch}.changes", f"_{version}_{arch}.deb")))
    check_package_builds(log)

    if git:
        status = execute(["git", "-C", src, "status", "--porcelain", "--untracked-files=all"],
                         text=True).stdout
        check("what the package build left that git does not ignore",
              [line for line in status.splitlines() if line.startswith("??")], [])

    # The orig tarball holds the release's files, under person-UPSTREAM/,
    # and the Debian tarball debian/ alone.
    tracked = tracked_files(src)
    with tarfile.open(made[f"person_{upstream}.orig.tar.gz"]) as tar:
        check("files in the orig tarball", sorted(entry.name.split("/", 1)[1]
                                                  for entry in tar.getmembers() if entry.isfile()),
              [path for path in tracked if not path.startswith("debian/")])
    with tarfile.open(made[f"person_{version}.debian.tar.xz"]) as tar:
        check("files in the Debian tarball",
              sorted(entry.name for entry in tar.getmembers() if entry.isfile()),
              [path for path in tracked if path.startswith("debian/")])

    deb = made[f"person_{version}_{arch}.deb"]
    person = check_package(deb, arch, ctx.build, src, tmp)
    check_packaged_program(person, src, arch)
    check_debug_symbols(made[f"person-dbgsym_{version}_{arch}.deb"], person, tmp)
    check_autopkgtest(src, person, tmp)

    check_lintian(made[f"person_{version}_{arch}.changes"], src)

    built, written = read(deb), os.stat(deb).st_mtime_ns
    log = build_package(src, DEB_BUILD_OPTIONS="nocheck")
    check("cases a nocheck build ran", cases_run(log), [])
    check("the package written again", os.stat(deb).st_mtime_ns != written, True)
    check("the package built again, with nocheck", read(deb), built)


# What reprotest changes between its two builds: all it can (the folder
# built in, the time through faketime, the order of folders' entries
# through disorderfs, the umask, the time zone, the locale, the number of
# CPUs, the environment, HOME, PATH, the kernel and address randomisation)
# but the user, which needs a user set aside for building, and the host and
# domain names.
VARIATIONS = "+all,-user_group,-domain_host"

# reprotest runs each build under taskset -a -c LIST, LIST drawn from 0 to
# N-1 for the N CPUs this may use, which are other CPUs in a cpuset that
# does not begin at 0, where taskset then fails; this taskset takes LIST's
# numbers as places among the CPUs that it may use.
TASKSET = """#!/bin/sh
[ "$1" = -a ] && [ "$2" = -c ] || exec "$REAL_TASKSET" "$@"
cpus=$(python3 -c 'import os, sys
allowed = sorted(os.sched_getaffinity(0))
print(",".join(str(allowed[int(i)]) for i in sys.argv[1].split(",")))' "$3") || exit
shift 3
exec "$REAL_TASKSET" -a -c "$cpus" "$@"
"""


def reproducible(ctx):
    """Two packagers unlike each other make the same packages, as Debian's
    own tool checks, and the package's tests pass for both. And a plain
    build with link-time optimisation, without the prefix maps that
    Debian's flags add, is the same from two folders."""
    tmp = ctx.tmp
    flags = "-g -flto=auto -ffat-lto-objects"
    env = environment(CXXFLAGS=flags, LDFLAGS=flags)
    # The outer tree's flags would replace these.
    args = [arg for arg in ctx.cmake_args if not arg.startswith(("-DCMAKE_CXX_FLAGS=",
                                                                 "-DCMAKE_EXE_LINKER_FLAGS="))]
    programs = []
    for where in ("a", os.path.join("second", "clone")):
        built = build(copy_tree(ctx.source, os.path.join(tmp, "lto", where)), ctx,
                      cmake_args=args, env=env)
        programs.append(read(program_in(built, ctx.config)))
    if programs[0] != programs[1]:
        fail(f"a build with {flags} differs by the folder it was built in")

    # The package as it ships, in reprotest's two builds alone: a package
    # build costs minutes, and each run here is one.
    src = copy_tree(ctx.source, os.path.join(tmp, "src"))
    shim = os.path.join(tmp, "taskset")
    os.makedirs(shim)
    with open(os.path.join(shim, "taskset"), "w") as f:
        f.write(TASKSET)
    os.chmod(os.path.join(shim, "taskset"), 0o755)
    env = environment(REAL_TASKSET=need("taskset"),
                      PATH=os.pathsep.join([shim, os.environ["PATH"]]))
    proc = execute([need("reprotest"), "--no-diffoscope", f"--variations={VARIATIONS}", src,
                    "../*.deb"], cwd=tmp, env=env, text=True,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    check_package_builds(proc.stdout, builds=2)


class Packager:
    """Who makes a release: the user, or someone who differs in all that
    must not matter (user, umask, time zone, locale, number of CPUs)."""

    def __init__(self, umask=None, env=None, one_cpu=False, user=None):
        self.umask, self.one_cpu = umask, one_cpu
        self.env = environment(**(env or {}))
        # Only root can act as someone else.
        self.user = user if user and os.geteuid() == 0 else None
        if self.user:
            self.env["HOME"] = "/nonexistent"

    def own(self, tree):
        """Gives TREE to the packager, and opens the folders above it."""
        if self.user:
            user = pwd.getpwnam(self.user)
            for path in every_path(tree):
                os.chown(path, user.pw_uid, user.pw_gid, follow_symlinks=False)
            open_to_others(tree)

    def preexec(self):
        if self.user:
            become(self.user)
        if self.umask is not None:
            os.umask(self.umask)
        if self.one_cpu:
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})


def tar_members(path):
    with tarfile.open(path) as tar:
        return [(e.name, e.mtime, e.mode, e.uid, e.gid, e.type,
                 tar.extractfile(e).read() if e.isfile() else None) for e in tar.getmembers()]


def dist(ctx):
    """The dist target: what git holds at HEAD but the Debian package, the
    same bytes from every clone and after a change to the package alone,
    and a tree that builds and passes its tests once unpacked, where
    neither git nor Debian's packaging tools are."""
    source, tmp = ctx.source, ctx.tmp
    git = need("git")
    if not os.path.isdir(os.path.join(source, ".git")):
        skip("needs a git checkout")
    top = f"person-{upstream_release(source)[0]}"
    archives = []
    # Two clones at different paths, the second checked out and released by
    # another user, a second later, under another umask, time zone and locale.
    for where, umask, packager in (
            ("a", 0o022, Packager()),
            (os.path.join("second", "clone"), 0o002,
             Packager(umask=0o002, env={"TZ": "XST-14", "LC_ALL": "C.UTF-8"}, one_cpu=True,
                      user="nobody"))):
        src = copy_tree(source, os.path.join(tmp, where, "src"), git=True, umask=umask)
        packager.own(src)
        built = build(src, ctx, target="dist", env=packager.env, preexec_fn=packager.preexec)
        made = [name for name in os.listdir(built) if ".tar" in name]
        check("archives made by dist", made, [f"{top}.tar.gz"])
        archives.append(read(os.path.join(built, made[0])))
        time.sleep(1.1)
    if archives[0] != archives[1]:
        fail("the two clones made different archives")
    # A new revision of the package, committed a day later, in the first.
    src = os.path.join(tmp, "a", "src")
    with open(os.path.join(src, "debian", "changelog"), "a") as f:
        f.write("\n")
    later = f"{int(time.time()) + 86400} +0000"
    execute([git, "-C", src, "-c", "user.name=A packager", "-c", "user.email=packager@invalid",
             "commit", "-q", "-a", "-m", "A new revision of the package"],
            env=environment(GIT_AUTHOR_DATE=later, GIT_COMMITTER_DATE=later))
    built = build(src, ctx, target="dist")
    check("the source release after a change to the package alone",
          read(os.path.join(built, f"{top}.tar.gz")) == archives[0], True)
    archive = os.path.join(tmp, f"{top}.tar.gz")
    with open(archive, "wb") as f:
        f.write(archives[0])
    check("gzip header has no time", archives[0][4:8], b"\0\0\0\0")

    # Every tracked file of HEAD outside debian/, with its bytes and its
    # mode; folders 755; the time of the newest commit that changed such a
    # file; root's.
    listing = execute([git, "-C", source, "ls-tree", "-r", "HEAD"], text=True).stdout
    committed = int(execute([git, "-C", source, "log", "-1", "--format=%ct", "--", ".",
                             ":(exclude)debian"], text=True).stdout)
    tracked = {}
    for line in listing.splitlines():
        mode, _, blob, path = re.match(r"(\d+) (\w+) (\w+)\t(.*)", line).groups()
        if not path.startswith("debian/"):
            tracked[f"{top}/{path}"] = (int(mode[-3:], 8), execute(
                [git, "-C", source, "cat-file", "blob", blob]).stdout)
    members = tar_members(archive)
    files = {name: (mode, data) for name, _, mode, _, _, kind, data in members
             if kind != tarfile.DIRTYPE}
    check("files in the source release", sorted(files), sorted(tracked))
    for name, (mode, data) in tracked.items():
        check(f"{name}: mode", files[name][0], mode)
        check(f"{name}: contents", files[name][1], data)
    check("folder modes", {m[2] for m in members if m[5] == tarfile.DIRTYPE}, {0o755})
    check("times", {m[1] for m in members}, {committed})
    check("owners", {m[3:5] for m in members}, {(0, 0)})

    # Unpacked, it builds and runs with the README's command, and passes its
    # own plain ctest, configured as the tree under test, as a packager of
    # another distribution would run it: with neither git nor Debian's
    # packaging tools on the PATH, and with nothing promised.
    unpacked = os.path.join(tmp, "unpacked")
    with tarfile.open(archive) as tar:
        tar.extractall(unpacked)
    tree = os.path.join(unpacked, top)
    env = environment(PATH=path_without(os.path.join(tmp, "bin"), DEBIAN_TOOLS))
    readme_build(tree, ctx, env)
    check_dir = build(tree, ctx, build_dir=os.path.join(tree, "build-check"), testing=True,
                      env=env)
    execute([need("ctest"), "--test-dir", check_dir, "-C", ctx.config, "-j4",
             "--output-on-failure", "--no-tests=error"], env=env)


# git, and what builds and checks Debian packages.
DEBIAN_TOOLS = re.compile(r"^(git|dpkg|dh|debuild|lintian|reprotest|autopkgtest)([-_].*)?$")


CASES = named_cases(package, reproducible, dist)

if __name__ == "__main__":
    sys.exit(main(__doc__, CASES))
