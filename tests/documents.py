#!/usr/bin/env python3
"""Holds the documents to the program: the manual page, and what the README
and the page say the program does against what it does.
"""
import os
import re
import shlex
import subprocess
import sys

import shown
from documented import readme_section
from harness import (EXPECTED, PROGRAM_ENV, WRITE_ERROR, WRITTEN, cases_of, check,
                     diagnostic, execute, fail, main, named_cases, need, read)
from releases import check_page_header

# What the program exits with, as the documents list it.
STATUSES = [WRITTEN, WRITE_ERROR]


def manual_page(ctx):
    """The page formats cleanly, names the release, can be found by whatis
    and apropos, and says what the program does: the statuses it exits with
    and what it reads."""
    page = os.path.join(ctx.build, "person.1")
    check("groff warnings", execute([need("groff"), "-man", "-ww", "-z", page]).stderr.decode(), "")
    check_page_header(page, ctx.source)
    check("NAME line, as whatis reads it",
          execute([need("lexgrog"), page], text=True).stdout.strip(),
          f'{page}: "person - write the first names of three persons"')
    text = read(page).decode()
    section = re.search(r"^\.SH EXIT STATUS\n(.*?)^\.SH ", text, re.M | re.S).group(1)
    check("exit statuses on the page, and those the program's cases expect",
          sorted(map(int, re.findall(r"^\.TP\n\.B (\d+)$", section, re.M))),
          STATUSES)
    # What the program reads, as the page says it, and the cases that see it.
    check("the page on what is read",
          "Arguments are ignored.\nNo environment variable, file or standard input is read.\n"
          in text, True)
    check("the cases that see it", {"arguments", "stdin-never-ends", "reads-nothing"}
          <= set(cases_of("run")), True)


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


def person_in(folder, ctx, output=None):
    """Makes FOLDER, holding person, the program as a reader runs it: the
    program itself, or a script that runs it through its emulator, as a
    reader on the target runs it; with its output sent to OUTPUT if given.
    Returns FOLDER."""
    os.makedirs(folder)
    person = os.path.join(folder, "person")
    if ctx.emulator or output:
        with open(person, "w") as f:
            command = shlex.join(ctx.command(os.path.abspath(ctx.program)))
            f.write(f'#!/bin/sh\nexec {command} "$@"{f" > {output}" if output else ""}\n')
        os.chmod(person, 0o755)
    else:
        os.symlink(os.path.abspath(ctx.program), person)
    return folder


def statuses_said(text, entry, form):
    """The statuses that TEXT lists, each where the regular expression ENTRY
    (whose group is the status) begins its entry, and whether that entry
    gives the diagnostic's FORM."""
    parts = re.split(entry, text, flags=re.M)
    return {int(status): form in body for status, body in zip(parts[1::2], parts[2::2])}


def names_in_order(text):
    """Whether TEXT names the persons in the order that the program writes
    them, whatever its line breaks."""
    names = EXPECTED.decode().split()
    return re.search(r"\b" + r"\b.*?\b".join(map(re.escape, names)) + r"\b",
                     " ".join(text.split())) is not None


def documents(ctx):
    """What the README and the manual page say the program does, against
    what it does: the output they show and the persons they name, the
    statuses they list and which of them comes with the diagnostic, the
    diagnostic and its example, the page's examples, one of them showing
    the diagnostic, run as they stand, run again, and run with the
    program's output failing, the pages it refers to, and what they say it
    reads. And every block of the documents is marked as tests/shown.py
    needs: run, left with a reason, or output."""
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
    described = re.search(r"^\.SH DESCRIPTION\n(.*?)^\.nf\n(.*?)^\.fi$", page_text, re.M | re.S)
    check("the page's output", described and described.group(2), EXPECTED.decode())
    for where, text in (("README.md", readme.partition("```")[0]),
                        (page, described and described.group(1) or "")):
        check(f"{where}: the persons named, in the order of the output", names_in_order(text),
              True)

    check("exit statuses in the README, and those the program's cases expect",
          sorted(map(int, re.findall(r"^- `(\d+)`:", readme_section(ctx.source, "Exit status"),
                                     re.M))), STATUSES)

    # The diagnostic as both give it, its form and its example, and the
    # program's own on a full device; the status that each lists with it,
    # and the other, against the program's.
    written = subprocess.run(ctx.command(ctx.program), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=PROGRAM_ENV)
    check("status with the lines written", written.returncode, WRITTEN)
    with open("/dev/full", "wb") as device:
        full = subprocess.run(ctx.command(ctx.program), stdout=device, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=PROGRAM_ENV)
    check("status on a full device", full.returncode, WRITE_ERROR)
    said = full.stderr.decode()
    head, _, reason = diagnostic("REASON").decode().rstrip("\n").rpartition(" ")
    page_statuses = re.search(r"^\.SH EXIT STATUS\n(.*?)^\.SH ", page_text, re.M | re.S)
    for where, text, statuses, entry, form, example in (
            ("README.md", readme, readme_section(ctx.source, "Exit status"), r"^- `(\d+)`:",
             f"`{head} {reason}`", re.search(r"for\s+example\s+`([^`]*)`", readme)),
            (page, page_text, page_statuses and page_statuses.group(1) or "",
             r"^\.TP\n\.B (\d+)\n", f".B {head}\n.I {reason}\n",
             re.search(rf'^\.BR "({re.escape(head)} [^"]*)" \.$', page_text, re.M))):
        check(f"{where}: the diagnostic's form", form in text, True)
        check(f"{where}: the diagnostic's example, and the program's on a full device",
              example and example.group(1) + "\n", said)
        check(f"{where}: the statuses, each with whether the diagnostic comes with it",
              statuses_said(statuses, entry, form),
              {written.returncode: False, full.returncode: True})

    # The page's examples, as a reader types them, with this program as
    # person, each in a folder of its own and again there, as a reader may
    # type it twice. A command shown with its output is marked $, as a
    # reader's prompt; a bare one writes the names to a file and shows them
    # sorted, and goes no further where the program fails.
    bin_dir = person_in(os.path.join(ctx.tmp, "bin"), ctx)
    failing_bin_dir = person_in(os.path.join(ctx.tmp, "failing-bin"), ctx, output="/dev/full")

    def run_example(command, path, folder):
        os.makedirs(folder, exist_ok=True)
        proc = subprocess.run(["sh", "-c", command], cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=dict(PROGRAM_ENV, PATH=f"{path}:/usr/bin:/bin"))
        return proc.stdout, proc.returncode

    examples = shown_examples(page)
    check("the page's examples: one shows the program's write-error line",
          any(said in shown_output for _, shown_output in examples), True)
    for n, (command, shown_output) in enumerate(examples):
        folder = os.path.join(ctx.tmp, f"example-{n}")
        for time in ("", ", typed again"):
            got = run_example(command, bin_dir, folder)
            check(f"the page's example {command!r}{time}: what it shows", got[0],
                  shown_output or "".join(sorted(EXPECTED.decode().splitlines(True))))
            if not shown_output:
                check(f"the page's example {command!r}{time}: its status", got[1], WRITTEN)
        if not shown_output:
            check(f"the page's example {command!r} with the program's output failing: what it "
                  "shows and its status", run_example(command, failing_bin_dir, folder + "-failing"),
                  (said, full.returncode))

    # The pages it refers to, as NAME (SECTION), are there to read.
    for name, section in re.findall(r"^\.BR? (\S+) \((\w+)\)", page_text, re.M):
        check(f"{page}: the page it refers to, {name}({section}), found by man",
              subprocess.run([need("man"), "-w", section, name], capture_output=True).returncode, 0)

    # What the program reads, as the README says it, and the cases that see it.
    check("the README on what is read",
          "It reads no arguments, environment, files or input." in " ".join(readme.split()), True)
    check("the cases that see it", {"arguments", "user-environment", "stdin-never-ends",
                                    "reads-nothing"} <= set(cases_of("run")), True)


CASES = named_cases(manual_page, documents)

if __name__ == "__main__":
    sys.exit(main(__doc__, CASES))
