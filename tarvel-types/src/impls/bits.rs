//! `bit` and `varbit` as [`BitString`] (and bit-vec's `BitVec`).
//!
//! The binary form: the length in bits (an `i32`), then the bits, eight to a byte, the
//! first bit the highest of the first byte, the last byte padded with zero bits.

use std::fmt;
use std::str::FromStr;

use bytes::BytesMut;

use super::misc::{put_len, take_i32};
use crate::error::{BoxError, WireError};
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;
use crate::value_error::invalid;

#[inline]
fn is_bits(ty: &Type) -> bool {
    ty.oid() == Type::BIT.oid() || ty.oid() == Type::VARBIT.oid()
}

/// The mask of the bits of the last byte that a string of `len` bits uses.
#[inline]
fn last_byte_mask(len: usize) -> u8 {
    match len % 8 {
        0 => 0xff,
        used => 0xff << (8 - used),
    }
}

/// Reads the bit length and the bytes that hold the bits, which must be exactly as many as
/// the length needs (the caller clears the padding bits of the last one, as the server
/// does).
#[inline]
fn read_bits(raw: &[u8]) -> Result<(usize, &[u8]), BoxError> {
    if let Some((len, bytes)) = raw.split_first_chunk::<4>() {
        if let Ok(len) = usize::try_from(i32::from_be_bytes(*len)) {
            if bytes.len() == len.div_ceil(8) {
                return Ok((len, bytes));
            }
        }
    }
    Err(bad_bits(raw))
}

#[cold]
#[inline(never)]
fn bad_bits(raw: &[u8]) -> BoxError {
    let mut buf = raw;
    let len = match take_i32(&mut buf) {
        Ok(len) => len,
        Err(e) => return e,
    };
    let Ok(bits) = usize::try_from(len) else {
        return invalid("bit string", format_args!("length {len}"));
    };
    let needed = bits.div_ceil(8);
    if buf.len() < needed {
        Box::new(WireError::UnexpectedEnd {
            needed,
            remaining: buf.len(),
        })
    } else {
        Box::new(WireError::TrailingBytes(buf.len() - needed))
    }
}

/// A `bit` or `varbit` value: a string of bits, printed as the server prints it, such as
/// `10110`.
///
/// A `bit(n)` column takes exactly `n` bits and a `varbit(n)` at most `n`: the server
/// refuses other lengths.
///
/// ```
/// use tarvel_types::{BitString, BytesMut, FromSql, ToSql, Type};
///
/// let bits: BitString = "10110".parse().unwrap();
/// assert_eq!(bits.len(), 5);
/// assert_eq!(bits.get(0), Some(true));
/// assert_eq!(bits.as_bytes(), [0b1011_0000]);
/// assert_eq!(bits.to_string(), "10110");
///
/// let mut out = BytesMut::new();
/// bits.to_sql_checked(&Type::VARBIT, &mut out).unwrap();
/// assert_eq!(&out[..], [0, 0, 0, 5, 0b1011_0000]);
/// assert_eq!(BitString::from_sql(&Type::VARBIT, &out).unwrap(), bits);
///
/// let ones: BitString = [true; 9].into_iter().collect();
/// assert_eq!(ones.as_bytes(), [0xff, 0x80]);
/// ```
#[derive(Debug, Clone, PartialEq, Eq, Hash, Default)]
pub struct BitString {
    /// The bits, eight to a byte from the highest; the unused bits of the last byte are 0.
    bytes: Vec<u8>,
    len: usize,
}

impl BitString {
    /// An empty bit string.
    #[inline]
    pub fn new() -> BitString {
        BitString::default()
    }

    /// The first `len` bits of `bytes`, eight to a byte from the highest; `None` if `bytes`
    /// does not have exactly the `len.div_ceil(8)` bytes they need. Bits of the last byte
    /// past `len` are cleared.
    ///
    /// ```
    /// use tarvel_types::BitString;
    ///
    /// let bits = BitString::from_bytes(vec![0b1010_1111], 4).unwrap();
    /// assert_eq!(bits.to_string(), "1010");
    /// assert!(BitString::from_bytes(vec![0, 0], 4).is_none());
    /// ```
    pub fn from_bytes(mut bytes: Vec<u8>, len: usize) -> Option<BitString> {
        if bytes.len() != len.div_ceil(8) {
            return None;
        }
        if let Some(last) = bytes.last_mut() {
            *last &= last_byte_mask(len);
        }
        Some(BitString { bytes, len })
    }

    /// The number of bits.
    #[inline]
    pub fn len(&self) -> usize {
        self.len
    }

    /// Whether there are no bits.
    #[inline]
    pub fn is_empty(&self) -> bool {
        self.len == 0
    }

    /// The bit at `index`, or `None` past the end.
    #[inline]
    pub fn get(&self, index: usize) -> Option<bool> {
        (index < self.len).then(|| self.bytes[index / 8] & (0x80 >> (index % 8)) != 0)
    }

    /// Appends a bit.
    pub fn push(&mut self, bit: bool) {
        if self.len % 8 == 0 {
            self.bytes.push(0);
        }
        if bit {
            let last = self.bytes.len() - 1;
            self.bytes[last] |= 0x80 >> (self.len % 8);
        }
        self.len += 1;
    }

    /// The bytes that hold the bits, eight to a byte from the highest, the unused bits of
    /// the last byte 0.
    #[inline]
    pub fn as_bytes(&self) -> &[u8] {
        &self.bytes
    }

    /// The bits, in order.
    pub fn iter(&self) -> impl Iterator<Item = bool> + '_ {
        (0..self.len).map(|i| self.bytes[i / 8] & (0x80 >> (i % 8)) != 0)
    }
}

impl FromIterator<bool> for BitString {
    fn from_iter<I: IntoIterator<Item = bool>>(iter: I) -> BitString {
        let mut bits = BitString::new();
        for bit in iter {
            bits.push(bit);
        }
        bits
    }
}

impl fmt::Display for BitString {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        for bit in self.iter() {
            f.write_str(if bit { "1" } else { "0" })?;
        }
        Ok(())
    }
}

/// The error of parsing a [`BitString`] from text with a character other than `0` and `1`.
#[derive(Debug, Clone, PartialEq, Eq)]
pub struct ParseBitStringError(char);

impl fmt::Display for ParseBitStringError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{:?} is not a valid binary digit", self.0)
    }
}

impl std::error::Error for ParseBitStringError {}

impl FromStr for BitString {
    type Err = ParseBitStringError;

    fn from_str(s: &str) -> Result<BitString, ParseBitStringError> {
        s.chars()
            .map(|c| match c {
                '0' => Ok(false),
                '1' => Ok(true),
                c => Err(ParseBitStringError(c)),
            })
            .collect()
    }
}

impl ToSql for BitString {
    #[inline]
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        put_len(self.len, out)?;
        out.extend_from_slice(&self.bytes);
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_bits(ty)
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for BitString {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let (len, bytes) = read_bits(raw)?;
        let mut bytes = bytes.to_vec();
        if let Some(last) = bytes.last_mut() {
            *last &= last_byte_mask(len);
        }
        Ok(BitString { bytes, len })
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_bits(ty)
    }
}

/// `bit` and `varbit` as bit-vec's bit vectors (feature `bit-vec`).
#[cfg(feature = "bit-vec")]
impl ToSql for bit_vec::BitVec {
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        put_len(self.len(), out)?;
        // A block holds bit `i` at its bit `i % 32` from the lowest; a byte of the wire
        // holds the first of its eight bits highest.
        let n = self.len().div_ceil(8);
        out.reserve(n);
        let mut left = n;
        for block in self.blocks() {
            for byte in block.to_le_bytes().into_iter().take(left) {
                out.extend_from_slice(&[byte.reverse_bits()]);
            }
            left = left.saturating_sub(4);
        }
        // The bits past the length are left as the vector had them.
        if n > 0 {
            let last = out.len() - 1;
            out[last] &= last_byte_mask(self.len());
        }
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_bits(ty)
    }

    crate::to_sql_checked!();
}

#[cfg(feature = "bit-vec")]
impl<'a> FromSql<'a> for bit_vec::BitVec {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let (len, bytes) = read_bits(raw)?;
        let mut bits = bit_vec::BitVec::from_bytes(bytes);
        bits.truncate(len);
        Ok(bits)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_bits(ty)
    }
}
