"""A built program, as the binutils show its ELF files, in promises' words."""
import collections
import os
import re

from harness import check, execute, need, read


def broken_promises(promised, seen):
    """What SEEN lacks of PROMISED; what else it is, but needed libraries."""
    return promised - seen, {word for word in seen - promised if not word.startswith("needs-")}


def check_promises(promised, seen):
    """SEEN is exactly PROMISED, so a word dropped from the promises fails."""
    check("promises that the program breaks, and what it is that they do not say",
          broken_promises(promised, seen), (set(), set()))


# The host's binutils, or a cross target's: host objdump reads host code alone.
Binutils = collections.namedtuple("Binutils", "readelf objdump", defaults=("readelf", "objdump"))


# In English: a caller's locale, as reprotest's varied build has it, would
# translate the binutils ("Bibliothèque partagée" for "Shared library").
ENGLISH = {"LC_ALL": "C"}


def readelf(*args, binutils=Binutils()):
    return execute([need(binutils.readelf), "-W", *args], text=True,
                   env=dict(os.environ, **ENGLISH)).stdout


def disassembly(binary, function, binutils=Binutils()):
    return execute([need(binutils.objdump), "-d", "--no-show-raw-insn",
                    f"--disassemble={function}", binary], text=True,
                   env=dict(os.environ, **ENGLISH)).stdout


def compilation_units(binary, binutils=Binutils()):
    """Each compilation unit's attributes (name, comp_dir, ...) in BINARY's
    debug information, less readelf's form ("(line_strp) (offset: 0x2a): ")."""
    dump = readelf("--debug-dump=info", "--dwarf-depth=1", binary, binutils=binutils)
    return [dict(re.findall(r"^\s*<\w+>\s+DW_AT_(\w+)\s*:(?:\s*\(\w+\))?(?:\s*\([^)]*\):)?"
                            r"\s*(\S.*?)\s*$", unit, re.M))
            for unit in dump.split("Compilation Unit @")[1:]]


# How a function begins where indirect branches must land on a mark: x86's
# endbr64, endbr32; arm64's bti c, or paciasp, pacibsp, which sign returns.
LANDING_PADS = {"endbr64", "endbr32", "bti c", "paciasp", "pacibsp"}


# readelf's ppc64 local entry point, between symbol visibility and section.
LOCAL_ENTRY = r"(?:\[<localentry>: \d+\]\s+)?"


def observe(program, main_object, binutils=Binutils()):
    """PROGRAM, seen in it and in main.cpp's object, in promises' words."""
    seen = set()
    info = readelf("-hld", program, binutils=binutils)
    sections = readelf("-S", program, binutils=binutils)
    headers = {line.split()[0] for line in info.splitlines() if line.startswith("  ")}
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^]]+)\]", info)
    position_independent = re.search(r"^\s*Type:\s+DYN\b", info, re.M) is not None
    if "INTERP" in headers:
        seen.add("dynamic")
        seen.update(f"needs-{name.split('.so')[0]}" for name in needed)
        # A static-pie says it is one in its own word.
        if position_independent:
            seen.add("pie")
    else:
        seen.add("static-pie" if position_independent and not needed else "static")
    stack = re.search(r"^\s*GNU_STACK\s+(?:0x\w+\s+){5}(\w+)", info, re.M)
    if stack and stack.group(1) == "RW":
        seen.add("noexecstack")

    symbols = readelf("-s", program, binutils=binutils)
    defined = set(re.findall(
        rf"^\s*\d+:\s+\w+\s+\d+\s+\w+\s+\w+\s+\w+\s+{LOCAL_ENTRY}(?!UND)\S+\s+(\S+)$",
        symbols, re.M))
    referenced = set(re.findall(r"\s(\S+)$", symbols, re.M))
    if "main" in defined:
        seen.add("symbols")
        # main keeps the persons and the diagnostic's buffer on its stack, so a
        # protected build calls this if the canary changed. Its place varies by
        # architecture (%fs:0x28, %gs:0x14, __stack_chk_guard), the call only
        # in i386 PIE (the _local alias) and ppc64 (a stub NNNN.plt_call.NAME).
        code = disassembly(program, "main", binutils)
        if re.search(r"<(\w+\.plt_call\.)?__stack_chk_fail(_local)?(@plt|@@GLIBC_[\d.]+)?>",
                     code):
            seen.add("stack-protector")
        # libc calls main by pointer: control-flow protection marks its entry.
        first = re.search(r"^[0-9a-f]+ <main>:\n\s*[0-9a-f]+:\s+(.*\S)", code, re.M)
        if first and " ".join(first.group(1).split()) in LANDING_PADS:
            seen.add("cf-protection")
        # arm64 signs main's return address, which it saves, on the way in.
        if re.search(r"\spaci[ab]sp\b", code):
            seen.add("pac-ret")
    if any(name.startswith("__asan_") for name in referenced):
        seen.add("asan")
    if any(name.startswith("__ubsan_handle_") for name in referenced):
        seen.add("ubsan")
    if "__init_libc" in defined:
        seen.add("musl")
    elif "needs-libc" in seen or "__libc_start_call_main" in defined:
        seen.add("glibc")
    # RELRO is real only where something makes it read-only after relocation:
    # a dynamic program's loader, or glibc's own start-up in a static one;
    # musl's leaves it writable. bind-now, which counts only with RELRO, puts
    # the whole GOT in it (-z lazy leaves out .got.plt: a static-pie's ifuncs).
    if "GNU_RELRO" in headers and ("dynamic" in seen or "glibc" in seen):
        seen.add("relro")
        if re.search(r"\(FLAGS\)\s+.*BIND_NOW", info):
            seen.add("bind-now")
    if any("_ZNSt3__1" in name for name in referenced) or "needs-libc++" in seen:
        seen.add("libc++")
    if any("_ZNSt7__cxx11" in name for name in referenced):
        seen.add("libstdc++")

    if ".debug_info" in sections:
        # gcc records each unit's options in its producer, clang only if asked.
        # Stack clash protection probes only a frame over a page or growing at
        # run time, which main.cpp has not, so only that record shows it; the
        # last of its -f and -fno- forms holds.
        producers = [unit.get("producer", "") for unit in compilation_units(program, binutils)
                     if unit.get("name", "").endswith("main.cpp")]
        switches = re.findall(r"(?<!\S)-f(no-)?stack-clash-protection(?!\S)", " ".join(producers))
        if switches and not switches[-1]:
            seen.add("stack-clash-protection")

    if main_object:
        # Its symbols, which a fat LTO object (-ffat-lto-objects) has too.
        object_symbols = readelf("-s", main_object, binutils=binutils)
        # Fortify checks main.cpp's copies into the diagnostic's buffer alone.
        if re.search(r"\sUND __memcpy_chk$", object_symbols, re.M):
            seen.add("fortify")
        # Compilers inline nothing unoptimised: the headers' one-line std::min
        # and char_traits<char>::length that main.cpp calls stay functions.
        helpers = re.search(rf"\sFUNC\s+\w+\s+\w+\s+{LOCAL_ENTRY}(?!UND)\S+\s+\S*"
                            r"(3min(B\w+)?ImE|char_traitsIcE6length)", object_symbols)
        if not helpers:
            seen.add("optimised")
        elif ".debug_info" in sections:
            seen.add("debug")
    return seen


def observe_build(program, main_object, folders, binutils=Binutils()):
    """observe() of PROGRAM, plus no-build-path if it names none of FOLDERS."""
    named = any(os.path.realpath(folder).encode() in read(program) for folder in folders)
    return observe(program, main_object, binutils) | (set() if named else {"no-build-path"})

