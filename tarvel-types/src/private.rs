//! Items that the code written by `#[derive(ToSql)]` and `#[derive(FromSql)]` calls.
//! Not meant to be used directly; they may change without notice.

use std::error::Error;

pub use bytes::BytesMut;

pub use crate::array::Dims;
use crate::error::WireError;
use crate::from_sql::{refusal, FromSql};
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;
#[cfg(doc)]
use crate::WasNull;

/// The body of every `to_sql_checked` that `to_sql_checked!` supplies.
#[inline]
pub fn checked_to_sql<T: ToSql>(
    value: &T,
    ty: &Type,
    out: &mut BytesMut,
) -> Result<IsNull, Box<dyn Error + Sync + Send>> {
    if !ty.approved_by(<T as ToSql>::accepts) {
        return Err(refusal::<T>(ty));
    }
    value.to_sql(ty, out)
}

/// Splits `n` bytes off the front of `buf`, or says how short it is.
#[inline]
fn take(buf: &[u8], n: usize) -> Result<(&[u8], &[u8]), WireError> {
    if buf.len() < n {
        return Err(unexpected_end(n, buf.len()));
    }
    Ok(buf.split_at(n))
}

/// The error of a read that ran out of bytes.
///
/// The error paths make the plain error out of line and box it inline: the compiler then
/// sees that the box is never null, so a caller's `Result` needs no check of its own.
#[cold]
#[inline(never)]
pub(crate) fn unexpected_end(needed: usize, remaining: usize) -> WireError {
    WireError::UnexpectedEnd { needed, remaining }
}

/// Reads a big-endian signed 32-bit integer from the front of `buf` and advances it.
/// On error `buf` is left as it was.
#[inline]
pub fn read_be_i32(buf: &mut &[u8]) -> Result<i32, Box<dyn Error + Sync + Send>> {
    if buf.len() < 4 {
        return Err(Box::new(unexpected_end(4, buf.len())));
    }
    let (head, rest) = buf.split_at(4);
    *buf = rest;
    Ok(i32::from_be_bytes([head[0], head[1], head[2], head[3]]))
}

/// Reads one length-prefixed value from the front of `buf`, advances past it, and
/// decodes it as `T` for the type `ty`. The length -1 stands for NULL, which is decoded
/// through `T::from_sql_nullable(ty, None)`. On error `buf` is left as it was.
#[inline]
pub fn read_value<'a, T: FromSql<'a>>(
    ty: &Type,
    buf: &mut &'a [u8],
) -> Result<T, Box<dyn Error + Sync + Send>> {
    T::__read_prefixed(ty, buf)
}

/// The error of [`read_prefixed`] for a type of the fixed width `width` that has no NULL,
/// when `buf` does not start with the length `width` and that many bytes: what the general
/// path reports, in the same order of checks; `None` stands for [`WasNull`](crate::WasNull).
///
/// Returning only an error lets the caller's fast path be the one way out with a value,
/// so that a loop of reads stays a straight loop. It takes the caller's slice by
/// reference, so that the loop need not keep the position at hand for this rare path
/// (with it by value, a loop of reads measured one instruction more per value). The
/// caller boxes the error (see [`unexpected_end`]).
#[cold]
#[inline(never)]
pub(crate) fn fixed_width_error(width: usize, buf: &&[u8]) -> Option<WireError> {
    let buf: &[u8] = buf;
    let Some((head, rest)) = buf.split_first_chunk::<4>() else {
        return Some(unexpected_end(4, buf.len()));
    };
    Some(match i32::from_be_bytes(*head) {
        -1 => return None,
        len if len < -1 => WireError::InvalidLength(len),
        len if rest.len() < len as usize => WireError::UnexpectedEnd {
            needed: len as usize,
            remaining: rest.len(),
        },
        len => WireError::InvalidSize {
            expected: width,
            actual: len as usize,
        },
    })
}

/// The general form of [`read_value`], for every type that does not read faster.
#[inline]
pub(crate) fn read_prefixed<'a, T: FromSql<'a>>(
    ty: &Type,
    buf: &mut &'a [u8],
) -> Result<T, Box<dyn Error + Sync + Send>> {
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

#[cold]
#[inline(never)]
fn invalid_length(len: i32) -> WireError {
    WireError::InvalidLength(len)
}
