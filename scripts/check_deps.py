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
  - Programs: the commands of every tracked shell script; in C++ tests,
    benchmarks and fuzz targets, the program of each run_command(...),
    run(...), run_process({...}), have_program(...), popen(...) and
    system(...) call and every absolute program path written in a string
    (/usr/bin/X, /bin/X); in Python, shutil.which(...) and command lists
    handed to subprocess (a list literal of strings that starts with a
    program name and carries an option).  Shell built-ins, the shell's own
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


def owner(path):
    """The package that installed `path` (also under its other merged-/usr
    spellings), or None."""
    candidates = [path]
    real = os.path.realpath(path)
    if real != path:
        candidates.append(real)
    for p in list(candidates):
        if p.startswith("/usr/bin/") or p.startswith("/usr/sbin/"):
            candidates.append(p[len("/usr"):])
        elif p.startswith("/bin/") or p.startswith("/sbin/"):
            candidates.append("/usr" + p)
    for p in candidates:
        done = subprocess.run(["dpkg", "-S", p], capture_output=True, text=True)
        if done.returncode == 0 and done.stdout:
            line = done.stdout.splitlines()[0]
            if not line.startswith("diversion by"):
                return line.split(":")[0].split(",")[0].strip()
    return None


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


def shell_commands(source):
    """First words of the commands of a shell script (literal words only)."""
    functions = set(re.findall(r"^\s*(?:function\s+)?([A-Za-z_][A-Za-z0-9_-]*)\s*\(\)", source, re.M))
    text = source.replace("\\\n", " ")
    # Array assignments hold words, not commands.
    text = re.sub(r"\b[A-Za-z_][A-Za-z0-9_]*\+?=\([^)]*\)", "", text)
    words = set()
    for line in text.splitlines():
        # Drop comments: a '#' at the start of a word, outside quotes.
        out, quote = [], None
        for i, c in enumerate(line):
            if quote:
                if c == quote:
                    quote = None
            elif c in "'\"":
                quote = c
            elif c == "#" and (i == 0 or line[i - 1] in " \t;"):
                break
            out.append(c)
        line = "".join(out)
        # Quoted text is an argument, never a command here, except for the
        # command substitutions inside double quotes.
        line = re.sub(r"'[^']*'", "''", line)
        line = re.sub(r'"(?:[^"\\]|\\.)*"', lambda m: " ; ".join(substitutions(m.group(0))) or '""', line)
        for part in re.split(r"\|\||&&|[|;&(){}`]|\$\(|\bthen\b|\bdo\b|\belse\b|\bif\b|\bwhile\b|\buntil\b|!", line):
            tokens = part.split()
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
    r'\b(?:run_command|run|have_program|popen|system|run_process)\s*\(\s*\{?\s*"((?:[^"\\]|\\.)*)"')
ABSOLUTE_PROGRAM = re.compile(r'(?:^|[\s"\'`;&|(])((?:/usr)?/s?bin/[A-Za-z0-9][A-Za-z0-9_.+-]*)')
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
    checked = 0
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
        checked += 1
        package = owner(origin)
        if package is None:
            problems.append(f"{where}: {'imports' if kind == 'module' else 'runs'} {name} from {origin}, "
                            f"which no Debian package installed (scripts/setup.sh must install it)")
        elif package not in accepted:
            problems.append(f"{where}: {'imports' if kind == 'module' else 'runs'} {name}, from package "
                            f"{package}, which scripts/setup.sh does not install (add {package} to its list)")
    if problems:
        print("dependencies: what the repository uses that scripts/setup.sh does not install:")
        for p in problems:
            print("  " + p)
        return 1
    print(f"dependencies: {checked} modules and programs, all from packages of scripts/setup.sh")
    return 0


if __name__ == "__main__":
    sys.exit(main())
