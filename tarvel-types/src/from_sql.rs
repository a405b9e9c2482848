//! Reading Rust values from the server's binary format.

use std::error::Error;

use crate::error::{BoxError, InvalidType, WasNull, WrongType};
use crate::types::Type;
use crate::wire::{invalid_length, read_be_i32, take};

/// A Rust type that can be read from a value of some database types.
///
/// The lifetime `'a` is that of the bytes being read, so that a type such as `&'a str`
/// can borrow from them.
pub trait FromSql<'a>: Sized {
    /// Decodes a non-NULL value of type `ty` from its bytes.
    ///
    /// Call it only for a type that [`accepts`](FromSql::accepts) approved;
    /// [`from_sql_checked`] makes that check.
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, Box<dyn Error + Sync + Send>>;

    /// Produces the value for a NULL of type `ty`.
    ///
    /// By default this fails with [`WasNull`]; `Option` overrides it.
    #[inline]
    fn from_sql_null(ty: &Type) -> Result<Self, Box<dyn Error + Sync + Send>> {
        let _ = ty;
        Err(Box::new(WasNull))
    }

    /// Decodes a value that may be NULL (`None`), through
    /// [`from_sql`](FromSql::from_sql) or [`from_sql_null`](FromSql::from_sql_null).
    #[inline]
    fn from_sql_nullable(
        ty: &Type,
        raw: Option<&'a [u8]>,
    ) -> Result<Self, Box<dyn Error + Sync + Send>> {
        match raw {
            Some(raw) => Self::from_sql(ty, raw),
            None => Self::from_sql_null(ty),
        }
    }

    /// Tells whether values of type `ty` can be read into this Rust type.
    ///
    /// The answer must depend on `ty` alone: a checked conversion remembers, per
    /// user-defined type, that it was approved.
    fn accepts(ty: &Type) -> bool;

    // The items below tell how `Vec<Self>` is read, and how a value is read as an
    // element of an array. Every type but `u8` and the arrays themselves keeps the
    // defaults, so implementations (derived ones included) never name them.

    /// `Some` with the bytes copied if a `Vec` of this type is read from a byte string
    /// (`bytea`) rather than an array: for `u8` alone. Asked with no bytes to learn
    /// which of the two it is.
    #[doc(hidden)]
    #[inline]
    fn __vec_from_bytes(raw: &'a [u8]) -> Option<Vec<Self>> {
        let _ = raw;
        None
    }

    /// Whether an array whose elements are of type `elem` can be read into this type as
    /// one element. An array (a `Vec`) stands for a further dimension of the same
    /// elements.
    #[doc(hidden)]
    #[inline]
    fn __element_accepts(elem: &Type) -> bool {
        Self::accepts(elem)
    }

    /// The number of array dimensions below this element: 0 but for an array.
    #[doc(hidden)]
    #[inline]
    fn __element_rank() -> usize {
        0
    }

    /// Reads this value as one element (length-prefixed, -1 for NULL) of an array of
    /// `elem` from the front of `buf`, or, for an array, its elements with `dims` the
    /// lengths below this one.
    #[doc(hidden)]
    #[inline]
    fn __element_from_sql(
        elem: &Type,
        dims: &[i32],
        buf: &mut &'a [u8],
    ) -> Result<Self, Box<dyn Error + Sync + Send>> {
        let _ = dims;
        Self::__read_prefixed(elem, buf)
    }

    /// Reads `len` elements of one array level of `elem` (each with the dimensions
    /// `below`) from the front of `buf` and advances past them. `len` must be no more
    /// than the bytes can hold (the array's reader checks that). The fixed-width
    /// built-in types override it to check all the elements' lengths before decoding any.
    #[doc(hidden)]
    #[inline]
    fn __read_level(
        elem: &Type,
        len: usize,
        below: &[i32],
        buf: &mut &'a [u8],
    ) -> Result<Vec<Self>, Box<dyn Error + Sync + Send>> {
        read_each(elem, len, below, buf)
    }

    /// Reads one length-prefixed value (-1 for NULL) of type `ty` from the front of
    /// `buf` and advances past it; on error `buf` is left as it was. What
    /// [`read_value`](crate::private::read_value) does; the fixed-width built-in types
    /// override it with a single check of the length and the bytes together.
    #[doc(hidden)]
    #[inline]
    fn __read_prefixed(
        ty: &Type,
        buf: &mut &'a [u8],
    ) -> Result<Self, Box<dyn Error + Sync + Send>> {
        read_prefixed(ty, buf)
    }
}

/// A type that can be read without borrowing from the bytes, such as `String` or `i32`.
pub trait FromSqlOwned: for<'a> FromSql<'a> {}

impl<T> FromSqlOwned for T where T: for<'a> FromSql<'a> {}

/// Reads a value that may be NULL (`None`) after checking that `T` accepts `ty`;
/// a refused type gives a [`WrongType`] error.
///
/// ```
/// use tarvel_types::{from_sql_checked, Type};
///
/// let n: Option<i16> = from_sql_checked(&Type::INT2, Some(&[0, 7])).unwrap();
/// assert_eq!(n, Some(7));
/// assert!(from_sql_checked::<i16>(&Type::TEXT, Some(&[0, 7])).is_err());
/// ```
#[inline]
pub fn from_sql_checked<'a, T: FromSql<'a>>(
    ty: &Type,
    raw: Option<&'a [u8]>,
) -> Result<T, Box<dyn Error + Sync + Send>> {
    if !ty.approved_by(<T as FromSql<'a>>::accepts) {
        return Err(refusal::<T>(ty));
    }
    T::from_sql_nullable(ty, raw)
}

/// The error of a checked conversion that `ty` was not approved for: an
/// [`InvalidType`] if no conversion takes it, else a [`WrongType`].
#[cold]
#[inline(never)]
pub(crate) fn refusal<T>(ty: &Type) -> Box<dyn Error + Sync + Send> {
    match ty.flaw() {
        Some(reason) => Box::new(InvalidType::new(ty.clone(), reason)),
        None => Box::new(WrongType::new::<T>(ty.clone())),
    }
}

// The default bodies of the hidden element items live here, beside the trait, so that the
// trait depends on no other module of the crate but the framing; the array module builds
// on the trait, not the other way round.

/// [`FromSql::__read_level`] of every type: the elements one by one.
#[inline]
pub(crate) fn read_each<'a, T: FromSql<'a>>(
    elem: &Type,
    len: usize,
    below: &[i32],
    buf: &mut &'a [u8],
) -> Result<Vec<T>, BoxError> {
    // A local copy of the position, which can stay in a register.
    let mut rest = *buf;
    let mut items = Vec::with_capacity(len);
    for _ in 0..len {
        items.push(T::__element_from_sql(elem, below, &mut rest)?);
    }
    *buf = rest;
    Ok(items)
}

/// [`FromSql::__read_prefixed`] of every type that does not read faster: one
/// length-prefixed value (-1 for NULL) from the front of `buf`.
#[inline]
pub(crate) fn read_prefixed<'a, T: FromSql<'a>>(
    ty: &Type,
    buf: &mut &'a [u8],
) -> Result<T, BoxError> {
    let mut rest: &'a [u8] = buf;
    let len = read_be_i32(&mut rest)?;
    let raw = match len {
        -1 => None,
        len if len < -1 => return Err(Box::new(invalid_length(len))),
        len => {
            let (raw, after) = take(rest, len as usize)?;
            rest = after;
            Some(raw)
        }
    };
    let value = T::from_sql_nullable(ty, raw)?;
    *buf = rest;
    Ok(value)
}
