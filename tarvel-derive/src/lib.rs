//! The derive macros `ToSql` and `FromSql` of [`tarvel-types`](https://docs.rs/tarvel-types).
//!
//! Do not depend on this crate directly: `tarvel-types` re-exports both macros with its `derive`
//! feature, and the code they generate names `tarvel_types`.
//!
//! ```toml
//! [dependencies]
//! tarvel-types = { version = "0.1", features = ["derive"] }
//! ```
//!
//! ```ignore
//! use tarvel_types::{FromSql, ToSql};
//!
//! // A database enum `mood` with the labels `happy` and `very_sad`.
//! #[derive(Debug, ToSql, FromSql)]
//! #[tarvel(name = "mood", rename_all = "snake_case")]
//! enum Mood {
//!     Happy,
//!     VerySad,
//! }
//!
//! // A database composite type `inventory_item` with the attributes `name` and `count`.
//! #[derive(Debug, ToSql, FromSql)]
//! #[tarvel(name = "inventory_item")]
//! struct InventoryItem {
//!     name: String,
//!     count: i32,
//! }
//! ```
//!
//! The expansion is done by an engine written in C++ and compiled by this crate's build script,
//! which links it into this crate; the tokens cross between the compiler and the engine in
//! `tarvel-derive-bridge`, a crate of its own so that the compiler builds it while the engine's C++
//! compiles. This crate holds the two declarations only.

use proc_macro::TokenStream;

/// Implements `tarvel_types::ToSql` for an enum, a domain, a composite or a transparent wrapper,
/// as its `#[tarvel(...)]` attributes say.
///
#[doc = include_str!("reference.md")]
#[proc_macro_derive(ToSql, attributes(tarvel))]
pub fn derive_tosql(input: TokenStream) -> TokenStream {
    tarvel_derive_bridge::derive_tosql(input)
}

/// Implements `tarvel_types::FromSql` for an enum, a domain, a composite or a transparent wrapper,
/// as its `#[tarvel(...)]` attributes say.
///
#[doc = include_str!("reference.md")]
#[proc_macro_derive(FromSql, attributes(tarvel))]
pub fn derive_fromsql(input: TokenStream) -> TokenStream {
    tarvel_derive_bridge::derive_fromsql(input)
}
