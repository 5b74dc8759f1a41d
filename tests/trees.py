"""Copies of the source tree, as a fresh clone has them, and their builds,
configured as the tree under test was; and the files of a tree."""
import os
import shutil

from elf import observe
from harness import check, environment, execute, need


def installed_files(root):
    """The files below ROOT, relative to it."""
    return sorted(os.path.relpath(os.path.join(folder, name), root)
                  for folder, _, names in os.walk(root) for name in names)


def every_path(tree):
    """TREE and every folder and file below it."""
    yield tree
    for folder, folders, files in os.walk(tree):
        yield from (os.path.join(folder, n) for n in folders + files)


def tracked_files(source):
    """The files of SOURCE that git tracks or would, as they are in the work
    tree; without git, every regular file outside the build trees."""
    if os.path.isdir(os.path.join(source, ".git")) and shutil.which("git"):
        listing = execute(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
                          "--exclude-standard"]).stdout.decode()
        return sorted(path for path in set(listing.split("\0"))
                      if path and os.path.isfile(os.path.join(source, path)))
    files = []
    for folder, folders, names in os.walk(source):
        folders[:] = [n for n in folders
                      if not os.path.exists(os.path.join(folder, n, "CMakeCache.txt"))]
        files += [os.path.relpath(os.path.join(folder, n), source) for n in names
                  if os.path.isfile(os.path.join(folder, n))
                  and not os.path.islink(os.path.join(folder, n))]
    return sorted(files)


def copy_tree(source, where, git=False):
    """A copy of the source tree as a fresh clone has it, and .git only if
    asked for; its modes are those of a checkout made under umask 022."""
    for path in tracked_files(source):
        os.makedirs(os.path.join(where, os.path.dirname(path)), exist_ok=True)
        # copy, not copy2: the files get new times, as in a new clone.
        shutil.copy(os.path.join(source, path), os.path.join(where, path))
    if git:
        shutil.copytree(os.path.join(source, ".git"), os.path.join(where, ".git"), symlinks=True)
    for path in every_path(where):
        if not os.path.islink(path):
            full = os.path.isdir(path) or os.stat(path).st_mode & 0o100
            os.chmod(path, 0o755 if full else 0o644)
    return where


def open_to_others(path):
    """Lets other users reach PATH: every folder above it searchable."""
    above = os.path.dirname(os.path.abspath(path))
    while above != "/":
        os.chmod(above, os.stat(above).st_mode | 0o755)
        above = os.path.dirname(above)


def build(source, ctx, build_dir=None, target=None, testing=False, env=None):
    """Configures SOURCE in BUILD_DIR (SOURCE/build) as the tree under test
    was and builds it, or TARGET alone, in ENV. Returns the build folder."""
    cmake = need("cmake")
    build_dir = build_dir or os.path.join(source, "build")
    env = env or environment()
    # The build type for a single-config generator, --config for the others.
    execute([cmake, "-S", source, "-B", build_dir,
            f"-DBUILD_TESTING={'ON' if testing else 'OFF'}", f"-DCMAKE_BUILD_TYPE={ctx.config}",
            *([f"-DCMAKE_TOOLCHAIN_FILE={ctx.toolchain}"] if ctx.toolchain else []),
            *ctx.cmake_args], env=env)
    execute([cmake, "--build", build_dir, "--config", ctx.config,
            *(["--target", target] if target else [])], env=env)
    # A copy stands in for the tree under test's build, so must be it: a
    # setting that missed the copies would have a case try another program.
    if target is None and ctx.object:
        copy = program_in(build_dir, ctx.config)
        check(f"the program of the copy in {build_dir}, against the tree under test's",
              observe(copy, os.path.join(build_dir, os.path.relpath(ctx.object, ctx.build)),
                      ctx.binutils), ctx.seen())
    return build_dir


def program_in(build_dir, config):
    """The program a build made, in a folder of CONFIG's if multi-config."""
    return next(path for path in (os.path.join(build_dir, config, "person"),
                                  os.path.join(build_dir, "person")) if os.path.isfile(path))

