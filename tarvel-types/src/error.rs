//! The errors that conversions report.

use std::error::Error;
use std::fmt;

use crate::types::Type;

/// The boxed error of every conversion.
pub(crate) type BoxError = Box<dyn Error + Sync + Send>;

/// A Rust type was asked to convert to or from a database type that it does not accept.
///
/// ```
/// use tarvel_types::{from_sql_checked, BytesMut, ToSql, Type, WrongType};
///
/// let err = 7i32.to_sql_checked(&Type::TEXT, &mut BytesMut::new()).unwrap_err();
/// let wrong = err.downcast_ref::<WrongType>().unwrap();
/// assert_eq!((wrong.rust_type(), wrong.db_type()), ("i32", &Type::TEXT));
/// assert_eq!(
///     err.to_string(),
///     "cannot convert between the Rust type `i32` and the database type `text`"
/// );
///
/// let err = from_sql_checked::<String>(&Type::INT4, Some(&[0, 0, 0, 7])).unwrap_err();
/// assert!(err.is::<WrongType>());
/// ```
#[derive(Debug, Clone)]
pub struct WrongType {
    rust: &'static str,
    ty: Type,
}

impl WrongType {
    /// Creates the error for the Rust type `T` and the database type `ty`.
    pub fn new<T>(ty: Type) -> WrongType {
        WrongType {
            rust: std::any::type_name::<T>(),
            ty,
        }
    }

    /// The name of the Rust type.
    pub fn rust_type(&self) -> &'static str {
        self.rust
    }

    /// The database type that was refused.
    pub fn db_type(&self) -> &Type {
        &self.ty
    }
}

impl fmt::Display for WrongType {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(
            f,
            "cannot convert between the Rust type `{}` and the database type `{}`",
            self.rust,
            self.ty.name()
        )
    }
}

impl Error for WrongType {}

/// A database type that no checked conversion takes: a composite with two attributes of
/// the same name, or a type that holds one. The derived conversions look attributes up
/// by name, so such a description cannot be converted faithfully.
///
/// ```
/// use tarvel_types::{from_sql_checked, Field, InvalidType, Kind, Type};
///
/// let twice = Kind::Composite(vec![
///     Field::new("a".into(), Type::INT4),
///     Field::new("a".into(), Type::TEXT),
/// ]);
/// let ty = Type::new("twice".into(), 16500, twice, "public".into());
/// let err = from_sql_checked::<Option<String>>(&ty, None).unwrap_err();
/// assert!(err.is::<InvalidType>());
/// assert!(err.to_string().contains("more than one attribute named `a`"), "{err}");
/// ```
#[derive(Debug, Clone)]
pub struct InvalidType {
    ty: Type,
    reason: String,
}

impl InvalidType {
    pub(crate) fn new(ty: Type, reason: String) -> InvalidType {
        InvalidType { ty, reason }
    }

    /// The database type that was refused.
    pub fn db_type(&self) -> &Type {
        &self.ty
    }
}

impl fmt::Display for InvalidType {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(
            f,
            "the database type `{}` cannot be converted: {}",
            self.ty.name(),
            self.reason
        )
    }
}

impl Error for InvalidType {}

/// A NULL value was read into a Rust type that cannot hold NULL.
///
/// ```
/// use tarvel_types::{from_sql_checked, Type, WasNull};
///
/// let err = from_sql_checked::<i32>(&Type::INT4, None).unwrap_err();
/// assert!(err.is::<WasNull>());
/// // An `Option` reads NULL as `None`.
/// assert_eq!(from_sql_checked::<Option<i32>>(&Type::INT4, None).unwrap(), None);
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub struct WasNull;

impl fmt::Display for WasNull {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("a NULL value was found where a non-null value was expected")
    }
}

impl Error for WasNull {}

/// Bytes on the wire that do not have the expected shape.
///
/// ```
/// use tarvel_types::{FromSql, Type, WireError};
///
/// let err = i32::from_sql(&Type::INT4, &[0, 7]).unwrap_err();
/// assert_eq!(
///     err.downcast_ref::<WireError>(),
///     Some(&WireError::InvalidSize { expected: 4, actual: 2 })
/// );
/// assert_eq!(err.to_string(), "invalid buffer size: expected 4 bytes, got 2");
///
/// // An array header with 7 dimensions, one more than the server allows.
/// let raw = [[0, 0, 0, 7], [0; 4], 23u32.to_be_bytes()].concat();
/// let err = Vec::<i32>::from_sql(&Type::INT4_ARRAY, &raw).unwrap_err();
/// assert_eq!(err.downcast_ref::<WireError>(), Some(&WireError::ArrayDimensions(7)));
/// ```
#[derive(Debug, Clone, PartialEq, Eq)]
#[non_exhaustive]
pub enum WireError {
    /// A fixed-width value came with the wrong number of bytes.
    InvalidSize {
        /// The width of the value.
        expected: usize,
        /// The number of bytes received.
        actual: usize,
    },
    /// The buffer ended before a read was complete.
    UnexpectedEnd {
        /// The number of bytes the read needed.
        needed: usize,
        /// The number of bytes that were left.
        remaining: usize,
    },
    /// A length prefix was negative but not -1, the NULL marker.
    InvalidLength(i32),
    /// An array's dimension count was negative or above the server's limit of 6.
    ArrayDimensions(i32),
    /// An array's has-null flag was neither 0 nor 1.
    ArrayFlags(i32),
    /// An array's length in one dimension was negative.
    ArrayLength(i32),
    /// An array's lower bound plus its length in one dimension exceeds `i32::MAX`, which
    /// the server refuses.
    ArrayBounds {
        /// The dimension's length.
        length: i32,
        /// The dimension's lower bound.
        lower_bound: i32,
    },
    /// An array's dimensions hold more elements than the server allows (134217727), or
    /// their running product overflows a 32-bit integer, as the server checks it.
    ArrayTooLarge,
    /// An array's element oid was not that of the element type.
    ArrayElementOid {
        /// The oid of the array type's element type.
        expected: u32,
        /// The oid on the wire.
        actual: u32,
    },
    /// An array had more or fewer dimensions than the Rust type holds (one per `Vec`).
    ArrayRank {
        /// The array's dimension count.
        dimensions: usize,
        /// The number of dimensions the Rust type holds.
        holds: usize,
    },
    /// Bytes were left over after the last element of an array.
    TrailingBytes(usize),
}

impl fmt::Display for WireError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match *self {
            WireError::InvalidSize { expected, actual } => write!(
                f,
                "invalid buffer size: expected {expected} bytes, got {actual}"
            ),
            WireError::UnexpectedEnd { needed, remaining } => write!(
                f,
                "unexpected end of buffer: needed {needed} bytes, {remaining} left"
            ),
            WireError::InvalidLength(len) => write!(f, "invalid value length {len}"),
            WireError::ArrayDimensions(n) => {
                write!(f, "invalid array dimension count {n}: expected 0 to 6")
            }
            WireError::ArrayFlags(flags) => {
                write!(f, "invalid array flags {flags}: expected 0 or 1")
            }
            WireError::ArrayLength(len) => write!(f, "invalid array dimension length {len}"),
            WireError::ArrayBounds {
                length,
                lower_bound,
            } => write!(
                f,
                "invalid array dimension: lower bound {lower_bound} plus length {length} \
                 exceeds the largest upper bound"
            ),
            WireError::ArrayTooLarge => f.write_str(
                "the array's dimensions hold more elements than the server allows (134217727)",
            ),
            WireError::ArrayElementOid { expected, actual } => write!(
                f,
                "unexpected array element oid {actual}: the element type's oid is {expected}"
            ),
            WireError::ArrayRank { dimensions, holds } => write!(
                f,
                "cannot read a {dimensions}-dimensional array into a Rust type of {holds} \
                 dimension(s) (one per nested `Vec`)"
            ),
            WireError::TrailingBytes(n) => write!(f, "{n} bytes left after the last element"),
        }
    }
}

impl Error for WireError {}
