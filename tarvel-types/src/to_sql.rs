//! Writing Rust values in the server's binary format.

use std::error::Error;

use bytes::BytesMut;

use crate::array::{self, Dims};
use crate::types::Type;

/// Whether a value written by [`ToSql::to_sql`] is NULL.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum IsNull {
    /// The value is NULL; whatever was written to the buffer is not sent.
    Yes,
    /// The value is not NULL; its bytes are what was written to the buffer.
    No,
}

/// A Rust type that can be written as a value of some database types.
///
/// The trait is object safe: a list of `&dyn ToSql` holds values of different types,
/// and [`to_sql_checked`](ToSql::to_sql_checked) converts each of them.
///
/// Every implementation ends with [`to_sql_checked!`](crate::to_sql_checked), which
/// supplies `to_sql_checked`.
pub trait ToSql {
    /// Appends the value's bytes, without a length prefix, to `out` and tells whether
    /// the value is NULL.
    ///
    /// Call it only for a type that [`accepts`](ToSql::accepts) approved;
    /// [`to_sql_checked`](ToSql::to_sql_checked) makes that check.
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, Box<dyn Error + Sync + Send>>
    where
        Self: Sized;

    /// Tells whether values of this Rust type can be written as `ty`.
    ///
    /// The answer must depend on `ty` alone: a checked conversion remembers, per
    /// user-defined type, that it was approved.
    fn accepts(ty: &Type) -> bool
    where
        Self: Sized;

    /// Like [`to_sql`](ToSql::to_sql), but first checks that the type accepts `ty`
    /// and otherwise fails with a [`WrongType`](crate::WrongType) error, leaving
    /// `out` untouched.
    ///
    /// Supplied by [`to_sql_checked!`](crate::to_sql_checked).
    fn to_sql_checked(
        &self,
        ty: &Type,
        out: &mut BytesMut,
    ) -> Result<IsNull, Box<dyn Error + Sync + Send>>;

    // The items below tell how `Vec<Self>` and `&[Self]` are written, and how a value
    // stands as an element of an array. Every type but `u8` and the arrays themselves
    // keeps the defaults, so implementations (derived ones included) never name them.

    /// The bytes of `items` if a slice of this type is a byte string (`bytea`) rather
    /// than an array: `Some` for `u8` alone.
    #[doc(hidden)]
    #[inline]
    fn __slice_as_bytes(items: &[Self]) -> Option<&[u8]>
    where
        Self: Sized,
    {
        let _ = items;
        None
    }

    /// Whether an array whose elements are of type `elem` can hold this value as one
    /// element. An array (a `Vec`) stands for a further dimension of the same elements.
    #[doc(hidden)]
    #[inline]
    fn __element_accepts(elem: &Type) -> bool
    where
        Self: Sized,
    {
        Self::accepts(elem)
    }

    /// Adds the lengths of the dimensions below this element, taken from its first
    /// elements; an element that is not an array adds none.
    #[doc(hidden)]
    #[inline]
    fn __element_dims(&self, dims: &mut Dims) -> Result<(), Box<dyn Error + Sync + Send>>
    where
        Self: Sized,
    {
        let _ = dims;
        Ok(())
    }

    /// Writes this value as one element (length-prefixed, -1 for NULL) of an array of
    /// `elem`, or, for an array, its elements with `dims` the lengths below this one.
    #[doc(hidden)]
    #[inline]
    fn __element_to_sql(
        &self,
        elem: &Type,
        dims: &[i32],
        out: &mut BytesMut,
        has_null: &mut bool,
    ) -> Result<(), Box<dyn Error + Sync + Send>>
    where
        Self: Sized,
    {
        let _ = dims;
        array::write_element(self, elem, out, has_null)
    }
}

/// Supplies [`ToSql::to_sql_checked`] inside an implementation of [`ToSql`].
///
/// Invoke it with no arguments as the last item of the `impl` block; it works
/// whatever the surrounding module imports.
///
/// ```
/// use tarvel_types::{BytesMut, IsNull, ToSql, Type};
///
/// struct Flag(bool);
///
/// impl ToSql for Flag {
///     fn to_sql(
///         &self,
///         ty: &Type,
///         out: &mut BytesMut,
///     ) -> Result<IsNull, Box<dyn std::error::Error + Sync + Send>> {
///         self.0.to_sql(ty, out)
///     }
///
///     fn accepts(ty: &Type) -> bool {
///         <bool as ToSql>::accepts(ty)
///     }
///
///     tarvel_types::to_sql_checked!();
/// }
///
/// let mut out = BytesMut::new();
/// assert!(Flag(true).to_sql_checked(&Type::INT4, &mut out).is_err());
/// assert_eq!(Flag(true).to_sql_checked(&Type::BOOL, &mut out).unwrap(), IsNull::No);
/// assert_eq!(&out[..], [1]);
/// ```
#[macro_export]
macro_rules! to_sql_checked {
    () => {
        #[inline]
        fn to_sql_checked(
            &self,
            ty: &$crate::Type,
            out: &mut $crate::private::BytesMut,
        ) -> ::std::result::Result<
            $crate::IsNull,
            ::std::boxed::Box<dyn ::std::error::Error + ::std::marker::Sync + ::std::marker::Send>,
        > {
            $crate::private::checked_to_sql(self, ty, out)
        }
    };
}
