//! The framing below every value: big-endian integers and lengths read from the front of
//! a byte slice, and the errors of reads that run short. Depends on nothing but the
//! error types, so the traits' modules, the array module and the conversions all build
//! on it.

use crate::error::{BoxError, WireError};

/// Splits `n` bytes off the front of `buf`, or says how short it is.
#[inline]
pub(crate) fn take(buf: &[u8], n: usize) -> Result<(&[u8], &[u8]), WireError> {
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
pub(crate) fn read_be_i32(buf: &mut &[u8]) -> Result<i32, BoxError> {
    if buf.len() < 4 {
        return Err(Box::new(unexpected_end(4, buf.len())));
    }
    let (head, rest) = buf.split_at(4);
    *buf = rest;
    Ok(i32::from_be_bytes([head[0], head[1], head[2], head[3]]))
}

/// The error of a length-prefixed read for a type of the fixed width `width` that has no
/// NULL, when `buf` does not start with the length `width` and that many bytes: what the
/// general path reports, in the same order of checks; `None` stands for
/// [`WasNull`](crate::WasNull).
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

#[cold]
#[inline(never)]
pub(crate) fn invalid_length(len: i32) -> WireError {
    WireError::InvalidLength(len)
}
