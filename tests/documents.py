#!/usr/bin/env python3
"""Holds the documents to the program: the manual page, and what the README and
the page say the program does against what it does."""
import json
import os
import re
import shlex
import subprocess
import sys

import shown
from cmake_presets import resolved
from documented import readme_section, shown_commands
from harness import (EXPECTED, PROGRAM_ENV, WRITE_ERROR, WRITTEN, cases_of, check,
                     check_runs, diagnostic, every_case, execute, main, named_cases, need, read)
from trees import tracked_files


def manual_page(ctx):
    """The page formats cleanly and can be found by whatis and apropos;
    documents() holds what it says to the program, new-release its header."""
    page = os.path.join(ctx.build, "person.1")
    check("groff warnings", execute([need("groff"), "-man", "-ww", "-z", page]).stderr.decode(), "")
    check("NAME line, as whatis reads it",
          execute([need("lexgrog"), page], text=True).stdout.strip(),
          f'{page}: "person - write the first names of three persons"')


def documents(ctx):
    """What the README and page say against what the program does; every block
    marked as shown.py needs; the files they name; CONTRIBUTING.md's cases."""
    readme = read(os.path.join(ctx.source, "README.md")).decode()
    page = os.path.join(ctx.build, "person.1")
    page_text = read(page).decode()
    for doc in ("README.md", "CONTRIBUTING.md"):
        shown_commands(ctx.source, None, doc)
    output = [block for block in shown.blocks(readme, "README.md") if block.kind == "text"]
    check("the README's output", ["".join(line + "\n" for line in block.lines) for block in output],
          [EXPECTED.decode()])
    count = re.search(r"these (\d+) bytes", readme)
    check("the README's count of the bytes", count and int(count.group(1)), len(EXPECTED))
    described = re.search(r"^\.SH DESCRIPTION\n(.*?)^\.nf\n(.*?)^\.fi$", page_text, re.M | re.S)
    check("the page's output", described and described.group(2), EXPECTED.decode())
    # The persons, whatever the line breaks.
    in_order = r"\b" + r"\b.*?\b".join(map(re.escape, EXPECTED.decode().split())) + r"\b"
    for where, text in (("README.md", readme.partition("```")[0]),
                        (page, described and described.group(1) or "")):
        check(f"{where}: the persons named, in the order of the output",
              re.search(in_order, " ".join(text.split())) is not None, True)

    # The diagnostic as both give it (form, example) and the program's on a
    # full device; the statuses each lists in order, with or without it.
    check_runs(ctx.command(ctx.program))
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
        parts = re.split(entry, statuses, flags=re.M)
        check(f"{where}: the statuses, each with whether the diagnostic comes with it",
              [(int(status), form in body) for status, body in zip(parts[1::2], parts[2::2])],
              [(WRITTEN, False), (full.returncode, True)])

    # The page's examples as a reader types them, each in its own folder and
    # twice, as a reader may. One shown with its output is marked $, a prompt;
    # a bare one writes the names to a file, shows them sorted and stops where
    # the program fails. Its person runs the program as on a reader's machine.
    bin_dir, failing_bin_dir = os.path.join(ctx.tmp, "bin"), os.path.join(ctx.tmp, "failing-bin")
    for folder, output in ((bin_dir, ""), (failing_bin_dir, " > /dev/full")):
        os.makedirs(folder)
        with open(os.path.join(folder, "person"), "w") as f:
            command = shlex.join(ctx.command(os.path.abspath(ctx.program)))
            f.write(f'#!/bin/sh\nexec {command} "$@"{output}\n')
        os.chmod(f.name, 0o755)

    def run_example(command, path, folder):
        os.makedirs(folder, exist_ok=True)
        proc = subprocess.run(["sh", "-c", command], cwd=folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=dict(PROGRAM_ENV, PATH=f"{path}:/usr/bin:/bin"))
        return proc.stdout, proc.returncode

    shown_at = re.search(r"^\.SH EXAMPLES\n(.*?)(?=^\.SH |\Z)", page_text, re.M | re.S)
    examples = []
    for block in re.findall(r"^\.nf\n(.*?)^\.fi$", shown_at.group(1) if shown_at else "",
                            re.M | re.S):
        lines = block.splitlines()
        examples.append((lines[0].removeprefix("$ "), "".join(line + "\n" for line in lines[1:])))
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

    # What the program reads, as each says it, and the cases that see it.
    for where, text, said_read in (
            ("README.md", readme, "It reads no arguments, environment, files or input."),
            (page, page_text, "Arguments are ignored. No environment variable, file or standard "
             "input is read.")):
        check(f"{where} on what is read", said_read in " ".join(text.split()), True)
    check("the cases that see it", {"arguments", "user-environment", "stdin-never-ends",
                                    "reads-nothing"} <= set(cases_of("run")), True)

    synopsis = re.search(r"^\.SH SYNOPSIS\n(.*?)^\.SH ", page_text, re.M | re.S)
    check(f"{page}: the synopsis, as the program takes nothing", synopsis and synopsis.group(1),
          ".B person\n")

    # The files each names are in the source tree: in the README, a code span
    # that is a relative path or a name in capitals (NEWS, CONTRIBUTING.md),
    # bar a build's output and Install's names, which the install case holds;
    # in the page, a bold or italic relative path, capitals being placeholders.
    prose = re.sub(r"^```.*?^```$", "", readme.replace(readme_section(ctx.source, "Install"), ""),
                   flags=re.M | re.S)
    named = [span for span in re.findall(r"`([^`]*)`", prose)
             if re.fullmatch(r"(?!/|build)\S*/\S*|[A-Z][\w-]*\.\w+|[A-Z]+", span)]
    named += [word.strip('"') for line in re.findall(r"^\.[BIR]{1,2} (.*)", page_text, re.M)
              for word in line.split() if re.fullmatch(r'"?[^/"]\S*/\S*', word)]
    files = tracked_files(ctx.source)
    check("files that README.md and the page name, not in the source tree",
          [name for name in named if not any(f"{path}/".startswith(name.rstrip("/") + "/")
                                             for path in files)], [])

    # The folder that the README says its workflow builds in, as the
    # workflow's configure preset names it.
    section = readme_section(ctx.source, "Build and test")
    with open(os.path.join(ctx.source, "CMakePresets.json")) as f:
        presets = json.load(f)
    configured = [flow["steps"][0]["name"] for flow in presets["workflowPresets"]
                  if f"--preset {flow['name']}\n" in section]
    check("the folder that README.md's Build and test builds in",
          re.findall(r"in `(build[^`]*)`", section),
          [resolved(presets, name, "binaryDir", "configurePresets").replace(
              "${sourceDir}/", "").replace("${presetName}", name) for name in configured])

    # Each case a row of CONTRIBUTING.md's table, with its driver as label.
    contributing = read(os.path.join(ctx.source, "CONTRIBUTING.md")).decode()
    rows = sorted(re.findall(r"^\| `([^`]*)` \| ([^|]*) \|", contributing, re.M))
    cases = sorted((case, driver) for case, (driver, _) in every_case().items())
    check("CONTRIBUTING.md's rows (case, label) that no driver has, or that it repeats; and the "
          "drivers' cases that it has no row for",
          ([row for row in rows if row not in cases or rows.count(row) > 1],
           [case for case in cases if case not in rows]), ([], []))


CASES = named_cases(manual_page, documents)

if __name__ == "__main__":
    sys.exit(main(__doc__, CASES))
