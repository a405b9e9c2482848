//! The errors that conversions report.

use std::error::Error;
use std::fmt;

use crate::types::Type;

/// The boxed error of every conversion.
pub(crate) type BoxError = Box<dyn Error + Sync + Send>;

/// A Rust type was asked to convert to or from a database type that it does not accept.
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

/// A NULL value was read into a Rust type that cannot hold NULL.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub struct WasNull;

impl fmt::Display for WasNull {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("a NULL value was found where a non-null value was expected")
    }
}

impl Error for WasNull {}

/// Bytes on the wire that do not have the expected shape.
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
        }
    }
}

impl Error for WireError {}
