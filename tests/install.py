#!/usr/bin/env python3
"""Checks what users install: the manual page, the install rules, the package.

usage: install.py CASE BUILD_DIR CONFIG VERSION
  CASE is manual-page, install or package
"""
import gzip
import os
import subprocess
import sys
import tempfile

from cli import EXPECTED, check, fail, need


def run(command, **kwargs):
    proc = subprocess.run(command, capture_output=True, **kwargs)
    if proc.returncode != 0:
        fail(f"{' '.join(command)} exited {proc.returncode}:\n"
             f"{proc.stderr.decode(errors='replace')}")
    return proc


def check_runs(person):
    proc = subprocess.run([person], stdin=subprocess.DEVNULL, capture_output=True)
    check(f"{person}: status", proc.returncode, 0)
    check(f"{person}: standard output", proc.stdout, EXPECTED)
    check(f"{person}: standard error", proc.stderr, b"")


def read(path):
    with open(path, "rb") as f:
        return f.read()


def manual_page(build, tmp, config, version):
    proc = run([need("groff"), "-man", "-ww", "-z", os.path.join(build, "person.1")])
    check("groff warnings", proc.stderr.decode(), "")


def install(build, tmp, config, version):
    page = read(os.path.join(build, "person.1"))
    # Once straight into a prefix, once staged under DESTDIR as packagers do.
    for prefix, destdir in ((os.path.join(tmp, "prefix"), None), ("/usr", os.path.join(tmp, "stage"))):
        env = dict(os.environ)
        env.pop("DESTDIR", None)
        if destdir:
            env["DESTDIR"] = destdir
        run([need("cmake"), "--install", build, "--config", config, "--prefix", prefix], env=env)
        root = (destdir or "") + prefix
        check_runs(os.path.join(root, "bin", "person"))
        check("installed manual page", read(os.path.join(root, "share/man/man1/person.1")), page)


def package(build, tmp, config, version):
    run([need("cpack"), "-G", "DEB", "-C", config, "-B", tmp,
         "--config", os.path.join(build, "CPackConfig.cmake")])
    deb = os.path.join(tmp, f"person_{version}_amd64.deb")
    if not os.path.exists(deb):
        fail(f"no {os.path.basename(deb)} among {sorted(os.listdir(tmp))}")
    dpkg_deb = need("dpkg-deb")
    fields = {}
    for name in ("Package", "Version", "Architecture", "Section", "Maintainer", "Description"):
        fields[name] = run([dpkg_deb, "-f", deb, name], text=True).stdout.strip()
    check("Package", fields["Package"], "person")
    check("Version", fields["Version"], version)
    check("Architecture", fields["Architecture"], "amd64")
    check("Section", fields["Section"], "utils")
    check("Maintainer is set", "<" in fields["Maintainer"], True)
    check("long description follows the summary", len(fields["Description"].splitlines()) > 1, True)
    files = run([dpkg_deb, "-c", deb], text=True).stdout
    for path in ("./usr/bin/person", "./usr/share/man/man1/person.1.gz"):
        check(f"{path} in the package", path in files, True)
    root = os.path.join(tmp, "root")
    run([dpkg_deb, "-x", deb, root])
    check_runs(os.path.join(root, "usr/bin/person"))
    check("packaged manual page",
          gzip.decompress(read(os.path.join(root, "usr/share/man/man1/person.1.gz"))),
          read(os.path.join(build, "person.1")))


CASES = {"manual-page": manual_page, "install": install, "package": package}


def main(argv):
    if len(argv) != 5 or argv[1] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    name, build, config, version = argv[1:]
    with tempfile.TemporaryDirectory() as tmp:
        CASES[name](build, tmp, config, version)
    print(f"PASS: {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
