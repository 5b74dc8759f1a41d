#!/usr/bin/env python3
"""Checks what users take away: the manual page, the install, the package.

usage: install.py [--features F,...] [--config CONFIG] CASE SOURCE_DIR BUILD_DIR
                  [-- CMAKE_ARG...]
           run one case; each but manual-page builds its own copy of
           SOURCE_DIR in a temporary folder with the README's commands,
           configured with CMAKE_ARGs as BUILD_DIR was, and builds, installs
           and packs its CONFIG, so that nothing is installed from BUILD_DIR
           or written into it; the features are as for cli.py
       install.py --list
           print the names of all cases
"""
import argparse
import collections
import email.utils
import gzip
import io
import os
import pwd
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

from cli import EXPECTED, check, fail, features_of, need, skip, skip_unless_runnable

# The configuration under test, and the arguments that configured its tree.
Setup = collections.namedtuple("Setup", "config cmake_args")


def run(command, **kwargs):
    proc = subprocess.run(command, capture_output=True, **kwargs)
    if proc.returncode != 0:
        fail(f"{' '.join(command)} exited {proc.returncode}:\n"
             f"{proc.stdout.decode(errors='replace')}{proc.stderr.decode(errors='replace')}")
    return proc


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check_runs(person):
    proc = subprocess.run([person], stdin=subprocess.DEVNULL, capture_output=True)
    check(f"{person}: status", proc.returncode, 0)
    check(f"{person}: standard output", proc.stdout, EXPECTED)
    check(f"{person}: standard error", proc.stderr, b"")


def environment():
    """The user's environment, without settings that would change the result."""
    env = dict(os.environ)
    for name in ("DESTDIR", "SOURCE_DATE_EPOCH"):
        env.pop(name, None)
    return env


def every_path(tree):
    """TREE and every folder and file below it."""
    for folder, folders, files in os.walk(tree):
        if folder == tree:
            yield folder
        yield from (os.path.join(folder, n) for n in folders + files)


def clone(source, where, git=False, umask=0o022):
    """A copy of the source tree as a fresh clone has it: no build trees,
    and no .git unless asked for; its modes are those of a checkout made
    under UMASK."""
    def ignore(folder, names):
        return [n for n in names if (n == ".git" and not git) or
                os.path.exists(os.path.join(folder, n, "CMakeCache.txt"))]
    # copy, not copy2: the files get new times, as in a new clone.
    shutil.copytree(source, where, ignore=ignore, copy_function=shutil.copy)
    for path in every_path(where):
        if not os.path.islink(path):
            full = os.path.isdir(path) or os.stat(path).st_mode & 0o100
            os.chmod(path, (0o777 if full else 0o666) & ~umask)
    return where


class Packager:
    """Who builds and packs: the user's environment, or one that differs in
    all that must not matter (user, umask, time zone, locale, number of
    CPUs)."""

    def __init__(self, umask=None, env=None, one_cpu=False, user=None):
        self.umask, self.one_cpu, self.user = umask, one_cpu, None
        self.env = dict(environment(), **(env or {}))
        # Only root can build as someone else.
        if user and os.geteuid() == 0:
            self.user = pwd.getpwnam(user)
            self.env["HOME"] = "/nonexistent"

    def own(self, tree):
        """Gives TREE to the packager, and opens the folders above it."""
        if self.user:
            for path in every_path(tree):
                os.chown(path, self.user.pw_uid, self.user.pw_gid, follow_symlinks=False)
            above = os.path.dirname(tree)
            while above != "/":
                os.chmod(above, os.stat(above).st_mode | 0o755)
                above = os.path.dirname(above)

    def preexec(self):
        if self.user:
            os.setgroups([])
            os.setgid(self.user.pw_gid)
            os.setuid(self.user.pw_uid)
        if self.umask is not None:
            os.umask(self.umask)
        if self.one_cpu:
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})

    def run(self, command, **kwargs):
        return run(command, env=self.env, preexec_fn=self.preexec, **kwargs)


USER = Packager()
OTHER = Packager(umask=0o002, env={"TZ": "XST-14", "LC_ALL": "C.UTF-8"}, one_cpu=True,
                 user="nobody")


def build(source, setup, packager=USER):
    """The README's build command, in SOURCE; returns the build folder."""
    cmake = need("cmake")
    build_dir = os.path.join(source, "build")
    # The build type for a single-config generator, --config for the others.
    packager.run([cmake, "-S", source, "-B", build_dir, "-DBUILD_TESTING=OFF",
                  f"-DCMAKE_BUILD_TYPE={setup.config}", *setup.cmake_args])
    packager.run([cmake, "--build", build_dir, "--config", setup.config])
    return build_dir


def package(build_dir, setup, packager=USER):
    """The README's package command; returns the package's path."""
    proc = packager.run([need("cpack"), "-G", "DEB", "-C", setup.config], cwd=build_dir,
                        text=True)
    debs = [name for name in os.listdir(build_dir) if name.endswith(".deb")]
    if len(debs) != 1:
        fail(f"cpack made {debs}:\n{proc.stdout}")
    return os.path.join(build_dir, debs[0])


def changelog_release(source):
    """The version and the time of the newest entry of the changelog."""
    text = read(os.path.join(source, "packaging", "changelog")).decode()
    version = re.match(r"person \(([^)]+)\)", text).group(1)
    date = re.search(r"^ -- .*>  (.*)$", text, re.M).group(1)
    return version, int(email.utils.parsedate_to_datetime(date).timestamp())


def deb_members(deb):
    """The ar members of a .deb, as (name, mtime, mode, data)."""
    data = read(deb)
    check("ar magic", data[:8], b"!<arch>\n")
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58])
        members.append((name, int(header[16:28]), int(header[40:48], 8),
                        data[at + 60:at + 60 + size]))
        at += 60 + size + size % 2
    return members


def deb_entries(deb):
    """Every ar member of a .deb and every entry of its archives."""
    entries = {}
    for name, mtime, mode, data in deb_members(deb):
        entries[name] = {"mtime": mtime, "mode": mode}
        if ".tar" in name:
            with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                for entry in tar.getmembers():
                    entries[f"{name}:{entry.name}"] = {"mtime": entry.mtime, "mode": entry.mode,
                                                       "dir": entry.isdir()}
    return entries


def manual_page(source, build_dir, setup, tmp):
    proc = run([need("groff"), "-man", "-ww", "-z", os.path.join(build_dir, "person.1")])
    check("groff warnings", proc.stderr.decode(), "")


def installed_files(root):
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def install(source, build_dir, setup, tmp):
    src = clone(source, os.path.join(tmp, "src"))
    built = build(src, setup)
    readelf = need("readelf")
    # Once straight into a prefix, once staged under DESTDIR as packagers do.
    for prefix, destdir in ((os.path.join(tmp, "prefix"), None),
                            ("/usr", os.path.join(tmp, "stage"))):
        env = environment()
        if destdir:
            env["DESTDIR"] = destdir
        run([need("cmake"), "--install", built, "--config", setup.config, "--strip",
             "--prefix", prefix], env=env)
        root = (destdir or "") + prefix
        check(f"files installed under {root}", installed_files(root),
              ["bin/person", "share/doc/person/changelog", "share/doc/person/copyright",
               "share/man/man1/person.1"])
        person = os.path.join(root, "bin", "person")
        check_runs(person)
        sections = run([readelf, "-SW", person], text=True).stdout
        check("installed program is stripped", ".symtab" in sections, False)
        check("installed manual page", read(os.path.join(root, "share/man/man1/person.1")),
              read(os.path.join(built, "person.1")))
        for name in ("changelog", "copyright"):
            check(f"installed {name}", read(os.path.join(root, "share/doc/person", name)),
                  read(os.path.join(src, "packaging", name)))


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


def check_built_using(field):
    """Built-Using names glibc, at the version of the C library installed
    here, and one GCC, whose libstdc++ and libgcc are installed at that
    version; and nothing else."""
    def source_of(package):
        proc = subprocess.run([need("dpkg-query"), "-W", "-f=${source:Package} (= ${source:Version})",
                               package], capture_output=True, text=True)
        return proc.stdout if proc.returncode == 0 else None
    entries = sorted(field.split(", "))
    check(f"Built-Using entries ({field})", len(entries), 2)
    gcc = re.fullmatch(r"gcc-(\d+) \(= .*\)", entries[0])
    check(f"Built-Using names one GCC ({field})", gcc is not None, True)
    check("Built-Using names the C library", entries[1], source_of("libc6-dev"))
    for runtime in ("libstdc++", "libgcc"):
        check(f"Built-Using names the GCC of {runtime}",
              source_of(f"{runtime}-{gcc.group(1)}-dev"), entries[0])


def package_case(source, build_dir, setup, tmp):
    src = clone(source, os.path.join(tmp, "src"))
    built = build(src, setup)
    deb = package(built, setup)
    version, release_time = changelog_release(src)
    check("package file name", os.path.basename(deb), f"person_{version}_amd64.deb")

    dpkg_deb = need("dpkg-deb")
    fields = {name: run([dpkg_deb, "-f", deb, name], text=True).stdout.strip()
              for name in ("Package", "Version", "Architecture", "Section", "Maintainer",
                           "Description")}
    check("Package", fields["Package"], "person")
    check("Version, from the changelog", fields["Version"], version)
    check("Architecture", fields["Architecture"], "amd64")
    check("Section", fields["Section"], "utils")
    check("Maintainer is set", "<" in fields["Maintainer"], True)
    check("long description follows the summary", len(fields["Description"].splitlines()) > 1,
          True)

    root = os.path.join(tmp, "root")
    run([dpkg_deb, "-x", deb, root])
    static = "INTERP" not in run([need("readelf"), "-lW", os.path.join(root, "usr/bin/person")],
                                 text=True).stdout
    # A static binary names the runtime it carries; a dynamic one's Depends
    # says what it uses.
    built_using = run([dpkg_deb, "-f", deb, "Built-Using"], text=True).stdout.strip()
    if static:
        check_built_using(built_using)
    else:
        check("Built-Using of a dynamic build", built_using, "")
    check("files in the package", installed_files(root),
          ["usr/bin/person", "usr/share/doc/person/changelog.gz", "usr/share/doc/person/copyright"]
          + (["usr/share/lintian/overrides/person"] if static else [])
          + ["usr/share/man/man1/person.1.gz"])
    check_runs(os.path.join(root, "usr/bin/person"))
    for packed, original in (("usr/share/man/man1/person.1.gz", os.path.join(built, "person.1")),
                             ("usr/share/doc/person/changelog.gz",
                              os.path.join(src, "packaging/changelog"))):
        data = read(os.path.join(root, packed))
        check(f"{packed}: gzip header has no time", data[4:8], b"\0\0\0\0")
        check(f"{packed}: contents", gzip.decompress(data), read(original))
    copyright_text = read(os.path.join(root, "usr/share/doc/person/copyright")).decode()
    check("packaged copyright", copyright_text, read(os.path.join(src, "packaging/copyright")).decode())
    check_licence(copyright_text, read(os.path.join(src, "LICENSE")).decode())

    lintian = need("lintian")
    proc = subprocess.run([lintian, "-EvIL", "+pedantic", deb], capture_output=True, text=True)
    tags = [line for line in proc.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
    check("lintian tags", tags, [])
    check(f"lintian status ({proc.stderr.strip()})", proc.returncode, 0)

    # Without a setting every time is the release's; with one, it is honoured.
    entries = deb_entries(deb)
    check("times without SOURCE_DATE_EPOCH", {e["mtime"] for e in entries.values()},
          {release_time})
    os.remove(deb)
    # A packager with a private umask still makes folders that all can read.
    # The time is one after every file's, so that none is clamped to it.
    deb = package(built, setup, Packager(umask=0o077, env={"SOURCE_DATE_EPOCH": "4102444800"}))
    entries = deb_entries(deb)
    check("times with SOURCE_DATE_EPOCH", {e["mtime"] for e in entries.values()}, {4102444800})
    check("folder modes under umask 077", {e["mode"] for e in entries.values() if e.get("dir")},
          {0o755})
    check("ar member modes under umask 077",
          {e["mode"] for name, e in entries.items() if ":" not in name}, {0o100644})


def write_differences(tmp, name, datas, members):
    """Fails, naming the parts in which two builds of NAME differ."""
    paths = [os.path.join(tmp, f"{n}-{name}") for n in "ab"]
    for path, data in zip(paths, datas):
        with open(path, "wb") as f:
            f.write(data)
    a, b = (members(path) for path in paths)
    differ = [x[0] for x, y in zip(a, b) if x != y] + [x[0] for x in a[len(b):] + b[len(a):]]
    fail(f"the two builds of {name} differ, in {differ}")


def twice(source, tmp, make):
    """MAKE(clone, packager) in two clones at different paths, one by the
    user and one by a packager unlike them, a second apart: their bytes."""
    made = []
    for where, umask, packager in (("a", 0o022, USER),
                                   (os.path.join("second", "clone"), 0o002, OTHER)):
        src = clone(source, os.path.join(tmp, where, "src"), git=True, umask=umask)
        packager.own(src)
        made.append(read(make(src, packager)))
        time.sleep(1.1)  # the second build starts in another second
    return made


def reproducible(source, build_dir, setup, tmp):
    """The same .deb from two clones, whoever builds it, wherever, whenever."""
    debs = twice(source, tmp, lambda src, who: package(build(src, setup, who), setup, who))
    if debs[0] != debs[1]:
        write_differences(tmp, "deb", debs, deb_members)


def package_source(src, setup, packager=USER):
    """Makes the source release with CMake's target; returns its path."""
    built = build(src, setup, packager)
    packager.run([need("cmake"), "--build", built, "--config", setup.config,
                  "--target", "package_source"])
    made = [name for name in os.listdir(built) if re.search(r"\.(tar|zip|7z|gz|bz2|xz|Z)", name)]
    version, _ = changelog_release(src)
    check("archives made by package_source", made, [f"person-{version}.tar.gz"])
    return os.path.join(built, made[0])


def tar_members(path):
    with tarfile.open(path) as tar:
        return [(e.name, e.mtime, e.mode, e.uid, e.gid, e.uname, e.gname, e.type,
                 tar.extractfile(e).read() if e.isfile() else None) for e in tar.getmembers()]


def source_release(source, build_dir, setup, tmp):
    """package_source: what git tracks, the same bytes from every clone, and
    a tree that builds and passes its tests once unpacked."""
    if not os.path.isdir(os.path.join(source, ".git")):
        skip("source-release", "needs a git checkout")
    tracked = run([need("git"), "-C", source, "ls-files"], text=True).stdout.splitlines()
    version, release_time = changelog_release(source)
    top = f"person-{version}"
    archives = twice(source, tmp, lambda src, who: package_source(src, setup, who))
    if archives[0] != archives[1]:
        write_differences(tmp, "tar.gz", archives, tar_members)
    archive = os.path.join(tmp, f"{top}.tar.gz")
    with open(archive, "wb") as f:
        f.write(archives[0])
    check("gzip header has no time", archives[0][4:8], b"\0\0\0\0")
    members = tar_members(archive)
    files = {name: data for name, _, _, _, _, _, _, kind, data in members if kind != tarfile.DIRTYPE}
    check("files in the source release", sorted(files), sorted(f"{top}/{p}" for p in tracked))
    for path in tracked:
        check(f"{path} in the source release", files[f"{top}/{path}"],
              read(os.path.join(source, path)))
    check("times", {m[1] for m in members}, {release_time})
    check("owners", {m[3:7] for m in members}, {(0, 0, "", "")})
    check("modes", {m[2] for m in members} <= {0o755, 0o644}, True)

    # With a setting, every time is that instead.
    src = clone(source, os.path.join(tmp, "dated", "src"), git=True)
    dated = package_source(src, setup, Packager(env={"SOURCE_DATE_EPOCH": "4102444800"}))
    check("times with SOURCE_DATE_EPOCH", {m[1] for m in tar_members(dated)}, {4102444800})

    # Unpacked, it builds and runs with the README's command, and passes its
    # own tests, configured as the tree under test.
    unpacked = os.path.join(tmp, "unpacked")
    with tarfile.open(archive) as tar:
        tar.extractall(unpacked)
    tree = os.path.join(unpacked, top)
    readme = read(os.path.join(tree, "README.md")).decode()
    command = re.search(r"^## Build and run\n\n```\n(.*)\n```", readme, re.M).group(1)
    proc = run(["sh", "-c", command], cwd=tree, env=environment())
    check("the README's build and run command ends with the program's output",
          proc.stdout.endswith(b"\n" + EXPECTED), True)
    check_dir = os.path.join(tree, "build-check")
    cmake = need("cmake")
    run([cmake, "-S", tree, "-B", check_dir, f"-DCMAKE_BUILD_TYPE={setup.config}",
         *setup.cmake_args], env=environment())
    run([cmake, "--build", check_dir, "--config", setup.config], env=environment())
    run([need("ctest"), "--test-dir", check_dir, "-C", setup.config, "-j4",
         "--output-on-failure", "--no-tests=error"], env=environment())


CASES = {
    "manual-page": {"run": manual_page},
    "install": {"run": install},
    "package": {"run": package_case},
    # The sanitizers keep the source's full path for their reports, where no
    # prefix map reaches; such a build is for testing, not for release.
    "reproducible": {"run": reproducible, "without": {"sanitize"}},
    "source-release": {"run": source_release},
}


def main(argv):
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--features", default="")
    parser.add_argument("--config", default="Release")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?", choices=CASES)
    parser.add_argument("source", nargs="?")
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("cmake_args", nargs="*")
    args = parser.parse_args(argv[1:])
    if args.list:
        print("\n".join(CASES))
        return 0
    if not args.build_dir:
        parser.error("a case, the source and the build folder are needed")
    skip_unless_runnable(args.case, CASES[args.case], features_of(args.features))
    with tempfile.TemporaryDirectory() as tmp:
        CASES[args.case]["run"](args.source, args.build_dir,
                                Setup(args.config, args.cmake_args), tmp)
    print(f"PASS: {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
