#!/usr/bin/env python3
"""What debian/promises says of the package's program, what lintian may say
of the package, and what a package build's log must show of its cases.

usage: package.py lintian CHANGES
           this system's lintian says of CHANGES only what this release may
       package.py log [--nocheck] LOG
           LOG, a package build's log, shows each case that a package
           build defines run once, none failed, promises passed; with
           --nocheck, none run
"""
import os
import platform
import re
import subprocess
import sys

from harness import HERE, check, defined_cases, need, read

# The Debian package's architecture, which debian/rules gives its cases: the
# case promises then holds the build to what debian/promises says of it there.
PACKAGE_ARCH = "PERSON_PACKAGE_ARCH"
# The tree where CONTRIBUTING.md's package line built the package, as its ci
# line names it: the package case checks that build instead of one of its own.
BUILT_TREE = "PERSON_PACKAGE_TREE"


def package_promises(source, arch):
    """What SOURCE's debian/promises says the package's program is on ARCH."""
    text = read(os.path.join(source, "debian", "promises")).decode()
    lines = re.findall(r"^([^#:\n]*):(.*)$", text, re.M)
    return {word for architectures, said in lines if {"any", arch} & set(architectures.split())
            for word in said.split()}


# What each release's lintian says of the choices that let one debian/control
# build on Debian 12, 13 and unstable alike: 12's and 13's know no policy so
# new; unstable's would have debhelper compat 14, stable there alone, and finds
# redundant the Priority 12's and 13's recommend and the Rules-Requires-Root
# 12's dpkg needs to build without root. Testing and unstable lack VERSION_ID.
LINTIAN_DISAGREES = {
    "12": ["W: person source: newer-standards-version {standards} (current is 4.6.2)"],
    "13": ["W: person source: newer-standards-version {standards} (current is 4.7.2)"],
    "unstable": ["P: person source: package-uses-old-debhelper-compat-version 13",
                 "P: person source: redundant-priority-optional-field",
                 "P: person source: redundant-rules-requires-root-no-field"],
}


# What every release's lintian says of a project that has no site of its own
# to watch, link or name, and of a package that no bug in Debian asked for.
LINTIAN_NO_SITE = ["I: person source: debian-watch-file-is-missing",
                   "P: person source: no-homepage-field",
                   "X: person source: upstream-metadata-file-is-missing",
                   "W: person: initial-upload-closes-no-bugs"]


# Tags that the filter must refuse, each on the releases given: faults that
# no release may pass, and what one release's lintian says on another.
LINTIAN_CANARIES = [
    (["E: person: binary-without-manpage [usr/bin/person]",
      "W: person: hardening-no-fortify-functions [usr/bin/person]"], list(LINTIAN_DISAGREES)),
    (LINTIAN_DISAGREES["unstable"], ["12"]),
    (LINTIAN_DISAGREES["12"], ["13"]),
]


def lintian_refused(lines, release, standards):
    """The tags among lintian's output LINES that it may not say on Debian
    RELEASE of a package that follows policy STANDARDS."""
    allowed = LINTIAN_NO_SITE + [tag.format(standards=standards)
                                 for tag in LINTIAN_DISAGREES.get(release, [])]
    # Without where in a file a tag points, which moves with any edit.
    tags = [re.sub(r" \[[^]]*\]$", "", line) for line in lines if re.match(r"[EWIPX]: ", line)]
    return sorted(set(tags) - set(allowed))


def check_lintian(changes, src):
    """This system's lintian says nothing of CHANGES, built from SRC, but
    what it may; .ci/systems asks each release's own."""
    control = read(os.path.join(src, "debian", "control")).decode()
    standards = re.search(r"^Standards-Version: (\S+)$", control, re.M).group(1)
    passed = [(tag, release) for tags, releases in LINTIAN_CANARIES for tag in tags
              for release in releases
              if not lintian_refused([tag.format(standards=standards)], release, standards)]
    check("canaries that the filter of lintian's tags lets pass", passed, [])
    system = platform.freedesktop_os_release()
    release = system.get("VERSION_ID", "unstable") if system.get("ID") == "debian" else None
    proc = subprocess.run([need("lintian"), "-EvIL", "+pedantic", changes], capture_output=True,
                          text=True)
    check(f"lintian tags on Debian {release}",
          lintian_refused(proc.stdout.splitlines(), release, standards), [])
    check(f"lintian status ({proc.stderr.strip()})", proc.returncode, 0)


def check_package_builds(log, builds=1):
    """LOG shows BUILDS package builds, none for nocheck, each running every
    case that the tests' default options define, as debian/rules keeps them,
    none failed, and promises passed, not skipped."""
    results = re.findall(r"Test +#\d+: (\S+) \.+[ *]*(\w+)", log)
    check("cases the package builds ran", sorted(case for case, _ in results),
          sorted(defined_cases() * builds))
    check("their results", {result for _, result in results} <= {"Passed", "Skipped"}, True)
    check("the case promises in each build", [result for case, result in results
                                              if case == "promises"], ["Passed"] * builds)


def command_line(argv):
    if argv[:1] == ["lintian"] and len(argv) == 2:
        check_lintian(argv[1], os.path.dirname(HERE))
    elif argv[:1] == ["log"] and len(argv) in (2, 3) and argv[1:-1] in ([], ["--nocheck"]):
        log = read(argv[-1]).decode(errors="replace")
        check_package_builds(log, builds=0 if argv[1:-1] else 1)
    else:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(command_line(sys.argv[1:]))
