#!/usr/bin/env python3
"""Includes point down: fails when a file includes a folder above its own.

Reads every `#include "..."` line of the C and C++ files in engine/, app/,
tools/ and bench/, finds the file it names the way the build does (beside
the including file first, then the include folders of its part, INCLUDE_ROOTS
below), and holds each include to the floors written once here, in FLOORS:

- A file may include its own folder (with its subfolders) and every folder on
  a floor below its own.
- Folders written on one line stand side by side: they include nothing of
  each other, but for the headers listed in SIDEWAYS.
- A part reaches outside itself only to what STANDS_ON names for it.
- Test code may include the test code of any folder, of any part; what is
  not test code never includes test code. Test code is recognised by its
  path alone (is_test_code): every file of bench/ (the benchmarks drive the
  test peers), a file under a folder named `testing` or `fuzz`, or a file
  whose name starts with `test_` or `fake_`, ends in `_test` before its
  extension, holds `_test_`, or ends in `_fixture.h`, `_fixtures.h` or
  `_harness.h`. A helper named otherwise is held to the rules of production
  code, which only ever makes the check stricter.

Every include line that breaks a rule is named with its file and line, the
include and the two floors; the exit status is then 1. Usage:
    check-includes.py [ROOT]    (ROOT: the source tree, by default the one
                                 this script belongs to)
"""

import os
import re
import sys
from pathlib import Path

# The floors of each part, from the bottom up. "." is the files at the top of
# the part itself (app/main.cpp), "*" every folder of the part.
FLOORS = {
    "engine": [
        "include",  # varnel.h: the exported numbers and functions, under all
        "base",
        "platform",
        "transport",
        "session",
        "auth dataplane vnic",
        "api",
    ],
    "app": [
        "core",  # the foundation
        "platform models components l10n",
        "ffi",
        "services",
        "view_models",
        "screens",
        "shell",  # the program's root and its route table
        ".",  # main.cpp and the tests of the whole program
    ],
    # The C programs over the exported interface, and the test VPN server.
    "tools": [". test_server"],
    # Each benchmark folder measures what lies below it.
    "bench": ["*"],
}

# What a part reaches outside itself: every floor of a part, or one folder.
# The application loads the engine at run time and knows it only through its
# exported interface.
STANDS_ON = {
    "engine": [],
    "app": ["engine/include"],
    "tools": ["engine"],
    "bench": ["engine", "tools", "app"],
}

# Headers that a folder takes from one beside it.
SIDEWAYS = {
    # The login fills the data plane's UdpAccel record.
    "engine/auth": ["engine/dataplane/udp_accel.h"],
}

# Where the build looks for an include that is not beside the including file.
INCLUDE_ROOTS = {
    "engine": ["engine", "engine/include", "tools/test_server"],
    "app": ["app", "engine/include", "engine", "tools/test_server"],
    "tools": ["engine", "engine/include", "tools/test_server"],
    "bench": ["engine", "engine/include", "tools/test_server", "app"],
}

SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp", ".inc"}
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TEST_FOLDERS = {"testing", "fuzz"}
TEST_NAME = re.compile(r"^(test|fake)_|_test(_|\.[^.]+$)|_(fixtures?|harness)\.h$")


def is_test_code(relative: Path) -> bool:
    folders = relative.parts[:-1]
    return folders[0] == "bench" or bool(TEST_FOLDERS & set(folders)) or bool(TEST_NAME.search(relative.name))


def place(relative: Path):
    """The part and folder of a file: ("app", "platform"), ("app", ".")."""
    part = relative.parts[0]
    folder = relative.parts[1] if len(relative.parts) > 2 else "."
    return part, folder


def floor_of(part: str, folder: str):
    """The floor's number within its part, or None when no floor names it."""
    for number, line in enumerate(FLOORS[part]):
        names = line.split()
        if folder in names or ("*" in names and folder != "."):
            return number
    return None


def describe(part: str, folder: str) -> str:
    number = floor_of(part, folder)
    name = part if folder == "." else f"{part}/{folder}"
    return f"{name} (floor {number + 1} of {part})" if number is not None else name


def resolve(root: Path, including: Path, text: str):
    """The included file relative to the root, ".." taken out, or None."""
    for base in [including.parent] + [Path(name) for name in INCLUDE_ROOTS[including.parts[0]]]:
        candidate = Path(os.path.normpath(base / text))
        if candidate.parts[0] != ".." and (root / candidate).is_file():
            return candidate
    return None


def judge(including: Path, target: Path):
    """Why this include breaks a rule, or None when it keeps them."""
    part, folder = place(including)
    target_part, target_folder = place(target)
    source, destination = describe(part, folder), describe(target_part, target_folder)
    if is_test_code(target):
        return None if is_test_code(including) else f"{source} is not test code and includes test code of {destination}"
    if (part, folder) == (target_part, target_folder):
        return None
    if part != target_part:
        reach = STANDS_ON[part]
        if target_part in reach or f"{target_part}/{target_folder}" in reach:
            return None
        allowed = ", ".join(reach) if reach else "nothing outside it"
        return f"{source} includes {destination}, but {part} stands on {allowed}"
    own, other = floor_of(part, folder), floor_of(target_part, target_folder)
    if other is None:
        return f"{source} includes {destination}, which is on no floor"
    if other < own:
        return None
    if other > own:
        return f"{source} includes {destination}, which stands above it"
    if target.as_posix() in SIDEWAYS.get(f"{part}/{folder}", []):
        return None
    return f"{source} includes {destination}, which stands beside it"


def main() -> int:
    root = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent).resolve()
    faults, includes, files = [], 0, 0
    for part in FLOORS:
        for path in sorted((root / part).rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES or not path.is_file():
                continue
            relative = path.relative_to(root)
            files += 1
            folder = place(relative)[1]
            if floor_of(part, folder) is None:
                faults.append(f"{relative}: {part}/{folder} is on no floor of {part}: place it in FLOORS")
                continue
            for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
                match = INCLUDE_LINE.match(line)
                if not match:
                    continue
                includes += 1
                target = resolve(root, relative, match.group(1))
                if target is None:
                    faults.append(f'{relative}:{number}: "{match.group(1)}" is no file of the tree')
                    continue
                why = judge(relative, target)
                if why:
                    faults.append(f'{relative}:{number}: "{match.group(1)}": {why}')
    for fault in faults:
        print(fault)
    if faults:
        print(f"check-includes: {len(faults)} of {includes} includes in {files} files break the floors")
        return 1
    print(f"check-includes: {includes} includes in {files} files point down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
