//! The benchmark's yardstick: `ToSql` and `FromSql` derives written the usual way, with syn and
//! quote, emitting the same tokens as tarvel-derive for enums with fieldless variants and for
//! structs with named fields (composites), without generics. `#[tarvel(name = "...")]` on the item,
//! a variant or a field is the only setting it reads. It stands for what a user would pick instead
//! of tarvel-derive, so that scripts/bench.sh can compare build and expansion times; it is never
//! shipped. The expansion, in src/expand.rs, works on proc-macro2 streams, so that the test in
//! tests/same_tokens.rs can compare it with the shipped derive's output.

mod expand;

#[proc_macro_derive(ToSql, attributes(tarvel))]
pub fn derive_tosql(input: proc_macro::TokenStream) -> proc_macro::TokenStream {
    expand::tosql(input.into()).into()
}

#[proc_macro_derive(FromSql, attributes(tarvel))]
pub fn derive_fromsql(input: proc_macro::TokenStream) -> proc_macro::TokenStream {
    expand::fromsql(input.into()).into()
}
