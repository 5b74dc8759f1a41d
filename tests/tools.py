#!/usr/bin/env python3
"""Checks the project's own tools as the program is checked: the runner of
the documents' lines, tests/shown.py, on small documents of its own.

Each probe is a document, the arguments that the runner is given, the
status it must exit with and the lines that must have run: every line of
a probe appends its own word to the file "ran", so that what ran, and in
which order, is seen.
"""
import collections
import os
import subprocess
import sys

from harness import check, main, read

HERE = os.path.dirname(os.path.abspath(__file__))
FENCE = "```"

Probe = collections.namedtuple("Probe", "document status ran args", defaults=(["doc.md"],))


def block(info, *words, indent=""):
    """A fenced block marked INFO whose lines append each of WORDS to ran."""
    lines = [f"{indent}{FENCE}{info}", *(f"{indent}echo {w} >> ran" for w in words),
             f"{indent}{FENCE}"]
    return "\n".join(lines) + "\n"


PROBES = {
    "every line, in order": Probe(
        "# Doc\n\n## One\n\n" + block("sh", "a", "b") + "\n## Two\n\n" + block("sh", "c"),
        status=0, ran=["a", "b", "c"]),
    "a failed line stops the run": Probe(
        "## One\n\n" + block("sh", "a") + f"{FENCE}sh\nfalse\necho b >> ran\n{FENCE}\n",
        status=1, ran=["a"]),
    "a failed command within a pipe": Probe(
        f"## One\n\n{FENCE}sh\nfalse | cat\necho a >> ran\n{FENCE}\n", status=1, ran=[]),
    "an unset variable": Probe(
        f"## One\n\n{FENCE}sh\necho \"$PERSON_UNSET\" >/dev/null\necho a >> ran\n{FENCE}\n",
        status=1, ran=[]),
    "no standard input": Probe(
        f"## One\n\n{FENCE}sh\nread line\necho a >> ran\n{FENCE}\n", status=1, ran=[]),
    "a block left, with its reason": Probe(
        "## One\n\n" + block("sh not-run: another system's", "a") + block("sh", "b"),
        status=0, ran=["b"]),
    "output shown": Probe("## One\n\n" + block("text", "a") + block("sh", "b"),
                          status=0, ran=["b"]),
    "an unmarked block": Probe("## One\n\n" + block("sh", "a") + block("", "b"),
                               status=1, ran=[]),
    "a block of another kind": Probe("## One\n\n" + block("sh", "a") + block("console", "b"),
                                     status=1, ran=[]),
    "a block left without a reason": Probe("## One\n\n" + block("sh not-run:", "a"),
                                           status=1, ran=[]),
    "a block that never closes": Probe(f"## One\n\n{FENCE}sh\necho a >> ran\n",
                                       status=1, ran=[]),
    "a block in a list item": Probe("## One\n\n- item:\n\n" + block("sh", "a", indent="  "),
                                    status=0, ran=["a"]),
    "inline code is no fence": Probe(f"## One\n\n{FENCE}`false`{FENCE} is code\n" +
                                     block("sh", "a"), status=0, ran=["a"]),
    "one section": Probe(
        "## One\n\n" + block("sh", "a") + f"## Two\n\n{FENCE}sh\nfalse\n{FENCE}\n",
        args=["doc.md#One"], status=0, ran=["a"]),
    "a section that is not there": Probe("## One\n\n" + block("sh", "a"), args=["doc.md#Two"],
                                         status=1, ran=[]),
    "a document that is not there": Probe("", args=["other.md"], status=1, ran=[]),
    "every document is judged before any runs": Probe(
        "## One\n\n" + block("sh", "a"), args=["doc.md", "other.md"], status=1, ran=[]),
    "listing runs nothing": Probe("## One\n\n" + block("sh", "a"), args=["--list", "doc.md"],
                                  status=0, ran=[]),
    "no document": Probe("", args=[], status=2, ran=[]),
}


def shown(ctx):
    """tests/shown.py gives each probe's status, and runs its lines, and no
    others, in order."""
    failures = []
    for number, (name, probe) in enumerate(PROBES.items()):
        folder = os.path.join(ctx.tmp, str(number))
        os.makedirs(folder)
        if probe.document:
            with open(os.path.join(folder, "doc.md"), "w") as f:
                f.write(probe.document)
        # Input waiting, which no line may read.
        proc = subprocess.run([sys.executable, "-B", os.path.join(HERE, "shown.py"), *probe.args],
                              cwd=folder, input="a line\n", capture_output=True, text=True,
                              timeout=60)
        log = os.path.join(folder, "ran")
        ran = read(log).decode().split() if os.path.exists(log) else []
        if (proc.returncode, ran) != (probe.status, probe.ran):
            failures.append(f"{name}: got status {proc.returncode} with {ran} run, want "
                            f"{probe.status} with {probe.ran}:\n{proc.stdout}{proc.stderr}")
    check("probes of tests/shown.py that it gets wrong", failures, [])


if __name__ == "__main__":
    sys.exit(main(__doc__, shown))
