#!/usr/bin/env python3
"""Runs the commands that a document shows, as a reader types them.

usage: shown.py [--list] [--whole] DOC[#HEADING]...

As CONTRIBUTING.md says, from the top of a checkout. Each line runs on its
own as `bash -euo pipefail -c LINE`, with the caller's environment and
standard input from /dev/null; the first that fails stops the run, with its
status and the tail of its output. A block that is not ```sh, ```sh not-run:
REASON or ```text fails the run, so that no shown line is silently neither
run nor left.
"""
import collections
import re
import subprocess
import sys
import tempfile
import time

# A fenced block of a section; its kind is "sh", "not-run" or "text".
Block = collections.namedtuple("Block", "heading kind reason lines")

TAIL = 200  # a failed command's last lines shown, enough for a ctest summary
START = time.monotonic()


class Unshown(Exception):
    """The document has a block that is neither run, left nor output."""


def blocks(text, doc="document"):
    """The fenced blocks of Markdown TEXT, each with its section. Fences may
    be indented, as in a list item; the indent is not part of the lines."""
    found, heading, fence = [], None, None
    for number, line in enumerate(text.splitlines(), 1):
        if fence is None:
            opening = re.match(r"^( *)(`{3,}|~{3,})(.*)$", line)
            # As in CommonMark, a backtick fence's info string has no
            # backtick: such a line is inline code.
            if opening and not (opening.group(2)[0] == "`" and "`" in opening.group(3)):
                indent, marks, info = opening.groups()
                fence, where, lines = (indent, marks), number, []
            elif line.startswith("## "):
                heading = line[3:].strip()
            continue
        indent, marks = fence
        if re.match(rf"^ *{re.escape(marks[0])}{{{len(marks)},}}\s*$", line):
            found.append(kind_of(info.strip(), heading, lines, f"{doc}:{where}"))
            fence = None
        else:
            lines.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
    if fence is not None:
        raise Unshown(f"{doc}:{where}: a fenced block that never closes")
    return found


def kind_of(info, heading, lines, where):
    if info in ("sh", "text"):
        return Block(heading, info, None, lines)
    left = re.match(r"^sh\s+not-run:\s*(.*)$", info)
    if left and left.group(1).strip():
        return Block(heading, "not-run", left.group(1).strip(), lines)
    raise Unshown(f"{where}: a fenced block marked {info!r}: mark it sh, "
                  "'sh not-run: REASON' or text")


def commands(text, heading=None, doc="document"):
    """The lines that sh blocks run, in order; HEADING's alone if given."""
    return [line for block in blocks(text, doc) if block.kind == "sh"
            and (heading is None or block.heading == heading)
            for line in block.lines if line.strip()]


def selected(argument):
    """The document that ARGUMENT, DOC or DOC#HEADING, names, its blocks,
    and those of them that ARGUMENT names."""
    doc, _, heading = argument.partition("#")
    with open(doc, encoding="utf-8") as f:
        every = blocks(f.read(), doc)
    found = [block for block in every if not heading or block.heading == heading]
    if heading and not found:
        raise Unshown(f"{doc} has no fenced block under '## {heading}'")
    return doc, every, found


def unheld(chosen):
    """The documents of CHOSEN whose blocks, but their output, the blocks
    chosen from them do not hold, each once and in order."""
    wanted = {doc: [b for b in every if b.kind != "text"] for doc, every, _ in chosen}
    held = {doc: [] for doc in wanted}
    for doc, _, found in chosen:
        held[doc] += [b for b in found if b.kind != "text"]
    return [doc for doc in wanted if held[doc] != wanted[doc]]


def try_line(doc, line):
    """Runs LINE; on failure shows its output's tail, and returns False."""
    # When each line began, so that a log shows what took the time.
    print(f"shown.py: {doc}, at {time.monotonic() - START:.0f} s: {line}", flush=True)
    with tempfile.TemporaryFile() as output:
        status = subprocess.run(["bash", "-euo", "pipefail", "-c", line], stdin=subprocess.DEVNULL,
                                stdout=output, stderr=subprocess.STDOUT).returncode
        if status == 0:
            return True
        output.seek(0)
        tail = output.read().decode(errors="replace").splitlines()[-TAIL:]
    print(f"shown.py: {doc}: {line}: exited {status}", "\n".join(tail), sep="\n", file=sys.stderr)
    return False


def main(argv):
    flags = {a for a in argv if a in ("--list", "--whole")}
    arguments = [a for a in argv if a not in flags]
    if not arguments or any(a.startswith("-") for a in arguments):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    try:
        # Every document read, and its blocks judged, before anything runs.
        chosen = [selected(argument) for argument in arguments]
    except (OSError, Unshown) as error:
        print(f"shown.py: {error}", file=sys.stderr)
        return 1
    left = unheld(chosen) if "--whole" in flags else []
    if left:
        print(f"shown.py: the sections named do not hold every block of {' and '.join(left)}, "
              "each once and in its order", file=sys.stderr)
        return 1
    for doc, _, found in chosen:
        for block in found:
            for line in filter(str.strip, block.lines):
                if "--list" in flags and block.kind == "not-run":
                    print(f"{doc}: left ({block.reason}): {line}")
                elif "--list" in flags and block.kind == "sh":
                    print(f"{doc}: {line}")
                elif block.kind == "sh" and not try_line(doc, line):
                    return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
