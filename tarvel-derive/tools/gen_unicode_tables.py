#!/usr/bin/env python3
"""Generates src/unicode_tables.cpp, the character tables behind src/unicode.hpp.

Reads UnicodeData.txt, DerivedCoreProperties.txt and SpecialCasing.txt of one Unicode version
(Debian's unicode-data package installs them in /usr/share/unicode) and writes:

- sorted, merged code point ranges for the classes alphanumeric (Alphabetic, or general category
  Nd, Nl or No), Lowercase, Uppercase, Cased and Case_Ignorable;
- the full lowercase and uppercase mappings: the simple mappings of UnicodeData.txt overridden by
  the unconditional entries of SpecialCasing.txt, split into one-character mappings (stored as a
  signed offset) and multi-character ones (stored as a short sequence);
- the lookup functions declared in unicode.hpp, which binary-search those tables.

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
# Longest full case mapping in SpecialCasing.txt; the C++ struct holds this many characters.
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


def emit_ranges(out, name, ranges, what):
    require_entries(name, ranges)
    out.append("// %s; ranges: %d." % (what, len(ranges)))
    out.append("constexpr Range %s[] = {" % name)
    emit_rows(out, ["{0x%X, 0x%X}," % (a, b) for a, b in ranges])
    out.append("};")
    out.append("")


def emit_singles(out, name, singles, what):
    require_entries(name, singles)
    out.append("// %s to one other character; entries: %d." % (what, len(singles)))
    out.append("constexpr Offset %s[] = {" % name)
    emit_rows(out, ["{0x%X, %d}," % (cp, d) for cp, d in singles])
    out.append("};")
    out.append("")


def emit_expansions(out, name, expansions, what):
    require_entries(name, expansions)
    out.append("// %s to several characters; entries: %d." % (what, len(expansions)))
    out.append("constexpr Expansion %s[] = {" % name)
    cells = []
    for cp, targets in expansions:
        padded = targets + [0] * (MAX_EXPANSION - len(targets))
        cells.append("{0x%X, {%s}}," % (cp, ", ".join("0x%X" % t for t in padded)))
    emit_rows(out, cells)
    out.append("};")
    out.append("")


HEAD = """\
// GENERATED FILE, do not edit. Made from the Unicode Character Database, version {version}
// (UnicodeData.txt, DerivedCoreProperties.txt, SpecialCasing.txt).
// Regenerate, from tarvel-derive/, with:
//   {command}
// The lookup code below is part of the generator's template: change it there.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "unicode.hpp"

namespace tarvel::unicode {{
namespace {{

// Inclusive range of code points.
struct Range {{
  char32_t first;
  char32_t last;
}};

// One-character mapping: `code` maps to `code + offset`.
struct Offset {{
  char32_t code;
  int32_t offset;
}};

// Multi-character mapping: `code` maps to the non-zero characters of `to`, in order.
struct Expansion {{
  char32_t code;
  char32_t to[{max_expansion}];
}};

"""

TAIL = """\
template <std::size_t N>
bool in_ranges(const Range (&table)[N], char32_t c) {
  const Range* end = table + N;
  // The first range whose last code point is not below c; c is in it if it starts at or before c.
  const Range* r =
      std::lower_bound(table, end, c, [](const Range& x, char32_t v) { return x.last < v; });
  return r != end && r->first <= c;
}

template <class Entry, std::size_t N>
const Entry* find_code(const Entry (&table)[N], char32_t c) {
  const Entry* end = table + N;
  const Entry* e =
      std::lower_bound(table, end, c, [](const Entry& x, char32_t v) { return x.code < v; });
  return e != end && e->code == c ? e : nullptr;
}

template <std::size_t N, std::size_t M>
void append_mapped(const Expansion (&expansions)[N], const Offset (&offsets)[M], char32_t c,
                   std::u32string& out) {
  if (const Expansion* e = find_code(expansions, c)) {
    for (char32_t t : e->to) {
      if (t != 0) {
        out.push_back(t);
      }
    }
  } else if (const Offset* o = find_code(offsets, c)) {
    out.push_back(static_cast<char32_t>(static_cast<int32_t>(c) + o->offset));
  } else {
    out.push_back(c);
  }
}

bool is_ascii_alphanumeric(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

}  // namespace

std::string_view version() { return "{version}"; }

bool is_alphanumeric(char32_t c) {
  return c < 0x80 ? is_ascii_alphanumeric(c) : in_ranges(kAlphanumeric, c);
}

bool is_lowercase(char32_t c) {
  return c < 0x80 ? (c >= U'a' && c <= U'z') : in_ranges(kLowercase, c);
}

bool is_uppercase(char32_t c) {
  return c < 0x80 ? (c >= U'A' && c <= U'Z') : in_ranges(kUppercase, c);
}

bool is_cased(char32_t c) { return in_ranges(kCased, c); }

bool is_case_ignorable(char32_t c) { return in_ranges(kCaseIgnorable, c); }

void append_lower(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= U'A' && c <= U'Z' ? c + 0x20 : c);
  } else {
    append_mapped(kLowerExpansions, kLowerOffsets, c, out);
  }
}

void append_upper(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= U'a' && c <= U'z' ? c - 0x20 : c);
  } else {
    append_mapped(kUpperExpansions, kUpperOffsets, c, out);
  }
}

}  // namespace tarvel::unicode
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

    # The hand-written ASCII fast paths in the template assume these facts about the data.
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
    out.append(TAIL.replace("{version}", version).rstrip("\n"))

    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
