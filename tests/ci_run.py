"""The case ci-run: .ci/run, CI's entry point, in a clone of its own whose
documents' sections are the source tree's, each stage and workflow a stub
that says it ran, passes or fails, and leaves files in the tree."""
import collections
import concurrent.futures
import json
import os
import shutil
import subprocess
import sys

from harness import check, execute, environment, fail, need, read, skip
from shown import blocks

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FENCE = "```"


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def in_parallel(probes, run):
    """RUN(NAME, PROBE) of every probe at once, as each takes its own folder
    and most of its time is spent waiting; the failures that they return."""
    with concurrent.futures.ThreadPoolExecutor(len(probes)) as pool:
        return [failure for failures in pool.map(lambda item: run(*item), probes.items())
                for failure in failures]

# .ci/run's steps as stubs: each appends what it is to the file that
# PROBE_LOG names and fails where that is what PROBE_FAIL names. python3
# lists the documents' lines with tests/shown.py as it stands, as the check
# of the stages compares them, and runs each stage as a stub, which also
# leaves in the tree each path of PROBE_LEAVE; cmake runs a workflow as a
# stub, which says so unless it is given the package that the stages built
# in the tree, and does the rest itself.
PYTHON_STUB = """#!/bin/sh
if [ "$1 $2" != "-B tests/shown.py" ]; then echo "not a run of tests/shown.py: $*" >&2; exit 2; fi
if [ "$3" = --list ]; then exec {python} -S "$@"; fi
echo "stage $3" >>"$PROBE_LOG"
for path in $PROBE_LEAVE; do
  case $path in */*) [ -d "${{path%/*}}" ] || mkdir -p "${{path%/*}}";; esac
  echo left >>"$path"
done
[ "stage $3" != "$PROBE_FAIL" ]
"""
CMAKE_STUB = """#!/bin/sh
if [ "$1" = --workflow ]; then
  [ "${{PERSON_PACKAGE_TREE-}}" = "$PWD" ] || elsewhere=" with the package of ${{PERSON_PACKAGE_TREE-none}}"
  echo "workflow $3${{elsewhere-}}" >>"$PROBE_LOG"
  [ "workflow $3" != "$PROBE_FAIL" ]
  exit
fi
exec {cmake} "$@"
"""

CiRunProbe = collections.namedtuple("CiRunProbe", "status ran said fail leave docs",
                                    defaults=(None, "", None))


def stages(doc):
    """The sections of DOC, as the source tree has it, that hold a fenced
    block of lines (run or left), in order, each with its workflow lines."""
    found = {}
    for b in blocks(read(os.path.join(ROOT, doc)).decode(), doc):
        if b.kind in ("sh", "not-run"):
            found.setdefault(f"{doc}#{b.heading}", []).extend(
                line.strip() for line in b.lines if line.strip().startswith("cmake --workflow "))
    return found


def probe_documents(sections):
    """README.md and CONTRIBUTING.md of SECTIONS, {DOC#HEADING: lines}: each
    section a block of a line of its own, then its lines."""
    docs = {"README.md": "# person\n", "CONTRIBUTING.md": "# Contributing\n"}
    for stage, lines in sections.items():
        doc, _, heading = stage.partition("#")
        docs[doc] += f"\n## {heading}\n\n{FENCE}sh\n: '{stage}'\n" + "".join(
            f"{line}\n" for line in lines) + f"{FENCE}\n"
    return docs


def ignored_paths():
    """A path for each pattern of the source tree's .gitignore, as a run
    would leave it: a file in each folder that it names, and each file, a
    word in place of each *."""
    paths = []
    for line in read(os.path.join(ROOT, ".gitignore")).decode().splitlines():
        if line.strip() and not line.startswith("#"):
            path = line.strip().lstrip("/").replace("*", "probe")
            paths.append(path + "a" if path.endswith("/") else path)
    return paths


def ci_run(ctx):
    """.ci/run, in a clone of its own whose documents' sections are those of
    the source tree, each a stub of its stage, with the source tree's
    presets and workflows that are stubs: every stage once, each
    document's in its order, then each workflow that no document runs,
    given the package that the stages built in the clone; a failed stage
    or workflow fails the run, as do a section that no stage
    holds and a stage with no section, no workflow left to run, and a file
    left in the tree that .gitignore does not name, even where the user's
    own excludes ignore it; what .gitignore names may be left."""
    git = shutil.which("git") or skip("git is not installed, and .ci/run runs in a git clone")
    readme, contributing = stages("README.md"), stages("CONTRIBUTING.md")
    sections = {**readme, **contributing}
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        workflows = [preset["name"] for preset in json.load(f)["workflowPresets"]]
    shown_workflows = {line.split()[-1] for lines in sections.values() for line in lines}
    others = [f"workflow {name}" for name in workflows if name not in shown_workflows]
    # A user's own ignores, as many keep Python's caches out of sight: what
    # the tree's .gitignore does not ignore is still left behind.
    git_config = os.path.join(ctx.tmp, "gitconfig")
    write(os.path.join(ctx.tmp, "ignore"), "__pycache__/\n")
    write(git_config, f"[user]\n\tname = A probe\n\temail = probe@invalid\n"
                      f"[core]\n\texcludesFile = {os.path.join(ctx.tmp, 'ignore')}\n")
    bin_dir = os.path.join(ctx.tmp, "bin")
    write(os.path.join(bin_dir, "cmake"), CMAKE_STUB.format(cmake=need("cmake")), 0o755)
    # tests/shown.py lists with the tests' own Python, without the site
    # packages that it does not use and that some take long to load.
    write(os.path.join(bin_dir, "python3"), PYTHON_STUB.format(python=sys.executable), 0o755)

    def run(name, probe):
        """The status, what ran and what was said on standard error of
        .ci/run on PROBE; and what it left in its temporary folder."""
        folder = os.path.join(ctx.tmp, "ci-run", name.replace(" ", "-"))
        tree, tmp, log = (os.path.join(folder, part) for part in ("tree", "tmp", "log"))
        os.makedirs(tmp)
        for path in (".ci/run", "tests/shown.py", ".gitignore", "CMakePresets.json",
                     "zig/package.json", "zig/package-lock.json"):
            write(os.path.join(tree, path), read(os.path.join(ROOT, path)).decode(),
                  os.stat(os.path.join(ROOT, path)).st_mode & 0o777)
        for doc, text in probe_documents(probe.docs or sections).items():
            write(os.path.join(tree, doc), text)
        env = environment(PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", TMPDIR=tmp,
                          PROBE_LOG=log, PROBE_FAIL=probe.fail or "", PROBE_LEAVE=probe.leave,
                          GIT_CONFIG_GLOBAL=git_config)
        execute([git, "init", "-q", tree], env=env)
        execute([git, "-C", tree, "add", "."], env=env)
        execute([git, "-C", tree, "commit", "-q", "-m", "probe"], env=env)
        proc = subprocess.run(["bash", os.path.join(tree, ".ci/run")], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
        ran = read(log).decode().splitlines() if os.path.exists(log) else []
        return proc, ran, os.listdir(tmp)

    def verdict(name, probe, proc, ran, left):
        failures = []
        if (proc.returncode, ran) != (probe.status, probe.ran) or probe.said not in proc.stderr:
            failures.append(f"{name}: got status {proc.returncode} with {ran} run, want "
                            f"{probe.status} with {probe.ran}, saying {probe.said!r}:\n"
                            f"{proc.stdout}{proc.stderr}")
        if left:
            failures.append(f"{name}: .ci/run left {left} in its temporary folder")
        return failures

    # The order of the stages is .ci/run's own, but for each document's.
    whole = "every stage, then every other workflow, leaving what .gitignore names"
    every = CiRunProbe(0, None, "", leave=" ".join(ignored_paths()))
    proc, ran, left = run(whole, every)
    if proc.returncode != 0:
        fail(f"{whole}: .ci/run exited {proc.returncode}:\n{proc.stdout}{proc.stderr}")
    order = [entry.partition(" ")[2] for entry in ran if entry.startswith("stage ")]
    for doc, own in (("README.md", readme), ("CONTRIBUTING.md", contributing)):
        check(f".ci/run's stages of {doc}", [s for s in order if s.startswith(f"{doc}#")],
              list(own))
    check(".ci/run's stages", sorted(order), sorted(sections))

    def up_to(stage=None):
        """The stages, in .ci/run's order, up to STAGE, which fails."""
        return [f"stage {s}" for s in order[:order.index(stage) + 1 if stage else len(order)]]

    failing = list(readme)[2]
    probes = {
        "a failed stage": CiRunProbe(1, up_to(failing), "", fail=f"stage {failing}"),
        "a failed workflow": CiRunProbe(1, up_to() + others[:2], "", fail=others[1]),
        "a section that no stage holds": CiRunProbe(
            1, [], "STAGES do not hold every line that README.md shows",
            docs={**sections, "README.md#Another": []}),
        "a stage whose section is gone": CiRunProbe(
            1, [], "STAGES do not hold every line that CONTRIBUTING.md shows",
            docs={s: lines for s, lines in sections.items() if s != list(contributing)[-1]}),
        "no workflow left": CiRunProbe(
            1, up_to(), "no workflow left to run",
            docs={**sections, order[-1]: sections[order[-1]] + [
                f"cmake --workflow --preset {entry.split()[-1]}" for entry in others]}),
        "a new file left, a tracked file changed, a cache that the user ignores": CiRunProbe(
            1, up_to() + others, " M README.md\n?? stray\n?? tests/__pycache__/",
            leave="stray README.md tests/__pycache__/a.pyc"),
    }
    failures = verdict(whole, every._replace(ran=up_to() + others), proc, ran, left)
    failures += in_parallel(probes, lambda name, probe: verdict(name, probe, *run(name, probe)))
    check(".ci/run's probes that it gets wrong", failures, [])
