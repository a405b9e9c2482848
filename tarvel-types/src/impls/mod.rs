//! Conversions of the standard library's types, one file per family of database types:
//!
//! - `numbers`: `bool`, the integers, `"char"` (`i8`), `oid` (`u32`) and the floats;
//! - `text`: the text types (`text`, `varchar`, `bpchar`, `name`, `unknown`);
//! - `bytes`: `bytea`;
//! - `arrays`: the arrays, as `Vec`s and slices;
//! - `option`: NULL, as `Option`;
//! - `pointers`: references and smart pointers, which convert as the value they point to;
//! - `time`: dates, times, timestamps and intervals (`SystemTime`, and chrono's, time's and
//!   jiff's types with those features);
//! - `numeric`: `numeric` (rust_decimal's and bigdecimal's types with those features);
//! - `uuid`: `uuid` (feature `uuid`);
//! - `json`: `json` and `jsonb` (feature `serde_json`).
//! - `network`: `inet`, `cidr`, `macaddr` and `macaddr8`;
//! - `ranges`: the range and multirange types, over any element type;
//! - `bits`: `bit` and `varbit`;
//! - `geometry`: `point`, `line`, `lseg`, `box`, `path`, `polygon` and `circle`;
//! - `misc`: `money`, `pg_lsn`, `tid`, `xid8` and the extension type `hstore`.
//!
//! This file holds what the families share.

use crate::error::{BoxError, WireError};

mod arrays;
pub(crate) mod bits;
mod bytes;
pub(crate) mod geometry;
#[cfg(feature = "serde_json")]
pub(crate) mod json;
pub(crate) mod misc;
pub(crate) mod network;
mod numbers;
pub(crate) mod numeric;
mod option;
mod pointers;
pub(crate) mod ranges;
mod text;
pub(crate) mod time;
#[cfg(feature = "uuid")]
mod uuid;

/// The bytes of a fixed-width value; any other length is an error.
#[inline]
pub(crate) fn fixed<const N: usize>(raw: &[u8]) -> Result<[u8; N], BoxError> {
    match raw.try_into() {
        Ok(bytes) => Ok(bytes),
        Err(_) => Err(Box::new(invalid_size(N, raw.len()))),
    }
}

#[cold]
#[inline(never)]
fn invalid_size(expected: usize, actual: usize) -> WireError {
    WireError::InvalidSize { expected, actual }
}
