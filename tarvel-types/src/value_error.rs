//! The error of a value that one side cannot hold: an infinite timestamp read into a type
//! without infinity, a date beyond a crate's range, a numeric NaN, malformed bytes.

use std::error::Error;
use std::fmt;

/// A value that could not be converted faithfully, so it was refused rather than changed.
///
/// ```
/// use tarvel_types::{FromSql, Type, ValueError};
///
/// // `infinity` as a `timestamp` is i64::MAX on the wire.
/// let raw = i64::MAX.to_be_bytes();
/// let err = std::time::SystemTime::from_sql(&Type::TIMESTAMP, &raw).unwrap_err();
/// let err = err.downcast_ref::<ValueError>().unwrap();
/// assert!(matches!(err, ValueError::NotFinite { value: "infinity", .. }));
/// assert!(err.to_string().contains("MaybeInfinite"));
/// ```
#[derive(Debug, Clone, PartialEq, Eq)]
#[non_exhaustive]
pub enum ValueError {
    /// `infinity`, `-infinity` or `NaN` read into a Rust type that cannot hold it.
    NotFinite {
        /// The database type, such as `timestamptz` or `numeric`.
        db_type: &'static str,
        /// The Rust type that was asked for.
        rust_type: &'static str,
        /// The value as the server prints it: `infinity`, `-infinity`, `Infinity`, `NaN`.
        value: &'static str,
        /// The wrapper that holds such values.
        wrapper: &'static str,
    },
    /// A value beyond what the other side can hold.
    OutOfRange {
        /// The type whose range the value is outside of (a database or a Rust type).
        target: &'static str,
        /// What the value is, in words or digits.
        value: String,
    },
    /// Bytes that are no value of the database type.
    Invalid {
        /// The database type.
        db_type: &'static str,
        /// What is wrong with the bytes.
        reason: String,
    },
}

impl fmt::Display for ValueError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            ValueError::NotFinite {
                db_type,
                rust_type,
                value,
                wrapper,
            } => write!(
                f,
                "the {db_type} value {value} cannot be read into `{rust_type}`, which cannot \
                 hold it; read it through `{wrapper}`"
            ),
            ValueError::OutOfRange { target, value } => {
                write!(f, "{value} is out of the range of {target}")
            }
            ValueError::Invalid { db_type, reason } => {
                write!(f, "invalid {db_type} value: {reason}")
            }
        }
    }
}

impl Error for ValueError {}

/// Boxes [`ValueError::OutOfRange`]; out of line, as every error path.
///
/// The error makers return a thin `Box<ValueError>`, never the boxed trait object: a
/// returned box is known never to be null, so the caller's `Result` needs no check of its
/// own, and the facts a read established before its error path (a range checked) stay
/// known after it. A `Box<dyn Error>` returned out of line is two words the compiler
/// cannot see into.
#[cold]
#[inline(never)]
pub(crate) fn out_of_range(target: &'static str, value: fmt::Arguments<'_>) -> Box<ValueError> {
    Box::new(ValueError::OutOfRange {
        target,
        value: value.to_string(),
    })
}

/// Boxes [`ValueError::Invalid`].
#[cold]
#[inline(never)]
pub(crate) fn invalid(db_type: &'static str, reason: fmt::Arguments<'_>) -> Box<ValueError> {
    Box::new(ValueError::Invalid {
        db_type,
        reason: reason.to_string(),
    })
}

/// Boxes [`ValueError::NotFinite`].
#[cold]
#[inline(never)]
pub(crate) fn not_finite(
    db_type: &'static str,
    rust_type: &'static str,
    value: &'static str,
    wrapper: &'static str,
) -> Box<ValueError> {
    Box::new(ValueError::NotFinite {
        db_type,
        rust_type,
        value,
        wrapper,
    })
}
