"""The include graph between the folders of the native core.

    python3 tools/include_graph.py            # one line per folder edge
    python3 tools/include_graph.py --check    # exit 1 on an include against the layers

Each folder of src/_tolvar/ is a layer; LAYERS lists them from the bottom
up. A file may include headers of its own folder and of the folders below
it. The only way up is through the record headers in RECORD_HEADERS: the
connection and cursor records, which the lower layers work on (see
ARCHITECTURE.md). Those headers themselves may include only base/, errors/
and each other, so that including them never drags a higher layer in.

Each output line is "from -> to  N  kind" where kind is "down", "record"
(an include of a record header from below) or "UP" (a violation).
"""

from __future__ import annotations

import argparse
import re
import sys
from collections import Counter
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent / "src" / "_tolvar"

LAYERS = (
    "base",
    "errors",
    "pq",
    "adapt",
    "typecast",
    "cursor",
    "lobject",
    "connection",
    "replication",
    "module",
)

RECORD_HEADERS = ("connection/connection.hpp", "cursor/cursor.hpp")
RECORD_HEADER_MAY_INCLUDE = ("base", "errors")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/([^"]+)"', re.M)


def scan(root: Path = ROOT):
    """Yield (file, folder, included folder, included path) for every include."""
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp") or not path.is_file():
            continue
        folder = path.relative_to(root).parts[0]
        for m in INCLUDE.finditer(path.read_text()):
            yield path.relative_to(root).as_posix(), folder, m.group(1), f"{m.group(1)}/{m.group(2)}"


def classify(folder: str, target: str, header: str, source: str) -> str:
    rank = {name: i for i, name in enumerate(LAYERS)}
    if folder not in rank or target not in rank:
        return "UP"  # an unknown folder has no place yet: say so
    if source in RECORD_HEADERS and target not in RECORD_HEADER_MAY_INCLUDE \
            and header not in RECORD_HEADERS:
        return "UP"
    if rank[target] <= rank[folder]:
        return "down"
    return "record" if header in RECORD_HEADERS else "UP"


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--check", action="store_true", help="exit 1 if an include breaks the layers")
    ap.add_argument("--root", type=Path, default=ROOT)
    args = ap.parse_args(argv)

    edges = Counter()
    bad = []
    for source, folder, target, header in scan(args.root):
        if target == folder:
            continue
        kind = classify(folder, target, header, source)
        edges[(folder, target, kind)] += 1
        if kind == "UP":
            bad.append(f"{source} includes {header}")
    for (folder, target, kind), n in sorted(edges.items()):
        print(f"{folder:>11} -> {target:<11} {n:3d}  {kind}")
    for line in bad:
        print(f"layer violation: {line}", file=sys.stderr)
    return 1 if args.check and bad else 0


if __name__ == "__main__":
    sys.exit(main())
