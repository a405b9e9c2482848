#!/usr/bin/env python3
"""Generates src/unicode_tables.cpp, the character tables that src/unicode.cpp searches.

Reads UnicodeData.txt, DerivedCoreProperties.txt and SpecialCasing.txt of one Unicode version
(Debian's unicode-data package installs them in /usr/share/unicode) and writes:

- sorted, merged code point ranges for the classes alphanumeric (Alphabetic, or general category
  Nd, Nl or No), Lowercase, Uppercase, Cased and Case_Ignorable;
- the full lowercase and uppercase mappings: the simple mappings of UnicodeData.txt overridden by
  the unconditional entries of SpecialCasing.txt, split into one-character mappings (stored as a
  signed offset) and multi-character ones (stored as a short sequence);
- the Unicode version of the data.

The file defines what src/unicode_tables.hpp declares, with the types declared there; the lookup
functions are hand-written in src/unicode.cpp.

Run from tarvel-derive/:

    python3 tools/gen_unicode_tables.py --data-dir /usr/share/unicode --output src/unicode_tables.cpp

The output depends only on the data files, so regenerating from the same files gives the same
bytes.
"""

import argparse
import os
import re
import sys

MAX_CODE_POINT = 0x10FFFF
# Longest full case mapping in SpecialCasing.txt; kMaxExpansion in unicode_tables.hpp, which the
# output checks with a static_assert.
MAX_EXPANSION = 3
COMMAND = ("python3 tools/gen_unicode_tables.py --data-dir /usr/share/unicode "
           "--output src/unicode_tables.cpp")


def fail(message):
    sys.stderr.write("gen_unicode_tables: " + message + "\n")
    sys.exit(1)


def data_lines(path):
    """Yields the fields of each data line (comment stripped, fields trimmed)."""
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                yield [field.strip() for field in line.split(";")]


def file_version(path):
    """The version in a data file's first line, e.g. `# SpecialCasing-15.0.0.txt` gives 15.0.0."""
    with open(path, encoding="utf-8") as f:
        first = f.readline()
    match = re.match(r"#\s*\w+-(\d+\.\d+\.\d+)\.txt", first)
    if not match:
        fail("no version in the first line of " + path)
    return match.group(1)


def parse_range(text):
    if ".." in text:
        first, last = text.split("..")
        return int(first, 16), int(last, 16)
    cp = int(text, 16)
    return cp, cp


def read_unicode_data(path):
    """Returns ({code point: general category}, {cp: simple lower}, {cp: simple upper})."""
    category = {}
    lower = {}
    upper = {}
    range_start = None
    for fields in data_lines(path):
        cp = int(fields[0], 16)
        name = fields[1]
        gc = fields[2]
        if name.endswith(", First>"):
            range_start = cp
            continue
        if name.endswith(", Last>"):
            if range_start is None:
                fail("range end without start at %04X" % cp)
            for c in range(range_start, cp + 1):
                category[c] = gc
            range_start = None
            continue
        category[cp] = gc
        if fields[12]:
            upper[cp] = [int(fields[12], 16)]
        if fields[13]:
            lower[cp] = [int(fields[13], 16)]
    return category, lower, upper


def read_core_properties(path, wanted):
    """Returns {property name: set of code points} for the names in `wanted`."""
    props = {name: set() for name in wanted}
    for fields in data_lines(path):
        if fields[1] in props:
            first, last = parse_range(fields[0])
            props[fields[1]].update(range(first, last + 1))
    for name, points in props.items():
        if not points:
            fail("property %s not found in %s" % (name, path))
    return props


def apply_special_casing(path, lower, upper):
    """Overrides the simple mappings by SpecialCasing's unconditional entries (in place).

    An entry with a condition list (a fifth field) is skipped: the language-specific ones do not
    apply to identifiers, and Final_Sigma is evaluated by the caller at run time.
    """
    for fields in data_lines(path):
        # Code; lower; title; upper; [conditions;] -- a trailing ';' leaves an empty last field.
        if fields and fields[-1] == "":
            fields = fields[:-1]
        if len(fields) != 4:
            continue
        cp = int(fields[0], 16)
        lower[cp] = [int(x, 16) for x in fields[1].split()]
        upper[cp] = [int(x, 16) for x in fields[3].split()]


def to_ranges(points):
    ranges = []
    for cp in sorted(points):
        if ranges and ranges[-1][1] + 1 == cp:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp])
    return ranges


def split_mapping(mapping):
    """Splits {cp: [targets]} into sorted (cp, offset) and (cp, sequence) lists; identities drop."""
    singles = []
    expansions = []
    for cp in sorted(mapping):
        targets = mapping[cp]
        if targets == [cp]:
            continue
        if len(targets) == 1:
            singles.append((cp, targets[0] - cp))
        elif 1 < len(targets) <= MAX_EXPANSION:
            expansions.append((cp, targets))
        else:
            fail("mapping of %04X has %d characters" % (cp, len(targets)))
    return singles, expansions


def require_entries(name, table):
    # A C++ array cannot be empty; every table has entries in any Unicode version so far.
    if not table:
        fail("table %s would be empty" % name)


def emit_rows(out, items, width=100):
    """Appends the items, blank-separated, in indented lines of at most `width` characters."""
    line = ""
    for item in items:
        if line and len(line) + 1 + len(item) > width:
            out.append(line)
            line = ""
        line = line + " " + item if line else "    " + item
    if line:
        out.append(line)


def emit_table(out, name, entry_type, cells, what):
    """Appends the array `<name>Data` of `cells` and the span `name` over it (declared in the header)."""
    require_entries(name, cells)
    out.append("// %s." % what)
    out.append("constexpr %s %sData[] = {" % (entry_type, name))
    emit_rows(out, cells)
    out.append("};")
    out.append("const std::span<const %s> %s(%sData);" % (entry_type, name, name))
    out.append("")


def emit_ranges(out, name, ranges, what):
    emit_table(out, name, "Range", ["{0x%X, 0x%X}," % (a, b) for a, b in ranges],
               "%s; ranges: %d" % (what, len(ranges)))


def emit_singles(out, name, singles, what):
    emit_table(out, name, "Offset", ["{0x%X, %d}," % (cp, d) for cp, d in singles],
               "%s to one other character; entries: %d" % (what, len(singles)))


def emit_expansions(out, name, expansions, what):
    cells = []
    for cp, targets in expansions:
        padded = targets + [0] * (MAX_EXPANSION - len(targets))
        cells.append("{0x%X, {%s}}," % (cp, ", ".join("0x%X" % t for t in padded)))
    emit_table(out, name, "Expansion", cells,
               "%s to several characters; entries: %d" % (what, len(expansions)))


HEAD = """\
// GENERATED FILE, do not edit. Made from the Unicode Character Database, version {version}
// (UnicodeData.txt, DerivedCoreProperties.txt, SpecialCasing.txt).
// Regenerate, from tarvel-derive/, with:
//   {command}
// The tables that unicode_tables.hpp declares; unicode.cpp searches them.
#include "unicode_tables.hpp"

#include <span>
#include <string_view>

namespace tarvel::unicode::tables {{

static_assert(kMaxExpansion == {max_expansion}, "the generator pads every expansion to {max_expansion} characters");

const std::string_view kVersion = "{version}";

"""

TAIL = """\
}  // namespace tarvel::unicode::tables
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data-dir", default="/usr/share/unicode")
    parser.add_argument("--output", default="src/unicode_tables.cpp")
    args = parser.parse_args()

    unicode_data = os.path.join(args.data_dir, "UnicodeData.txt")
    core_props = os.path.join(args.data_dir, "DerivedCoreProperties.txt")
    special = os.path.join(args.data_dir, "SpecialCasing.txt")

    version = file_version(core_props)
    if file_version(special) != version:
        fail("SpecialCasing.txt is version %s, DerivedCoreProperties.txt %s"
             % (file_version(special), version))

    category, lower, upper = read_unicode_data(unicode_data)
    props = read_core_properties(
        core_props, ["Alphabetic", "Lowercase", "Uppercase", "Cased", "Case_Ignorable"])
    apply_special_casing(special, lower, upper)

    alphanumeric = set(props["Alphabetic"])
    alphanumeric.update(cp for cp, gc in category.items() if gc in ("Nd", "Nl", "No"))

    # The ASCII fast paths of unicode.cpp assume these facts about the data.
    ascii_alnum = {cp for cp in range(0x80) if chr(cp).isascii() and chr(cp).isalnum()}
    if {cp for cp in alphanumeric if cp < 0x80} != ascii_alnum:
        fail("ASCII alphanumerics differ from 0-9, A-Z, a-z")
    if {cp for cp in props["Lowercase"] if cp < 0x80} != set(range(0x61, 0x7B)):
        fail("ASCII lowercase differs from a-z")
    if {cp for cp in props["Uppercase"] if cp < 0x80} != set(range(0x41, 0x5B)):
        fail("ASCII uppercase differs from A-Z")

    lower_singles, lower_expansions = split_mapping(lower)
    upper_singles, upper_expansions = split_mapping(upper)

    head = HEAD.format(version=version, command=COMMAND, max_expansion=MAX_EXPANSION)
    out = [head.rstrip("\n"), ""]
    emit_ranges(out, "kAlphanumeric", to_ranges(alphanumeric),
                "Alphabetic, or general category Nd, Nl, No")
    emit_ranges(out, "kLowercase", to_ranges(props["Lowercase"]), "Lowercase")
    emit_ranges(out, "kUppercase", to_ranges(props["Uppercase"]), "Uppercase")
    emit_ranges(out, "kCased", to_ranges(props["Cased"]), "Cased")
    emit_ranges(out, "kCaseIgnorable", to_ranges(props["Case_Ignorable"]), "Case_Ignorable")
    emit_singles(out, "kLowerOffsets", lower_singles, "Full lowercase mapping")
    emit_expansions(out, "kLowerExpansions", lower_expansions, "Full lowercase mapping")
    emit_singles(out, "kUpperOffsets", upper_singles, "Full uppercase mapping")
    emit_expansions(out, "kUpperExpansions", upper_expansions, "Full uppercase mapping")
    out.append(TAIL.rstrip("\n"))

    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
