// What the derives give back for a Rust source, printed for people and for golden files: the
// expansion as Rust text, the same with the spans it carries shown, or the compile error with the
// source it blames underlined as the compiler underlines it. Shared by tarvel-expand and the golden
// test, so that the files the one writes are the ones the other compares.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostic.hpp"
#include "lexer.hpp"
#include "lib.hpp"
#include "token.hpp"

namespace tarvel::golden {

// A derive's answer: the expansion, or the Diagnostic it was refused with.
struct Outcome {
  TokenStream expansion;
  std::optional<Diagnostic> error;
};

// The item as the compiler hands it to derive `which`: without the `#[derive(...)]` attribute that
// names the derive, nor the `#[derive(...)]` attributes before it (the compiler expands those
// first and drops them); the item's other attributes, later derive attributes included, stay. An
// item whose attributes name the derive nowhere is handed over whole, as if the derive were named
// before them.
TokenStream derive_input(Derive which, const TokenStream& item);

// Runs derive `which` on `input`, as derive_input hands it over, through the same entry point that
// the proc-macro calls.
Outcome run(Derive which, const TokenStream& input);

// The expansion as Rust text that lexes back to exactly its tokens (spacing included), one
// statement, match arm or item per line, indented by brace depth. An invisible group prints as its
// contents alone, as the compiler prints one.
std::string print_expansion(const TokenStream& s);

// The expansion as print_expansion lays it out, with every token that carries a span of `lexed`
// followed by `@line:column` of where that span starts in `source`; tokens without such a mark
// carry the call site. An invisible group shows as `«` and `»`; a group's span is the opener's
// (the compiler keeps one span per group).
std::string print_spans(const TokenStream& s, const Lexed& lexed, std::string_view source);

// `error: message`, the position and the blamed lines of `source` (shown as `path`) marked as the
// compiler marks them: the union of the start and end spans, carets under a range on one line,
// the `/ | |_^` frame around a range over several lines.
std::string print_error(const Diagnostic& d, const Lexed& lexed, std::string_view source, std::string_view path);

// The half-open byte range of `source` that the compiler underlines for `d`: from the lower start
// to the higher end of its start and end spans. Empty when either span is the call site or unknown.
struct ByteRange {
  size_t lo = 0;
  size_t hi = 0;
  bool known = false;
};
ByteRange blamed_range(const Diagnostic& d, const Lexed& lexed, std::string_view source);

// One expected file of a golden case: the suffix after the case name (`.tosql`, ...) and its text.
struct File {
  std::string suffix;
  std::string text;
};

// The files of the golden case whose source (one item; `«` and `»` stand for the invisible
// delimiters of pasted fragments) is `source`, in file `file_name`:
// - `.tosql` and `.fromsql`: each derive's expansion (print_expansion), or its compile error
//   (print_error);
// - `.spans`: both expansions with their spans shown (print_spans), when at least one expanded.
std::vector<File> case_files(std::string_view source, std::string_view file_name);

// A line diff of `expected` against `actual`: lines only in `expected` marked `-`, only in
// `actual` `+`, a few common lines around each change kept as context; empty when equal.
std::string diff(std::string_view expected, std::string_view actual);

}  // namespace tarvel::golden
