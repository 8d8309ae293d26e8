#!/usr/bin/env python3
"""Checks that units compiled without sanitizers in a sanitizer build see the
same code as the instrumented units around them: each unit is preprocessed
with its own command and with that command less the options that leave the
sanitizers out; the two must agree. Headers that configure inline code by
__SANITIZE_ADDRESS__ (Eigen's allocator, for one) would otherwise differ, and
the linker keeps one copy of such code for the whole program.

  check_uninstrumented.py COMPILE_COMMANDS SOURCES OPTIONS
    SOURCES  absolute paths separated by ';'
    OPTIONS  the options the build adds to those units, separated by ';'
"""
import difflib
import json
import shlex
import subprocess
import sys
import tempfile


def preprocess(args, directory, out):
    """Runs a compile command as '-E -P' into out; returns the text."""
    args = list(args)
    i = args.index("-o")
    del args[i:i + 2]
    args = [a for a in args if a != "-c"]
    args[1:1] = ["-E", "-P", "-o", out]
    subprocess.run(args, cwd=directory, check=True)
    with open(out, encoding="utf-8", errors="replace") as f:
        return f.read()


def without(args, options):
    """The command less the last occurrence of each of the options."""
    args = list(args)
    for option in options:
        for i in range(len(args) - 1, -1, -1):
            if args[i] == option:
                del args[i]
                break
    return args


def main():
    commands_path, sources, options = sys.argv[1:4]
    sources = [s for s in sources.split(";") if s]
    options = [o for o in options.split(";") if o]
    with open(commands_path) as f:
        commands = json.load(f)
    failed = []
    with tempfile.TemporaryDirectory() as tmp:
        for source in sources:
            entries = [e for e in commands if e["file"] == source]
            if not entries:
                failed.append(source)
                print(f"{source}: no compile command", file=sys.stderr)
                continue
            for entry in entries:
                args = entry.get("arguments") or shlex.split(entry["command"])
                if "-fno-sanitize=all" not in args:
                    failed.append(source)
                    print(f"{source}: compiled with sanitizers", file=sys.stderr)
                    continue
                own = preprocess(args, entry["directory"], f"{tmp}/own.i")
                instrumented = preprocess(without(args, options), entry["directory"], f"{tmp}/instrumented.i")
                if own != instrumented:
                    failed.append(source)
                    diff = difflib.unified_diff(instrumented.splitlines(), own.splitlines(),
                                                "instrumented", "uninstrumented", lineterm="", n=1)
                    print(f"{source}: preprocesses differently without sanitizers:", file=sys.stderr)
                    for line in list(diff)[:40]:
                        print("  " + line, file=sys.stderr)
    print(f"{len(sources)} units checked, {len(failed)} differ")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
