#!/usr/bin/python3
"""Checks that everything the repository's scripts, test tools, fixture
generators, fuzz corpus makers and benchmark peers use comes from a package
that scripts/setup.sh installs.

    check_deps.py [--without PACKAGE ...]

What counts as used:
  - Python modules: every import of every tracked .py file (read with the
    ast module, so nested imports count too), and the `import` lines of
    Python that C++ tests and benchmarks hand to /usr/bin/python3 as text.
    The standard library and the repository's own modules need no package.
  - Programs: the commands of every tracked shell script (with the command
    that xargs runs and the compilers named by CC= and CXX=); in C++ tests,
    benchmarks and fuzz targets, the program of each run_command(...),
    run(...), run_process({...}), have_program(...), require_program(...),
    popen(...) and system(...) call, every string that starts like a command
    line ("prog -option ...", when such a program is installed: the calls
    above are what catch a missing one) and every absolute program path written in a
    string (/usr/bin/X, /bin/X); in Python, shutil.which(...), command lists
    (a list literal of strings that starts with a program name and carries
    an option) and options whose default names a program ("--ffmpeg").  Shell built-ins, the shell's own
    functions and programs of the minimal Debian system (packages marked
    Essential or of priority "required") need no package.

A module or program is accepted when its file belongs (dpkg -S) to a package
of setup.sh's list or to a package that one of them depends on, directly or
through others.  Anything else fails the check, naming the file that uses it
and the missing package, or saying that nothing installed provides it.

--without PACKAGE checks against the list with PACKAGE taken out (it shows
that the check notices a package missing from the list).

Runs with the standard library alone, after scripts/setup.sh.
"""

import argparse
import ast
import os
import re
import shutil
import subprocess
import sys
from importlib import util as importlib_util

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SHELL_BUILTINS = set("""
    . : [ [[ ]] alias bg bind break builtin caller case cd command compgen complete continue declare
    dirs disown do done echo elif else enable esac eval exec exit export false fc fg fi for function
    getopts hash help history if in jobs kill let local logout mapfile popd printf pushd pwd read
    readarray readonly return select set shift shopt source suspend test then time times trap true
    type typeset ulimit umask unalias unset until wait while { } ! (( ))
""".split())

# Programs a fresh clone already had to have (git fetched the repository),
# and names that tests run on purpose to see a program missing.
GIVEN_PROGRAMS = {"git", "kyr-no-such-program-here"}

PROGRAM_WORD = re.compile(r"^(?:/usr)?(?:/s?bin/)?[A-Za-z0-9][A-Za-z0-9_.+-]*$")


def tracked(*patterns):
    out = subprocess.run(["git", "-C", REPO, "ls-files", "--", *patterns], capture_output=True, text=True,
                         check=True).stdout
    return [line for line in out.splitlines() if line]


# --------------------------------------------------------------------------
# Packages
# --------------------------------------------------------------------------

def listed_packages():
    out = subprocess.run(["bash", os.path.join(REPO, "scripts", "setup.sh"), "--list"], capture_output=True,
                         text=True, check=True).stdout
    return set(out.split())


def closure(packages):
    """The packages, every package they depend on (pre-depends included,
    recommends not), and the packages of the minimal system."""
    result = set(packages)
    if packages:
        out = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                              "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances", *sorted(packages)],
                             capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line and not line.startswith(" "):
                result.add(line.strip().strip("<>").split(":")[0])
    return result


def base_system():
    out = subprocess.run(["dpkg-query", "-W", "-f=${Package} ${Essential} ${Priority}\n"], capture_output=True,
                         text=True).stdout
    base = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 3 and (fields[1] == "yes" or fields[2] == "required"):
            base.add(fields[0])
    return base


def spellings(path):
    """`path` and its other spellings: the file it links to, and the same
    under merged /usr (dpkg knows each file by the name its package used)."""
    names = [path]
    real = os.path.realpath(path)
    if real != path:
        names.append(real)
    for p in list(names):
        if p.startswith("/usr/bin/") or p.startswith("/usr/sbin/"):
            names.append(p[len("/usr"):])
        elif p.startswith("/bin/") or p.startswith("/sbin/"):
            names.append("/usr" + p)
    return names


def owners(paths):
    """path -> the package that installed it (under any spelling), or None;
    one dpkg call for all of them."""
    names = sorted({n for p in paths for n in spellings(p)})
    found = {}
    if names:
        out = subprocess.run(["dpkg", "-S", *names], capture_output=True, text=True).stdout
        for line in out.splitlines():
            if line.startswith("diversion by") or ": " not in line:
                continue
            packages, name = line.split(": ", 1)
            found.setdefault(name.strip(), packages.split(",")[0].split(":")[0].strip())
    return {p: next((found[n] for n in spellings(p) if n in found), None) for p in paths}


# --------------------------------------------------------------------------
# What the files use
# --------------------------------------------------------------------------

def python_imports(source):
    try:
        tree = ast.parse(source)
    except SyntaxError:
        return set()
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
    return names


def python_programs(source):
    """Programs a Python file runs: shutil.which arguments and command lists."""
    try:
        tree = ast.parse(source)
    except SyntaxError:
        return set()
    if "subprocess" not in source and "os.system" not in source and "shutil.which" not in source:
        return set()
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "which":
            if node.args and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, str):
                found.add(node.args[0].value)
        if isinstance(node, (ast.List, ast.Tuple)) and len(node.elts) >= 2:
            words = [e.value for e in node.elts if isinstance(e, ast.Constant) and isinstance(e.value, str)]
            if (words and isinstance(node.elts[0], ast.Constant) and words[0] == node.elts[0].value
                    and PROGRAM_WORD.match(words[0]) and any(w.startswith("-") for w in words[1:])):
                found.add(words[0])
        # p.add_argument("--ffmpeg", default=os.environ.get("FFMPEG", "ffmpeg")): a program chosen by option.
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "add_argument":
            option = next((a.value for a in node.args if isinstance(a, ast.Constant) and isinstance(a.value, str)
                           and a.value.startswith("--")), None)
            for kw in node.keywords:
                if option and kw.arg == "default":
                    names = {c.value for c in ast.walk(kw.value) if isinstance(c, ast.Constant)}
                    if option[2:] in names:
                        found.add(option[2:])
        if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr in ("system", "popen"):
            if node.args and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, str):
                found.add(node.args[0].value.split()[0])
    return found


def substitutions(quoted):
    """The $(...) command substitutions inside a double-quoted word."""
    found, i = [], 0
    while True:
        i = quoted.find("$(", i)
        if i < 0:
            return found
        depth, j = 1, i + 2
        while j < len(quoted) and depth:
            depth += {"(": 1, ")": -1}.get(quoted[j], 0)
            j += 1
        found.append(quoted[i:j])
        i = j


def without_comment(line):
    """The line up to a '#' that starts a word outside quotes."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1] in " \t;"):
            return line[:i]
    return line


def shell_commands(source):
    """First words of the commands of a shell script (literal words only)."""
    functions = set(re.findall(r"^\s*(?:function\s+)?([A-Za-z_][A-Za-z0-9_-]*)\s*\(\)", source, re.M))
    lines, heredoc = [], None
    for line in source.splitlines():
        # The body of a here-document is text, not commands.
        if heredoc is not None:
            if line.strip() == heredoc:
                heredoc = None
            continue
        m = re.search(r"<<-?\s*['\"]?([A-Za-z_][A-Za-z0-9_]*)['\"]?", without_comment(line))
        if m:
            heredoc = m.group(1)
        lines.append(without_comment(line))
    text = "\n".join(lines).replace("\\\n", " ")
    # Array assignments hold words, not commands.
    text = re.sub(r"\b[A-Za-z_][A-Za-z0-9_]*\+?=\([^)]*\)", "", text)
    words = set()
    for line in text.splitlines():
        # Quoted text is an argument, never a command here, except for the
        # command substitutions inside double quotes.
        line = re.sub(r"'[^']*'", "''", line)
        line = re.sub(r'"(?:[^"\\]|\\.)*"', lambda m: " ; ".join(substitutions(m.group(0))) or '""', line)
        for part in re.split(r"\|\||&&|[|;&(){}`]|\$\(|\bthen\b|\bdo\b|\belse\b|\bif\b|\bwhile\b|\buntil\b|!", line):
            tokens = part.split()
            for t in tokens:
                m = re.match(r"^(?:CC|CXX)=([A-Za-z0-9][A-Za-z0-9_.+-]*)$", t)
                if m:
                    words.add(m.group(1))
            if tokens and tokens[0] == "xargs":
                rest = [t for t in tokens[1:] if not (t.startswith("-") or t.isdigit() or t in ('""', "''"))]
                if rest:
                    tokens = rest
            while tokens and (re.match(r"^[A-Za-z_][A-Za-z0-9_]*(\[[^]]*\])?\+?=", tokens[0])
                              or tokens[0] in ("exec", "time", "command", "nohup", "env")):
                tokens.pop(0)
            if not tokens:
                continue
            word = tokens[0]
            if word in SHELL_BUILTINS or word in functions or not PROGRAM_WORD.match(word):
                continue
            if re.match(r"^\d", word) or word.startswith("."):
                continue
            words.add(word)
    return words


STRING_LITERAL = re.compile(r'R"([^(]*)\((.*?)\)\1"|"((?:[^"\\\n]|\\.)*)"', re.S)
CALL_WITH_PROGRAM = re.compile(
    r'\b(?:run_command|run|have_program|require_program|popen|system|run_process)\s*\(\s*\{?\s*"((?:[^"\\]|\\.)*)"')
ABSOLUTE_PROGRAM = re.compile(r'(?:^|[\s"\'`;&|(])((?:/usr)?/s?bin/[A-Za-z0-9][A-Za-z0-9_.+-]*)')
COMMAND_LINE = re.compile(r"^([a-z][a-z0-9_.+-]*) --?[A-Za-z]")
EMBEDDED_IMPORT = re.compile(r"(?:^|[\s;\"])(?:import\s+([A-Za-z_]\w*(?:\s*,\s*[A-Za-z_]\w*)*)|from\s+([A-Za-z_]\w*)\s+import\b)")


def cpp_uses(source):
    """Programs and Python modules that a C++ test, benchmark or fuzz file uses."""
    programs, modules = set(), set()
    for m in CALL_WITH_PROGRAM.finditer(source):
        first = m.group(1).split()
        if first and PROGRAM_WORD.match(first[0]) and first[0] not in SHELL_BUILTINS:
            programs.add(first[0])
    for m in STRING_LITERAL.finditer(source):
        text = m.group(2) if m.group(2) is not None else m.group(3).replace("\\n", "\n").replace('\\"', '"')
        programs.update(ABSOLUTE_PROGRAM.findall(text))
        # Text such as "gain -1" also looks like a command line, so these
        # count only when a program of that name is there to be checked.
        m = COMMAND_LINE.match(text)
        if m and m.group(1) not in SHELL_BUILTINS and shutil.which(m.group(1)):
            programs.add(m.group(1))
        for im in EMBEDDED_IMPORT.finditer(text):
            if im.group(1):
                modules.update(n.strip() for n in im.group(1).split(","))
            else:
                modules.add(im.group(2))
    return programs, modules


# --------------------------------------------------------------------------
# The check
# --------------------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--without", action="append", default=[], metavar="PACKAGE",
                        help="check against the set-up's list with PACKAGE taken out")
    parser.add_argument("--verbose", action="store_true", help="list every module and program with its package")
    args = parser.parse_args()

    listed = listed_packages()
    for p in args.without:
        if p not in listed:
            sys.exit(f"check_deps: {p} is not in scripts/setup.sh's list")
    listed -= set(args.without)
    accepted = closure(listed) | base_system()

    own_modules = {os.path.splitext(os.path.basename(p))[0] for p in tracked("*.py")}
    uses = {}  # (kind, name) -> files

    def use(kind, name, path):
        uses.setdefault((kind, name), []).append(path)

    for path in tracked("*.py"):
        with open(os.path.join(REPO, path), encoding="utf-8") as f:
            source = f.read()
        for m in python_imports(source):
            use("module", m, path)
        for p in python_programs(source):
            use("program", p, path)
    for path in tracked("*.sh", ".ci/run"):
        with open(os.path.join(REPO, path), encoding="utf-8") as f:
            source = f.read()
        for p in shell_commands(source):
            use("program", p, path)
    for path in tracked("tests/*.cpp", "tests/*.h", "bench/*.cpp", "bench/*.h", "fuzz/*.cpp", "fuzz/*.h"):
        with open(os.path.join(REPO, path), encoding="utf-8") as f:
            programs, modules = cpp_uses(f.read())
        for p in programs:
            use("program", p, path)
        for m in modules:
            use("module", m, path)

    problems = []
    origins = {}  # (kind, name) -> the file it comes from
    for (kind, name), files in sorted(uses.items()):
        where = files[0] + (f" (and {len(files) - 1} more)" if len(files) > 1 else "")
        if kind == "module":
            if name in sys.stdlib_module_names or name in own_modules or name == "__future__":
                continue
            spec = importlib_util.find_spec(name)
            origin = spec.origin if spec else None
            if spec and spec.submodule_search_locations and (not origin or origin == "namespace"):
                origin = list(spec.submodule_search_locations)[0]
            if not origin:
                problems.append(f"{where}: imports {name}, which no installed package provides "
                                f"(add its Debian package, such as python3-{name.lower()}, to scripts/setup.sh)")
                continue
        else:
            if name in GIVEN_PROGRAMS:
                continue
            origin = name if name.startswith("/") else shutil.which(name)
            if not origin or not os.path.exists(origin):
                problems.append(f"{where}: runs {name}, which no installed package provides "
                                f"(add the Debian package that ships it to scripts/setup.sh)")
                continue
        origins[(kind, name)] = origin
    packages = owners(origins.values())
    for (kind, name), origin in origins.items():
        files = uses[(kind, name)]
        where = files[0] + (f" (and {len(files) - 1} more)" if len(files) > 1 else "")
        verb = "imports" if kind == "module" else "runs"
        package = packages[origin]
        if args.verbose:
            print(f"{kind} {name}: {package or '-'} ({', '.join(files)})")
        if package is None:
            problems.append(f"{where}: {verb} {name} from {origin}, "
                            f"which no Debian package installed (scripts/setup.sh must install it)")
        elif package not in accepted:
            problems.append(f"{where}: {verb} {name}, from package "
                            f"{package}, which scripts/setup.sh does not install (add {package} to its list)")
    checked = len(origins)
    if problems:
        print("dependencies: what the repository uses that scripts/setup.sh does not install:")
        for p in problems:
            print("  " + p)
        return 1
    print(f"dependencies: {checked} modules and programs, all from packages of scripts/setup.sh")
    return 0


if __name__ == "__main__":
    sys.exit(main())
