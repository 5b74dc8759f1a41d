#!/usr/bin/env python3
"""Checks what users take away from a build: the manual page, the install
and its removal, the plain build of the README, and a new release.

Cases that build do so in copies of the sources in a temporary folder,
configured as the tree under test was, so that nothing is built in that
tree or installed from it.
"""
import os
import re
import subprocess
import sys

import cli
import shown
from harness import (EXPECTED, PROGRAM_ENV, become, build, changelog_release, check, check_runs,
                     copy_tree, environment, every_path, fail, installed_files, main, need,
                     observe, open_to_others, program_in, read, readme_command, readme_section,
                     run)


def check_page_header(page, source):
    """The page names the release whose changelog the build read."""
    release = changelog_release(source)
    check(f"{page}: header", read(page).decode().splitlines()[0],
          f'.TH PERSON 1 "{release.day}" "person {release.version}" "User Commands"')


def manual_page(ctx):
    """The page formats cleanly, names the release, can be found by whatis
    and apropos, and says what the program does: the statuses it exits with
    and what it reads."""
    page = os.path.join(ctx.build, "person.1")
    check("groff warnings", run([need("groff"), "-man", "-ww", "-z", page]).stderr.decode(), "")
    check_page_header(page, ctx.source)
    check("NAME line, as whatis reads it",
          run([need("lexgrog"), page], text=True).stdout.strip(),
          f'{page}: "person - write the first names of three persons"')
    text = read(page).decode()
    section = re.search(r"^\.SH EXIT STATUS\n(.*?)^\.SH ", text, re.M | re.S).group(1)
    check("exit statuses on the page, and those the program's cases expect",
          sorted(map(int, re.findall(r"^\.TP\n\.B (\d+)$", section, re.M))),
          sorted({row.status for row in cli.ROWS.values() if row.status >= 0}))
    # What the program reads, as the page says it, and the cases that see it.
    check("the page on what is read",
          "Arguments are ignored.\nNo environment variable, file or standard input is read.\n"
          in text, True)
    check("the cases that see it", {"arguments", "stdin-never-ends", "reads-nothing"}
          <= set(cli.CASES), True)


def shown_examples(page):
    """The commands of the page's EXAMPLES, each with the lines shown after
    it ($ marks a command whose output follows; a bare line has none)."""
    section = re.search(r"^\.SH EXAMPLES\n(.*?)(?=^\.SH |\Z)", read(page).decode(), re.M | re.S)
    examples = []
    for block in re.findall(r"^\.nf\n(.*?)^\.fi$", section.group(1) if section else "", re.M | re.S):
        lines = block.splitlines()
        command = lines[0][2:] if lines[0].startswith("$ ") else lines[0]
        examples.append((command, "".join(line + "\n" for line in lines[1:])))
    return examples or fail(f"{page}: no examples")


def documents(ctx):
    """What the README and the manual page say the program does, against
    what it does: the output they show, the statuses they list, the
    diagnostic and its example, the page's examples run as they stand, and
    what they say it reads. And every block of the documents is marked as
    tests/shown.py needs: run, left with a reason, or output."""
    readme = read(os.path.join(ctx.source, "README.md")).decode()
    page = os.path.join(ctx.build, "person.1")
    page_text = read(page).decode()
    for doc in ("README.md", "CONTRIBUTING.md"):
        try:
            shown.blocks(read(os.path.join(ctx.source, doc)).decode(), doc)
        except shown.Unshown as error:
            fail(str(error))
    output = [block for block in shown.blocks(readme, "README.md") if block.kind == "text"]
    check("the README's output", ["".join(line + "\n" for line in block.lines) for block in output],
          [EXPECTED.decode()])
    count = re.search(r"these (\d+) bytes", readme)
    check("the README's count of the bytes", count and int(count.group(1)), len(EXPECTED))
    described = re.search(r"^\.SH DESCRIPTION\n.*?^\.nf\n(.*?)^\.fi$", page_text, re.M | re.S)
    check("the page's output", described and described.group(1), EXPECTED.decode())

    statuses = sorted({row.status for row in cli.ROWS.values() if row.status >= 0})
    check("exit statuses in the README, and those the program's cases expect",
          sorted(map(int, re.findall(r"^- `(\d+)`:", readme_section(ctx.source, "Exit status"),
                                     re.M))), statuses)

    # The diagnostic as both give it, its form and its example, and the
    # program's own on a full device.
    with open("/dev/full", "wb") as device:
        full = subprocess.run([ctx.program], stdout=device, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=PROGRAM_ENV)
    check("status on a full device", full.returncode, 1)
    said = full.stderr.decode()
    for where, form, example in (
            ("README.md", "`person: write error: REASON`",
             re.search(r"for\s+example\s+`([^`]*)`", readme)),
            (page, ".B person: write error:\n.I REASON\n",
             re.search(r'^\.BR "(person: write error: [^"]*)" \.$', page_text, re.M))):
        check(f"{where}: the diagnostic's form", form in (readme if where == "README.md"
                                                         else page_text), True)
        check(f"{where}: the diagnostic's example, and the program's on a full device",
              example and example.group(1) + "\n", said)

    # The page's examples, as a reader types them, with this program as person.
    bin_dir = os.path.join(ctx.tmp, "bin")
    os.makedirs(bin_dir)
    os.symlink(os.path.abspath(ctx.program), os.path.join(bin_dir, "person"))
    # A command shown with its output is marked $, as a reader's prompt; a
    # bare one writes the names to a file and shows them sorted.
    for command, shown_output in shown_examples(page):
        proc = subprocess.run(["sh", "-c", command], cwd=ctx.tmp, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=dict(PROGRAM_ENV, PATH=f"{bin_dir}:/usr/bin:/bin"))
        check(f"the page's example {command!r}: what it shows", proc.stdout,
              shown_output or "".join(sorted(EXPECTED.decode().splitlines(True))))
        if not shown_output:
            check(f"the page's example {command!r}: its status", proc.returncode, 0)

    # What the program reads, as the README says it, and the cases that see it.
    check("the README on what is read",
          "It reads no arguments, environment, files or input." in " ".join(readme.split()), True)
    check("the cases that see it", {"arguments", "user-environment", "stdin-never-ends",
                                    "reads-nothing"} <= set(cli.CASES), True)


def install(ctx):
    """The README's install, straight into a prefix and staged under
    DESTDIR as packagers do, both with a space in the path: the files, their
    modes, that every user can run and read them, and that the README's
    uninstall line removes them all."""
    src = copy_tree(ctx.source, os.path.join(ctx.tmp, "src"))
    built = build(src, ctx)
    readme_install = readme_command(src, "Install", "cmake --install build ")
    uninstall = readme_command(src, "Install", "xargs")
    for prefix, destdir in ((os.path.join(ctx.tmp, "my prefix"), None),
                            ("/usr/local", os.path.join(ctx.tmp, "staged root"))):
        env = environment(DESTDIR=destdir) if destdir else environment()
        # The README's line as it stands, staged, as packagers run it; with a
        # prefix of the case's own after it, which CMake takes in its place.
        run(["sh", "-c", f'{readme_install} --config "$CONFIG"' +
             ("" if destdir else ' --prefix "$PREFIX"')], cwd=src,
            env=dict(env, CONFIG=ctx.config, PREFIX=prefix),
            preexec_fn=lambda: os.umask(0o022))
        root = (destdir or "") + prefix
        check(f"files installed under {root}", installed_files(root),
              ["bin/person", "share/doc/person/changelog", "share/doc/person/copyright",
               "share/man/man1/person.1"])
        modes = {os.path.relpath(path, root): os.stat(path).st_mode & 0o7777
                 for path in every_path(root)}
        check("modes", modes, {path: 0o755 if path.startswith("bin/") or
                               os.path.isdir(os.path.join(root, path)) else 0o644
                               for path in modes})
        person = os.path.join(root, "bin", "person")
        check("installed program is stripped", ".symtab" in run(
            [need("readelf"), "-SW", person], text=True).stdout, False)
        check("installed manual page", read(os.path.join(root, "share/man/man1/person.1")),
              read(os.path.join(built, "person.1")))
        for name in ("changelog", "copyright"):
            check(f"installed {name}", read(os.path.join(root, "share/doc/person", name)),
                  read(os.path.join(src, "debian", name)))
        # Only root can be someone else: nobody, who can read what every
        # user can, and nothing else.
        user = (lambda: become("nobody")) if os.geteuid() == 0 else None
        if user:
            open_to_others(root)
        check_runs(person, user)
        for name in installed_files(root):
            proc = subprocess.run(["cat", os.path.join(root, name)], capture_output=True,
                                  preexec_fn=user)
            check(f"{name} read by another user", proc.returncode, 0)

        # As users give it DESTDIR: on the line itself.
        env.pop("DESTDIR", None)
        run(["sh", "-c", f'DESTDIR="$STAGED" {uninstall}' if destdir else uninstall], cwd=src,
            env=dict(env, STAGED=destdir or ""))
        check(f"files left under {root} by the README's uninstall line", installed_files(root),
              [])


def plain_build(ctx):
    """The README's build and run line, in a copy of the sources with no
    settings from the caller, prints the lines and builds what the README
    promises of it."""
    src = copy_tree(ctx.source, os.path.join(ctx.tmp, "src"))
    env = environment()
    command = readme_command(src, "Build and run", "cmake -S")
    proc = run(["sh", "-c", command], cwd=src, env=env)
    check("the README's build and run line ends with the program's output",
          proc.stdout.endswith(b"\n" + EXPECTED), True)
    # Its tests are the program's and its install's: the release's need
    # Debian's tools and git, which a packager elsewhere has not.
    listing = run([need("ctest"), "--test-dir", "build", "-N", "-L", "release"], cwd=src,
                  env=env, text=True).stdout
    check("release cases that a plain ctest runs", re.findall(r"Test +#\d+: (\S+)", listing), [])
    promised = re.search(r"promises: `([^`]*)`", readme_section(src, "Build and run"))
    if not promised:
        fail("README.md's Build and run section says nothing of what the build promises")
    built = os.path.join(src, "build")
    seen = observe(program_in(built, ""), os.path.join(built, "CMakeFiles", "person.dir",
                                                       "main.cpp.o"))
    check("what the README promises and the plain build breaks",
          set(promised.group(1).split()) - seen, set())


def new_release(ctx):
    """A new entry on top of the changelog gives the release's version and
    date everywhere the build carries them, in an existing build tree
    rebuilt and in a new one."""
    src = copy_tree(ctx.source, os.path.join(ctx.tmp, "src"))
    existing = build(src, ctx)
    changelog = os.path.join(src, "debian", "changelog")
    entry = ("person (98.7.6) unstable; urgency=medium\n\n  * A release to come.\n\n"
             " -- person maintainers <maintainers@person.invalid>  Fri, 03 Mar 2028 12:00:00 +0000"
             "\n\n")
    with open(changelog, "r+") as f:
        old = f.read()
        f.seek(0)
        f.write(entry + old)
    # Only built again: the build itself must see the changelog change.
    run([need("cmake"), "--build", existing, "--config", ctx.config], env=environment())
    fresh = build(src, ctx, build_dir=os.path.join(ctx.tmp, "fresh"))
    check("the release", changelog_release(src)[::2], ("98.7.6", "3 Mar 2028"))
    for tree in (existing, fresh):
        check_page_header(os.path.join(tree, "person.1"), src)
        cache = read(os.path.join(tree, "CMakeCache.txt")).decode()
        check(f"{tree}: the project's version",
              re.search(r"^CMAKE_PROJECT_VERSION:\w+=(.*)$", cache, re.M).group(1), "98.7.6")


CASES = {
    "manual-page": manual_page,
    "documents": documents,
    "install": install,
    "plain-build": plain_build,
    "new-release": new_release,
}

if __name__ == "__main__":
    sys.exit(main(CASES, __doc__))
