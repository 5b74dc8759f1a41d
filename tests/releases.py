"""The releases that NEWS and debian/changelog give."""
import email.utils
import os
import re

from harness import fail, read


def upstream_release(source):
    """NEWS's newest entry: the release's version, and its day as the page gives it."""
    head = read(os.path.join(source, "NEWS")).decode().partition("\n")[0]
    match = re.match(r"person (\S+) \((.*)\)$", head)
    return match.groups() if match else fail(f"NEWS: its first line is {head!r}")


def package_release(source):
    """debian/changelog's newest entry: the package's version, and its files' time."""
    text = read(os.path.join(source, "debian", "changelog")).decode()
    version = re.match(r"person \(([^)]+)\)", text).group(1)
    when = email.utils.parsedate_to_datetime(re.search(r"^ -- .*>  (.*)$", text, re.M).group(1))
    return version, int(when.timestamp())
