#!/usr/bin/env python3
"""Installs a build as users install it, and removes it again: from a copy of
the sources, so nothing is built in or installed from the tree under test."""
import os
import re
import sys

from documented import readme_section, shown_command
from elf import readelf
from harness import become, check, check_runs, environment, execute, main, named_cases, read
from trees import build, copy_tree, every_path, installed_files, open_to_others

def install(ctx):
    """The README's install, into a prefix and staged under DESTDIR, each path
    with a space, and its uninstall; its list, against CMake's manifest."""
    src = copy_tree(ctx.source, os.path.join(ctx.tmp, "src"))
    built = build(src, ctx)
    readme_install = shown_command(src, "Install", "cmake --install build ")
    uninstall = shown_command(src, "Install", "xargs")
    # Its list, each bare name in the folder of the path before it.
    listed = re.search(r"install\s(.*?)\sunder a prefix", readme_section(src, "Install"), re.S)
    said, folder = [], ""
    for span in re.findall(r"`([^`]*)`", listed.group(1) if listed else ""):
        folder = os.path.dirname(span) if "/" in span else folder
        said.append(os.path.join(folder, span.rpartition("/")[2]))
    # Each file but the program, and its original; NOTICE tells what a static
    # build carries.
    copied = {"share/man/man1/person.1": os.path.join(built, "person.1"),
              **{f"share/doc/person/{name}": os.path.join(src, name)
                 for name in ("LICENSE", "NEWS", "NOTICE")}}
    for prefix, destdir in ((os.path.join(ctx.tmp, "my prefix"), None),
                            ("/usr/local", os.path.join(ctx.tmp, "staged root"))):
        # The README's line as it stands, staged, as packagers run it; with a
        # prefix of the case's own after it, which CMake takes in its place.
        execute(["sh", "-c", f'{readme_install} --config "$CONFIG"' +
                 ("" if destdir else ' --prefix "$PREFIX"')], cwd=src,
                env=environment(CONFIG=ctx.config, PREFIX=prefix, DESTDIR=destdir or ""),
                preexec_fn=lambda: os.umask(0o022))
        root = (destdir or "") + prefix
        manifest = read(os.path.join(built, "install_manifest.txt")).decode().splitlines()
        check("the README's list of what is installed, against the install manifest",
              sorted(said), sorted(os.path.relpath(path, prefix) for path in manifest))
        check(f"files installed under {root}", installed_files(root),
              sorted(["bin/person", *copied]))
        modes = {os.path.relpath(path, root): os.stat(path).st_mode & 0o7777
                 for path in every_path(root)}
        check("modes", modes, {path: 0o755 if path.startswith("bin/") or
                               os.path.isdir(os.path.join(root, path)) else 0o644
                               for path in modes})
        person = os.path.join(root, "bin", "person")
        check("installed program is stripped",
              ".symtab" in readelf("-S", person, binutils=ctx.binutils), False)
        for path, origin in copied.items():
            check(f"installed {path}", read(os.path.join(root, path)), read(origin))
        # Only root can become nobody, who can read just what everyone can.
        user = (lambda: become("nobody")) if os.geteuid() == 0 else None
        if user:
            open_to_others(root)
        check_runs(ctx.command(person), user)

        # As users give it DESTDIR: on the line itself.
        execute(["sh", "-c", f'DESTDIR="$STAGED" {uninstall}' if destdir else uninstall], cwd=src,
                env=environment(STAGED=destdir or ""))
        check(f"files the README's uninstall line left under {root}", installed_files(root), [])


CASES = named_cases(install)

if __name__ == "__main__":
    sys.exit(main(__doc__, CASES))
