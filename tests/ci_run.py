"""The case ci-run: .ci/run, CI's entry point, in a clone of its own with
the source tree's documents, tests/shown.py only judging what it is asked
to run, and each workflow a stub that says it ran, passes or fails; each
leaves files in the tree."""
import collections
import json
import os
import re
import shutil
import subprocess
import sys

from harness import check, execute, environment, fail, need, read, skip
from shown import blocks

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = ("README.md", "CONTRIBUTING.md")


def write(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


# .ci/run's steps as stubs: each appends what it is to the file that
# PROBE_LOG names and fails where that is what PROBE_FAIL names. python3
# runs tests/shown.py as it stands, but for running the lines: what it is
# asked to run is listed, so judged, and then leaves in the tree each path
# of PROBE_LEAVE; cmake runs a workflow as a stub, which says so unless it
# is given the package that the stages built in the tree, and does the rest
# itself.
PYTHON_STUB = """#!/bin/sh
if [ "$1 $2" != "-B tests/shown.py" ]; then echo "not a run of tests/shown.py: $*" >&2; exit 2; fi
if [ "$3" = --list ]; then exec {python} -S "$@"; fi
{python} -S "$@" --list >/dev/null || exit
shift 2
printf 'shown %s\\n' "$@" >>"$PROBE_LOG"
for path in $PROBE_LEAVE; do
  case $path in */*) [ -d "${{path%/*}}" ] || mkdir -p "${{path%/*}}";; esac
  echo left >>"$path"
done
[ shown != "$PROBE_FAIL" ]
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
                                    defaults=(None, "", {}))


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
    """.ci/run, in a clone of its own with the source tree's documents and
    presets: tests/shown.py asked to run the whole of both documents, then
    each workflow that no document runs, given the package that the stages
    built in the clone; a failed stage or workflow fails the run, as do a
    section that no stage holds, no workflow left to run, and a file left
    in the tree that .gitignore does not name, even where the user's own
    excludes ignore it; what .gitignore names may be left."""
    git = shutil.which("git") or skip("git is not installed, and .ci/run runs in a git clone")
    texts = {doc: read(os.path.join(ROOT, doc)).decode() for doc in DOCS}
    shown_lines = "\n".join(line for doc, text in texts.items() for b in blocks(text, doc)
                            if b.kind != "text" for line in b.lines)
    shown_workflows = set(re.findall(r"cmake --workflow --preset ([a-z0-9-]+)", shown_lines))
    with open(os.path.join(ROOT, "CMakePresets.json")) as f:
        others = [f"workflow {preset['name']}" for preset in json.load(f)["workflowPresets"]
                  if preset["name"] not in shown_workflows]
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
        """Whether .ci/run on PROBE gives its status, runs what it must and
        says what it must on standard error, and leaves its temporary
        folder empty."""
        folder = os.path.join(ctx.tmp, "ci-run", name.replace(" ", "-"))
        tree, tmp, log = (os.path.join(folder, part) for part in ("tree", "tmp", "log"))
        os.makedirs(tmp)
        for path in (".ci/run", "tests/shown.py", ".gitignore", "CMakePresets.json"):
            write(os.path.join(tree, path), read(os.path.join(ROOT, path)).decode(),
                  os.stat(os.path.join(ROOT, path)).st_mode & 0o777)
        for doc, text in texts.items():
            write(os.path.join(tree, doc), probe.docs.get(doc, text))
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
        failures = []
        # What the whole run runs is for its caller to judge.
        got = ran if probe.ran is not None else None
        if (proc.returncode, got) != (probe.status, probe.ran) or probe.said not in proc.stderr:
            failures.append(f"{name}: got status {proc.returncode} with {ran} run, want "
                            f"{probe.status} with {probe.ran}, saying {probe.said!r}:\n"
                            f"{proc.stdout}{proc.stderr}")
        if os.listdir(tmp):
            failures.append(f"{name}: .ci/run left {os.listdir(tmp)} in its temporary folder")
        return ran, failures

    # What tests/shown.py is asked to run is .ci/run's to say, but for the
    # whole of both documents.
    whole = "every stage, then every other workflow, leaving what .gitignore names"
    ran, failures = run(whole, CiRunProbe(0, None, "", leave=" ".join(ignored_paths())))
    if failures:
        fail("\n".join(failures))
    stages = ran[:len(ran) - len(others)]
    named = {stage[len("shown "):].partition("#")[0] for stage in stages[1:]}
    check(f"{whole}: .ci/run's run of tests/shown.py, the documents it names, then the rest",
          (stages[:1], named, ran[len(stages):]), (["shown --whole"], set(DOCS), others))
    # Every other workflow's line, shown in a section that a stage holds.
    everything = texts["README.md"].replace("```sh\n", "```sh\n" + "".join(
        f"cmake --workflow --preset {entry.split()[-1]}\n" for entry in others), 1)
    probes = {
        "a failed stage": CiRunProbe(1, stages, "", fail="shown"),
        "a failed workflow": CiRunProbe(1, stages + others[:2], "", fail=others[1]),
        "a section that no stage holds": CiRunProbe(
            1, [], "do not hold every block of README.md",
            docs={"README.md": texts["README.md"] + "\n## Another\n\n```sh\n:\n```\n"}),
        "no workflow left": CiRunProbe(1, stages, "no workflow left to run",
                                       docs={"README.md": everything}),
        "a new file left, a tracked file changed, a cache that the user ignores": CiRunProbe(
            1, stages + others, " M README.md\n?? stray\n?? tests/__pycache__/",
            leave="stray README.md tests/__pycache__/a.pyc"),
    }
    for name, probe in probes.items():
        failures += run(name, probe)[1]
    check(".ci/run's probes that it gets wrong", failures, [])
