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
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import time

from cli import EXPECTED, check, fail, features_of, need, skip_unless_runnable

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


def clone(source, where):
    """A copy of the source tree as a fresh clone has it: no build trees."""
    def ignore(folder, names):
        return [n for n in names if n == ".git" or
                os.path.exists(os.path.join(folder, n, "CMakeCache.txt"))]
    # copy, not copy2: the files get new times, as in a new clone.
    shutil.copytree(source, where, ignore=ignore, copy_function=shutil.copy)
    return where


def build(source, setup):
    """The README's build command, in SOURCE; returns the build folder."""
    cmake = need("cmake")
    build_dir = os.path.join(source, "build")
    # The build type for a single-config generator, --config for the others.
    run([cmake, "-S", source, "-B", build_dir, "-DBUILD_TESTING=OFF",
         f"-DCMAKE_BUILD_TYPE={setup.config}", *setup.cmake_args], env=environment())
    run([cmake, "--build", build_dir, "--config", setup.config], env=environment())
    return build_dir


def package(build_dir, setup, env=None, umask=None):
    """The README's package command; returns the package's path."""
    proc = run([need("cpack"), "-G", "DEB", "-C", setup.config], cwd=build_dir,
               env=env or environment(), text=True,
               preexec_fn=umask and (lambda: os.umask(umask)))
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
    """The ar members of a .deb, as (name, mtime, data)."""
    data = read(deb)
    check("ar magic", data[:8], b"!<arch>\n")
    members, at = [], 8
    while at < len(data):
        header = data[at:at + 60]
        name = header[:16].decode().strip().rstrip("/")
        size = int(header[48:58])
        members.append((name, int(header[16:28]), data[at + 60:at + 60 + size]))
        at += 60 + size + size % 2
    return members


def deb_entries(deb):
    """Every ar member of a .deb and every entry of its archives."""
    entries = {}
    for name, mtime, data in deb_members(deb):
        entries[name] = {"mtime": mtime}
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
    deb = package(built, setup, dict(environment(), SOURCE_DATE_EPOCH="1700000000"),
                  umask=0o077)
    entries = deb_entries(deb)
    check("times with SOURCE_DATE_EPOCH", {e["mtime"] for e in entries.values()}, {1700000000})
    check("folder modes under umask 077", {e["mode"] for e in entries.values() if e.get("dir")},
          {0o755})


def reproducible(source, build_dir, setup, tmp):
    """Two clones at different paths, built some time apart: the same bytes."""
    debs = []
    for where in ("a", os.path.join("second", "clone")):
        src = clone(source, os.path.join(tmp, where, "src"))
        debs.append(read(package(build(src, setup), setup)))
        time.sleep(1.1)  # the second build starts in another second
    if debs[0] != debs[1]:
        paths = [os.path.join(tmp, f"{n}.deb") for n in "ab"]
        for path, data in zip(paths, debs):
            with open(path, "wb") as f:
                f.write(data)
        differ = [a[0] for a, b in zip(deb_members(paths[0]), deb_members(paths[1])) if a != b]
        fail(f"the two packages differ, in {differ}")


CASES = {
    "manual-page": {"run": manual_page},
    "install": {"run": install},
    "package": {"run": package_case},
    # The sanitizers keep the source's full path for their reports, where no
    # prefix map reaches; such a build is for testing, not for release.
    "reproducible": {"run": reproducible, "without": {"sanitize"}},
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
