#!/usr/bin/env python3
"""Checks what users take away from a build: the manual page and the install.

usage: install.py [--features F,...] [--config CONFIG] CASE SOURCE_DIR BUILD_DIR
                  [-- CMAKE_ARG...]
           run one case; install builds its own copy of SOURCE_DIR in a
           temporary folder with the README's commands, configured with
           CMAKE_ARGs as BUILD_DIR was, and builds and installs its CONFIG,
           so that nothing is installed from BUILD_DIR or written into it;
           the features are as for cli.py
       install.py --list
           print the names of all cases
"""
import argparse
import collections
import email.utils
import os
import re
import shutil
import subprocess
import sys
import tempfile

from cli import EXPECTED, check, fail, features_of, need, skip_unless_runnable

# The configuration under test, and the arguments that configured its tree.
Setup = collections.namedtuple("Setup", "config cmake_args")


def run(command, **kwargs):
    """Runs COMMAND, capturing what it writes unless told where to put it."""
    if "stdout" not in kwargs:
        kwargs["capture_output"] = True
    proc = subprocess.run(command, **kwargs)
    if proc.returncode != 0:
        output = [o if isinstance(o, str) else o.decode(errors="replace")
                  for o in (proc.stdout, proc.stderr) if o]
        fail(f"{' '.join(command)} exited {proc.returncode}:\n{''.join(output)}")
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


def build(source, setup, run=run, target=None):
    """The README's build command, in SOURCE, or of TARGET alone; returns
    the build folder."""
    cmake = need("cmake")
    build_dir = os.path.join(source, "build")
    # The build type for a single-config generator, --config for the others.
    run([cmake, "-S", source, "-B", build_dir, "-DBUILD_TESTING=OFF",
         f"-DCMAKE_BUILD_TYPE={setup.config}", *setup.cmake_args])
    run([cmake, "--build", build_dir, "--config", setup.config,
         *(["--target", target] if target else [])])
    return build_dir


Release = collections.namedtuple("Release", "version time day")


def changelog_release(source):
    """The newest entry of the changelog: its version, its time, and its day
    as the manual page gives it."""
    text = read(os.path.join(source, "debian", "changelog")).decode()
    version = re.match(r"person \(([^)]+)\)", text).group(1)
    when = email.utils.parsedate_to_datetime(re.search(r"^ -- .*>  (.*)$", text, re.M).group(1))
    return Release(version, int(when.timestamp()), f"{when.day} {when:%b %Y}")


def manual_page(source, build_dir, setup, tmp):
    page = os.path.join(build_dir, "person.1")
    proc = run([need("groff"), "-man", "-ww", "-z", page])
    check("groff warnings", proc.stderr.decode(), "")
    # The page names the release whose changelog the build read.
    release = changelog_release(source)
    check("manual page header", read(page).decode().splitlines()[0],
          f'.TH PERSON 1 "{release.day}" "person {release.version}" "User Commands"')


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
                  read(os.path.join(src, "debian", name)))


CASES = {
    "manual-page": {"run": manual_page},
    "install": {"run": install},
}


def main(argv, cases, usage=__doc__):
    parser = argparse.ArgumentParser(usage=usage)
    parser.add_argument("--features", default="")
    parser.add_argument("--config", default="Release")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("case", nargs="?", choices=cases)
    parser.add_argument("source", nargs="?")
    parser.add_argument("build_dir", nargs="?")
    parser.add_argument("cmake_args", nargs="*")
    args = parser.parse_args(argv[1:])
    if args.list:
        print("\n".join(cases))
        return 0
    if not args.build_dir:
        parser.error("a case, the source and the build folder are needed")
    skip_unless_runnable(args.case, cases[args.case], features_of(args.features))
    with tempfile.TemporaryDirectory() as tmp:
        cases[args.case]["run"](args.source, args.build_dir,
                                Setup(args.config, args.cmake_args), tmp)
    print(f"PASS: {args.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv, CASES))
