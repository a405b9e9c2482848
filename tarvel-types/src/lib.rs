//! Conversions between Rust values and the binary value format of a SQL database
//! server (PostgreSQL).
//!
//! [`ToSql`] writes a Rust value as the bytes of a database value; [`FromSql`] reads
//! one back. Each conversion is told the database [`Type`] at hand, and each Rust type
//! says which database types it [accepts](ToSql::accepts). The standard library's
//! booleans, integers, floats, strings, byte strings and `Option` (NULL) come with
//! implementations, and so do arrays: `Vec<T>` (and `&[T]` for writing) of any element
//! type that has them, a `Vec` of `Vec`s being a multi-dimensional array; only `Vec<u8>`
//! and `&[u8]` are byte strings (`bytea`) instead. A `Vec` holds an array's elements alone:
//! reading drops the lower bounds, and writing starts every dimension at 1; [`Array`] keeps
//! the dimensions and lower bounds. [`types_map`] lists every Rust type with the database
//! types it accepts.
//!
//! Dates, times, numerics, uuids and json convert with chrono, time, jiff, rust_decimal,
//! bigdecimal, uuid and serde_json, each behind a feature of the crate's name, off by default
//! ([`types_map`] lists them); without a feature, [`std::time::SystemTime`], [`Interval`],
//! [`TimeTz`], [`MaybeInfinite`] and [`Numeric`]. None of them gives a wrong value for one it
//! cannot hold: `infinity` read into a `NaiveDate`, a date beyond a crate's years, `NaN` read
//! into a `Decimal` or an interval of months read into a duration are refused with a
//! [`ValueError`] that names the wrapper or type that holds it. The server keeps
//! microseconds: nanoseconds below them are dropped when writing, toward the past.
//!
//! Beyond the standard library's types, the crate has small types of its own for the
//! server's other built-in values: [`Inet`], [`Cidr`] (and `std::net::IpAddr` for plain
//! addresses), [`MacAddr`] and [`MacAddr8`]; [`Range`] and [`Multirange`] over any element
//! type, user range types and domains included; [`BitString`]; the geometric [`Point`],
//! [`Line`], [`LineSegment`], [`PgBox`], [`Path`], [`Polygon`] and [`Circle`]; [`Money`],
//! [`PgLsn`] and [`Tid`]. `u32` reads and writes `oid`, its `reg*` aliases, `xid` and `cid`,
//! `u64` is `xid8`, the text types take the extension type `citext`, and a
//! `HashMap<String, Option<String>>` (or a `BTreeMap`) is the extension type `hstore`. The
//! features `ipnetwork`, `bit-vec` and `geo-types` add those crates' types.
//!
//! [`catalog`] describes user-defined types from the server's own catalog, with one query
//! that any client (or psql) can run; [`copy`] writes and reads the server's binary COPY
//! stream, which moves many rows at once.
//!
//! With the `derive` feature, `#[derive(ToSql)]` and `#[derive(FromSql)]` implement
//! both traits for enums, domains, composites and transparent wrappers. By hand, an
//! implementation looks like this:
//!
//! ```
//! use std::error::Error;
//!
//! use tarvel_types::{BytesMut, FromSql, IsNull, ToSql, Type};
//!
//! /// A tag, stored as lower-case text.
//! #[derive(Debug, PartialEq)]
//! struct Tag(String);
//!
//! impl ToSql for Tag {
//!     fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, Box<dyn Error + Sync + Send>> {
//!         self.0.to_lowercase().to_sql(ty, out)
//!     }
//!
//!     fn accepts(ty: &Type) -> bool {
//!         <String as ToSql>::accepts(ty)
//!     }
//!
//!     // Supplies `to_sql_checked`, which calls `accepts` before `to_sql`.
//!     tarvel_types::to_sql_checked!();
//! }
//!
//! impl<'a> FromSql<'a> for Tag {
//!     fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Tag, Box<dyn Error + Sync + Send>> {
//!         String::from_sql(ty, raw).map(Tag)
//!     }
//!
//!     fn accepts(ty: &Type) -> bool {
//!         <String as FromSql>::accepts(ty)
//!     }
//! }
//!
//! # fn main() -> Result<(), Box<dyn Error + Sync + Send>> {
//! let mut out = BytesMut::new();
//! assert_eq!(Tag("Rust".into()).to_sql_checked(&Type::TEXT, &mut out)?, IsNull::No);
//! assert_eq!(&out[..], b"rust");
//! assert_eq!(Tag::from_sql(&Type::TEXT, &out)?, Tag("rust".into()));
//!
//! // A type that the value does not accept is refused, naming both types.
//! let err = Tag("Rust".into()).to_sql_checked(&Type::INT4, &mut out).unwrap_err();
//! assert!(err.to_string().contains("int4"));
//!
//! // Values of different types travel together as `&dyn ToSql`.
//! let params: [(&dyn ToSql, Type); 2] = [(&Tag("a".into()), Type::TEXT), (&7i32, Type::INT4)];
//! for (value, ty) in params {
//!     value.to_sql_checked(&ty, &mut out)?;
//! }
//! # Ok(())
//! # }
//! ```

#![warn(missing_docs)]

mod array;
pub mod catalog;
pub mod copy;
mod error;
mod from_sql;
mod impls;
mod to_sql;
mod types;
pub mod types_map;
mod value_error;
mod wire;

#[doc(hidden)]
pub mod private;

pub use bytes::BytesMut;

pub use crate::array::Array;
pub use crate::error::{InvalidType, WasNull, WireError, WrongType};
pub use crate::from_sql::{from_sql_checked, FromSql, FromSqlOwned};
pub use crate::impls::bits::{BitString, ParseBitStringError};
pub use crate::impls::geometry::{Circle, Line, LineSegment, Path, PgBox, Point, Polygon};
#[cfg(feature = "serde_json")]
pub use crate::impls::json::Json;
pub use crate::impls::misc::{Money, ParsePgLsnError, PgLsn, Tid};
pub use crate::impls::network::{Cidr, Inet, MacAddr, MacAddr8, NetworkError};
pub use crate::impls::numeric::Numeric;
pub use crate::impls::ranges::{Multirange, Range};
pub use crate::impls::time::{Interval, MaybeInfinite, TimeTz};
pub use crate::to_sql::{IsNull, ToSql};
pub use crate::types::{Field, Kind, Type};
pub use crate::value_error::ValueError;

/// Derive macros for [`ToSql`] and [`FromSql`] (feature `derive`).
#[cfg(feature = "derive")]
pub use tarvel_derive::{FromSql, ToSql};

/// The derive macros' reference, whose examples run here, where `tarvel_types` is.
#[cfg(all(doctest, feature = "derive"))]
#[doc = include_str!("../../tarvel-derive/src/reference.md")]
pub struct DeriveReference;
