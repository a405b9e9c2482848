// Printing an item's generics back into tokens for an impl header: the impl generics (with what
// the derive adds to them), the type generics and the where clause.
#pragma once

#include "syntax.hpp"
#include "token.hpp"

namespace tarvel {

// Prints impl generics: nothing when there is no parameter and no `leading_lifetime`; else `<`,
// `leading_lifetime` when given (its tokens as they are, followed by a comma when parameters
// follow), the lifetime parameters as declared, then type and const parameters in declaration
// order without their defaults, `>`. A type parameter is printed with its attributes, name and
// bounds, then `added_bound` when given, as its last bound (after a `+`, or after a `:` when it
// has no bound of its own). A comma is inserted after the last lifetime when the source has none
// before a further parameter.
void print_impl_generics(const TokenStream& src, const Generics& g, const TokenStream* leading_lifetime,
                         const TokenStream* added_bound, TokenStream& out);

// Prints type generics: nothing when there is no parameter; else `<`, the lifetimes, then the names
// of the type and const parameters, with the source's commas, `>`.
void print_type_generics(const TokenStream& src, const Generics& g, TokenStream& out);

// Prints the where clause as written; nothing when there is none or it holds no predicate.
void print_where_clause(const TokenStream& src, const Generics& g, TokenStream& out);

}  // namespace tarvel
