//! The golden expansions of `tarvel-derive/tests/golden`, written out in a user crate of edition
//! 2018 (see `build.rs`): each case's item beside the ToSql and FromSql implementations that the
//! golden files say the derives emit for it. The crate only has to build, with warnings denied:
//! then the printed expansions are valid Rust that type-checks against `tarvel_types`, and names
//! every item of the runtime library and the standard library by a path that local items cannot
//! take over (see `shadows`).
#![deny(warnings)]
// The cases' items and fields are never used: the crate exists to type-check them.
#![allow(dead_code)]
// The ToSql signature names its error type without `dyn`, as the derive emits it; the compiler
// lints that in written-out code, not inside a derive's expansion.
#![allow(bare_trait_objects)]
// Lints on the emitted code, which does not run them on a derive's expansion either (written out,
// the code is not macro output any more): `i32::max_value()`, `fields.len() != 0usize`, the
// one-arm matches and the empty loop of items without fields, matches of `=> true` arms.
#![allow(
    clippy::legacy_numeric_constants,
    clippy::len_zero,
    clippy::match_like_matches_macro,
    clippy::match_single_binding,
    clippy::never_loop
)]

use std::marker::PhantomData;

use tarvel_types::{BytesMut, FromSql, IsNull, ToSql, Type};

type BoxError = Box<dyn std::error::Error + Sync + Send>;

/// A field type with a lifetime that converts under every lifetime, for generic cases.
pub struct Borrowed<'b>(PhantomData<&'b ()>);

impl ToSql for Borrowed<'_> {
    fn to_sql(&self, _: &Type, _: &mut BytesMut) -> Result<IsNull, BoxError> {
        Ok(IsNull::Yes)
    }

    fn accepts(_: &Type) -> bool {
        true
    }

    tarvel_types::to_sql_checked!();
}

impl<'a> FromSql<'a> for Borrowed<'_> {
    fn from_sql(_: &Type, _: &'a [u8]) -> Result<Self, BoxError> {
        Ok(Borrowed(PhantomData))
    }

    fn accepts(_: &Type) -> bool {
        true
    }
}

/// A field type with a const parameter, for generic cases.
pub struct Fixed<const N: usize>(pub [u8; N]);

impl<const N: usize> ToSql for Fixed<N> {
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(&self.0);
        Ok(IsNull::No)
    }

    fn accepts(_: &Type) -> bool {
        true
    }

    tarvel_types::to_sql_checked!();
}

impl<'a, const N: usize> FromSql<'a> for Fixed<N> {
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let mut bytes = [0; N];
        if raw.len() != N {
            return Err("wrong length".into());
        }
        bytes.copy_from_slice(raw);
        Ok(Fixed(bytes))
    }

    fn accepts(_: &Type) -> bool {
        true
    }
}

/// Items named like the runtime library's and the standard library's: every case module imports
/// them, so an emitted path that does not name its item in full would pick one up and fail.
mod shadows {
    pub struct Type;
    pub struct IsNull;
    pub struct BytesMut;
    pub struct Kind;
    pub struct Field;
    pub type Result = ();
    pub struct Box;
    pub struct Error;
    pub struct Sync;
    pub struct Send;
}

include!(concat!(env!("OUT_DIR"), "/cases.rs"));
