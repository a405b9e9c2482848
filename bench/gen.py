#!/usr/bin/env python3
"""Writes the benchmark's user crates' sources into bench/gen/.

    python3 bench/gen.py TARVEL_EXPAND

For 300 and 2,000 items (the first 300 of the 2,000), one source per contender: derived by
tarvel-derive (`ours`), by the syn + quote yardstick (`yardstick`), by the text-replaying macro
(`replay`), and the expansion written out (`written`, no derive at all). Two of every three items
are composites of 7 or 8 fields, the others enums of 3 to 6 variants; some carry
`#[tarvel(name = "...")]`. The expansions come from TARVEL_EXPAND (the expander CLI, built by
`cmake -S tarvel-derive -B build`); gen/expansions.txt holds them for the replaying macro.
"""

import os
import subprocess
import sys
import tempfile

SIZES = (300, 2000)
FIELD_TYPES = ["i32", "i64", "String", "bool", "f64", "Option<String>", "Vec<u8>", "Option<i32>", "i16"]
FIELD_NAMES = ["id", "name", "active", "score", "note", "data", "count", "code", "rank", "level"]
VARIANTS = ["Red", "Green", "Blue", "Cyan", "Magenta", "Yellow"]


def item(i):
    """The source of item i (with its derive and helper attributes) and its name."""
    if i % 3 == 2:
        name = f"Kind{i}"
        lines = ["#[derive(ToSql, FromSql)]"]
        if i % 2 == 0:
            lines.append(f'#[tarvel(name = "kind_{i}")]')
        lines.append(f"pub enum {name} {{")
        for v in range(3 + i % 4):
            if v == 1 and i % 5 == 0:
                lines.append(f'    #[tarvel(name = "{VARIANTS[v].lower()}")]')
            lines.append(f"    {VARIANTS[v]},")
        lines.append("}")
    else:
        name = f"Row{i}"
        lines = ["#[derive(ToSql, FromSql)]"]
        if i % 2 == 0:
            lines.append(f'#[tarvel(name = "row_{i}")]')
        lines.append(f"pub struct {name} {{")
        for f in range(7 + i % 2):
            if f == 2 and i % 4 == 0:
                lines.append(f'    #[tarvel(name = "{FIELD_NAMES[f]}_flag")]')
            ty = FIELD_TYPES[(i + f) % len(FIELD_TYPES)]
            if f == 6 and i >= 3:
                # A field whose type is an earlier derived enum, as real schemas nest them.
                ty = f"Kind{(i // 3) * 3 - 1}"
            lines.append(f"    pub {FIELD_NAMES[f]}: {ty},")
        lines.append("}")
    return name, "\n".join(lines) + "\n"


def expand(tool, source, which):
    with tempfile.NamedTemporaryFile("w", suffix=".rs", delete=False) as f:
        f.write(source)
        path = f.name
    try:
        out = subprocess.run([tool, f"--{which}", path], capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(path)
    out = out.strip()
    if any(line.startswith("== ") for line in out.splitlines()):
        sys.exit(f"tarvel-expand printed a line that gen/expansions.txt would read as a header:\n{out}")
    return out


def written(source):
    """The item without its derive and helper attributes (nothing would declare `tarvel`)."""
    return "".join(line + "\n" for line in source.splitlines() if not line.lstrip().startswith("#["))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    tool = sys.argv[1]
    gen = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gen")
    os.makedirs(gen, exist_ok=True)
    items = []
    for i in range(max(SIZES)):
        name, source = item(i)
        items.append((name, source, expand(tool, source, "tosql"), expand(tool, source, "fromsql")))
    with open(os.path.join(gen, "expansions.txt"), "w") as f:
        for name, _, tosql, fromsql in items:
            f.write(f"== {name} tosql\n{tosql}\n== {name} fromsql\n{fromsql}\n")
    # The written-out code would warn about its error type spelled without `dyn` (the derives' output
    # does not); rendering those warnings is no part of what is compared.
    header = "// Written by bench/gen.py; {} items.\n#![allow(dead_code, bare_trait_objects)]\n"
    uses = {
        "ours": "use tarvel_types::{FromSql, ToSql};\n\n",
        "yardstick": "use tarvel_yardstick::{FromSql, ToSql};\n\n",
        "replay": "use tarvel_replay::{FromSql, ToSql};\n\n",
        "written": "\n",
    }
    for n in SIZES:
        for contender, use in uses.items():
            parts = [header.format(n), use]
            for name, source, tosql, fromsql in items[:n]:
                if contender == "written":
                    parts.append(written(source) + tosql + "\n" + fromsql + "\n\n")
                else:
                    parts.append(source + "\n")
            with open(os.path.join(gen, f"{contender}-{n}.rs"), "w") as f:
                f.write("".join(parts))


if __name__ == "__main__":
    main()
