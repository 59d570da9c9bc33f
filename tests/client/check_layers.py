#!/usr/bin/env python3
"""The GUI's layers only look down: a source of one folder of client/ includes
no header of a folder above its own (the README's "The GUI's layers")."""

import pathlib
import re
import sys

# Lowest first; a folder may include its own headers and those of the
# folders before it.
LAYERS = [
    "client/base",
    "client/net",
    "client/model",
    "client/ui/foundation",
    "client/ui/layout",
    "client/ui/widgets",
    "client/ui/screens",
    "client/ui/panels",
    "client/ui/device",
    "client/app",
]
# Not a layer: the build-time drawing program and its table.
OUTSIDE = ["client/artwork"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"(client/[^"]+)"', re.M)


def layer_of(path):
    """The index of the deepest layer folder holding the path."""
    best = None
    for index, folder in enumerate(LAYERS):
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(LAYERS[best]):
                best = index
    return best


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[2])
    faults = []
    for source in sorted((root / "client").rglob("*")):
        if source.suffix not in (".h", ".cpp"):
            continue
        relative = source.relative_to(root).as_posix()
        if any(relative.startswith(folder + "/") for folder in OUTSIDE):
            continue
        own = layer_of(relative)
        if own is None:
            faults.append(f"{relative}: in no layer of the list")
            continue
        for included in INCLUDE.findall(source.read_text(errors="replace")):
            other = layer_of(included)
            if other is None:
                faults.append(f"{relative}: includes {included}, in no layer of the list")
            elif other > own:
                faults.append(f"{relative} ({LAYERS[own]}) includes {included} ({LAYERS[other]}), a layer above")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"client/: every include looks down ({' < '.join(LAYERS)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
