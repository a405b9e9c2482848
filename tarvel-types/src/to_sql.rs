//! Writing Rust values in the server's binary format.

use std::error::Error;

use bytes::BytesMut;

use crate::error::BoxError;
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
        write_element(self, elem, out, has_null)
    }
}

// The hidden element items' types and default bodies live here, beside the trait, so that
// the trait depends on no other module of the crate; the array module builds on the trait,
// not the other way round.

/// The server's limit on the dimensions of an array.
pub(crate) const MAX_DIMS: usize = 6;

/// The lengths of an array's dimensions, outermost first, as they are found.
#[doc(hidden)]
pub struct Dims {
    lens: [i32; MAX_DIMS],
    n: usize,
}

impl Dims {
    /// No dimensions yet.
    #[inline]
    pub(crate) fn new() -> Dims {
        Dims {
            lens: [0; MAX_DIMS],
            n: 0,
        }
    }

    /// Adds the length of the next dimension down.
    #[inline]
    pub fn push(&mut self, len: usize) -> Result<(), BoxError> {
        if self.n == MAX_DIMS {
            return Err("an array has at most 6 dimensions".into());
        }
        self.lens[self.n] = i32::try_from(len).map_err(|_| "array too long to transmit")?;
        self.n += 1;
        Ok(())
    }

    /// The lengths found, outermost first.
    #[inline]
    pub(crate) fn as_slice(&self) -> &[i32] {
        &self.lens[..self.n]
    }
}

/// [`ToSql::__element_to_sql`] of every type but the arrays: `value` as one
/// length-prefixed element of type `elem`.
#[inline]
pub(crate) fn write_element<T: ToSql>(
    value: &T,
    elem: &Type,
    out: &mut BytesMut,
    has_null: &mut bool,
) -> Result<(), BoxError> {
    let base = out.len();
    out.extend_from_slice(&[0; 4]);
    let is_null = value.to_sql(elem, out)?;
    // What `to_sql` left from the placeholder on; a `to_sql` that took bytes away from
    // the buffer gets an error, not a panic.
    let Some(after) = out.get_mut(base..) else {
        return Err(shrunk().into());
    };
    let len = match is_null {
        IsNull::No => {
            // One comparison for both faults: fewer than the placeholder's 4 bytes wrap
            // around to more than `i32::MAX`.
            let written = after.len().wrapping_sub(4);
            match i32::try_from(written) {
                Ok(len) => len,
                Err(_) if after.len() < 4 => return Err(shrunk().into()),
                Err(_) => return Err("value too large to transmit".into()),
            }
        }
        IsNull::Yes => -1,
    };
    let Some(slot) = after.first_chunk_mut() else {
        return Err(shrunk().into());
    };
    // The patch: a copy of a fixed-size array.
    *slot = len.to_be_bytes();
    if is_null == IsNull::Yes {
        out.truncate(base + 4);
        *has_null = true;
    }
    Ok(())
}

/// The error of a `to_sql` that took away bytes it had not written.
#[cold]
#[inline(never)]
pub(crate) fn shrunk() -> &'static str {
    "a value's to_sql removed bytes that it had not written"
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
