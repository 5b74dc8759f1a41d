"""The releases that NEWS and debian/changelog give."""
import os
import re

from harness import execute, fail, need, read


def upstream_release(source):
    """NEWS's newest entry: its version, and its day as the page gives it."""
    head = read(os.path.join(source, "NEWS")).decode().partition("\n")[0]
    match = re.match(r"person (\S+) \((.*)\)$", head)
    return match.groups() if match else fail(f"NEWS: its first line is {head!r}")


def package_release(source):
    """The changelog's newest version and files' time, as dpkg reads them."""
    changelog = [need("dpkg-parsechangelog"), "-l", os.path.join(source, "debian", "changelog")]
    version = execute([*changelog, "-S", "Version"], text=True).stdout.strip()
    when = execute([*changelog, "-S", "Timestamp"], text=True).stdout
    return version, int(when)
