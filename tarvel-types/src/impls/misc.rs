//! `money`, `pg_lsn`, `xid8`, `tid` and the extension type `hstore`, and the small readers
//! that the conversions of this file and its neighbours (network, ranges, bits, geometry)
//! share.
//!
//! `xid`, `cid` and the `reg*` oid aliases are `u32`, as `oid` is (see the numbers); `name`
//! and the extension type `citext` are text.

use std::collections::{BTreeMap, HashMap};
use std::fmt;
use std::hash::BuildHasher;
use std::str::FromStr;

use bytes::BytesMut;

use super::fixed;
use crate::error::{BoxError, WireError};
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::{Kind, Type};
use crate::value_error::invalid;

// ---------------------------------------------------------------------------------------
// Readers of the front of a value's bytes. Each checks the length before it takes bytes,
// and on error leaves nothing half-read that a caller would go on with.

/// Splits `n` bytes off the front of `buf`.
#[inline]
pub(super) fn take<'a>(buf: &mut &'a [u8], n: usize) -> Result<&'a [u8], BoxError> {
    match buf.split_at_checked(n) {
        Some((head, rest)) => {
            *buf = rest;
            Ok(head)
        }
        None => Err(short(n, buf.len())),
    }
}

/// Splits `N` bytes off the front of `buf`, as an array.
#[inline]
pub(super) fn take_array<const N: usize>(buf: &mut &[u8]) -> Result<[u8; N], BoxError> {
    match buf.split_first_chunk::<N>() {
        Some((head, rest)) => {
            *buf = rest;
            Ok(*head)
        }
        None => Err(short(N, buf.len())),
    }
}

#[inline]
pub(super) fn take_u8(buf: &mut &[u8]) -> Result<u8, BoxError> {
    take_array::<1>(buf).map(|[b]| b)
}

#[inline]
pub(super) fn take_i32(buf: &mut &[u8]) -> Result<i32, BoxError> {
    take_array(buf).map(i32::from_be_bytes)
}

#[inline]
pub(super) fn take_f64(buf: &mut &[u8]) -> Result<f64, BoxError> {
    take_array(buf).map(f64::from_be_bytes)
}

/// Reads a count (an `i32` that must not be negative) of items that take at least `min`
/// bytes each, refusing a count that the rest of the bytes cannot hold, so that nothing is
/// reserved for items that are not there.
#[inline]
pub(super) fn take_count(
    buf: &mut &[u8],
    min: usize,
    db_type: &'static str,
    what: &str,
) -> Result<usize, BoxError> {
    let count = take_i32(buf)?;
    if count < 0 {
        return Err(invalid(db_type, format_args!("{what} count {count}")));
    }
    let count = count as usize;
    if count > buf.len() / min {
        return Err(short(count.saturating_mul(min), buf.len()));
    }
    Ok(count)
}

/// Reads one length-prefixed field; the length -1 (NULL) is `None`. Always inlined: it is
/// the body of loops over fields.
#[inline(always)]
pub(super) fn take_field<'a>(buf: &mut &'a [u8]) -> Result<Option<&'a [u8]>, BoxError> {
    match take_i32(buf)? {
        -1 => Ok(None),
        len if len < 0 => Err(wire(WireError::InvalidLength(len))),
        len => take(buf, len as usize).map(Some),
    }
}

/// Refuses bytes left over after a value.
#[inline]
pub(super) fn finish(buf: &[u8]) -> Result<(), BoxError> {
    if buf.is_empty() {
        Ok(())
    } else {
        Err(wire(WireError::TrailingBytes(buf.len())))
    }
}

/// Boxes a wire error; out of line, as every error path, and thin, so that the caller
/// knows it is not null.
#[cold]
#[inline(never)]
fn wire(e: WireError) -> Box<WireError> {
    Box::new(e)
}

#[cold]
#[inline(never)]
fn short(needed: usize, remaining: usize) -> Box<WireError> {
    Box::new(WireError::UnexpectedEnd { needed, remaining })
}

/// Writes a length that the format holds as an `i32`.
#[inline]
pub(super) fn put_len(len: usize, out: &mut BytesMut) -> Result<(), BoxError> {
    if len > i32::MAX as usize {
        return Err(too_large());
    }
    out.extend_from_slice(&(len as i32).to_be_bytes());
    Ok(())
}

/// Writes a length placeholder, then what `write` writes after it, then patches the
/// placeholder with its length.
#[inline]
pub(super) fn put_patched(
    out: &mut BytesMut,
    write: impl FnOnce(&mut BytesMut) -> Result<(), BoxError>,
) -> Result<(), BoxError> {
    let base = out.len();
    out.extend_from_slice(&[0; 4]);
    write(out)?;
    // What was written from the placeholder on; a `to_sql` that took bytes away from the
    // buffer gets an error, not a panic. Fewer than the placeholder's 4 bytes wrap around
    // to more than `i32::MAX`, so one comparison finds both faults.
    let Some(after) = out.get_mut(base..) else {
        return Err(shrunk());
    };
    let written = after.len().wrapping_sub(4);
    let (Ok(len), Some(slot)) = (i32::try_from(written), after.first_chunk_mut::<4>()) else {
        return Err(if after.len() < 4 {
            shrunk()
        } else {
            too_large()
        });
    };
    *slot = len.to_be_bytes();
    Ok(())
}

/// Writes `value` as a length-prefixed field of type `ty`; a NULL is refused with
/// `null_error`, for formats whose fields cannot be NULL.
#[inline]
pub(super) fn put_field<T: ToSql>(
    value: &T,
    ty: &Type,
    out: &mut BytesMut,
    null_error: &'static str,
) -> Result<(), BoxError> {
    put_patched(out, |out| match value.to_sql(ty, out)? {
        IsNull::No => Ok(()),
        IsNull::Yes => Err(null_error.into()),
    })
}

#[cold]
#[inline(never)]
fn too_large() -> BoxError {
    "value too large to transmit".into()
}

#[cold]
#[inline(never)]
fn shrunk() -> BoxError {
    "a value's to_sql removed bytes that it had not written".into()
}

/// Whether `ty` is the extension type `name` (a base type found by its name, in any
/// schema: an extension's types have no fixed oid).
#[inline]
pub(crate) fn is_extension_type(ty: &Type, name: &str) -> bool {
    matches!(ty.kind(), Kind::Simple) && ty.name() == name
}

/// Whether `ty` is a type whose values are unsigned 32-bit numbers, which `u32` converts:
/// `oid` and its aliases `regclass`, `regtype`, `regproc`, ... (the server sends the bare
/// oid), and the transaction and command ids `xid` and `cid`.
#[inline]
pub(crate) fn is_u32_type(ty: &Type) -> bool {
    [
        Type::OID,
        Type::REGPROC,
        Type::REGPROCEDURE,
        Type::REGOPER,
        Type::REGOPERATOR,
        Type::REGCLASS,
        Type::REGTYPE,
        Type::REGCONFIG,
        Type::REGDICTIONARY,
        Type::REGNAMESPACE,
        Type::REGROLE,
        Type::REGCOLLATION,
        Type::XID,
        Type::CID,
    ]
    .iter()
    .any(|t| t.oid() == ty.oid())
}

/// Fixed-width newtypes over a big-endian integer, each tied to some database types.
macro_rules! fixed_newtypes {
    ($($rust:ty, $inner:ty, |$ty:ident| $accepts:expr;)*) => {$(
        impl ToSql for $rust {
            #[inline]
            fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                out.extend_from_slice(&<$inner>::from(*self).to_be_bytes());
                Ok(IsNull::No)
            }

            #[inline]
            fn accepts($ty: &Type) -> bool {
                $accepts
            }

            crate::to_sql_checked!();
        }

        impl<'a> FromSql<'a> for $rust {
            #[inline]
            fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
                Ok(<$rust>::from(<$inner>::from_be_bytes(fixed(raw)?)))
            }

            #[inline]
            fn accepts($ty: &Type) -> bool {
                $accepts
            }
        }
    )*};
}

// ---------------------------------------------------------------------------------------
// money

/// A `money` amount, in the smallest unit of the currency: cents when the server's
/// `lc_monetary` has two fraction digits, as most locales (and `C`) do.
///
/// The server keeps the amount as this integer; how many of its digits are the fraction,
/// and how it is printed, is the server's `lc_monetary` setting, so the type shows no text
/// of its own. A plain integer type would hide that the unit depends on the server;
/// `rust_decimal` and friends would pretend to a scale the wire does not carry.
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, Money, ToSql, Type};
///
/// let mut out = BytesMut::new();
/// Money(12_345).to_sql_checked(&Type::MONEY, &mut out).unwrap(); // $123.45 with lc_monetary C
/// assert_eq!(&out[..], 12_345i64.to_be_bytes());
/// assert_eq!(Money::from_sql(&Type::MONEY, &out).unwrap(), Money(12_345));
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq, PartialOrd, Ord, Hash, Default)]
pub struct Money(pub i64);

impl From<Money> for i64 {
    #[inline]
    fn from(m: Money) -> i64 {
        m.0
    }
}

impl From<i64> for Money {
    #[inline]
    fn from(n: i64) -> Money {
        Money(n)
    }
}

// ---------------------------------------------------------------------------------------
// pg_lsn

/// A `pg_lsn`, a position in the server's write-ahead log, printed as the server prints
/// it: two hexadecimal numbers, the high and the low 32 bits, as `16/B374D848`.
///
/// ```
/// use tarvel_types::PgLsn;
///
/// let lsn: PgLsn = "16/B374D848".parse().unwrap();
/// assert_eq!(lsn, PgLsn(0x16_B374_D848));
/// assert_eq!(lsn.to_string(), "16/B374D848");
/// assert!("16".parse::<PgLsn>().is_err());
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq, PartialOrd, Ord, Hash, Default)]
pub struct PgLsn(pub u64);

impl From<PgLsn> for u64 {
    #[inline]
    fn from(lsn: PgLsn) -> u64 {
        lsn.0
    }
}

impl From<u64> for PgLsn {
    #[inline]
    fn from(n: u64) -> PgLsn {
        PgLsn(n)
    }
}

impl fmt::Display for PgLsn {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{:X}/{:X}", self.0 >> 32, self.0 as u32)
    }
}

/// The error of parsing a [`PgLsn`] from text that is not two hexadecimal numbers of at
/// most 8 digits around a `/`.
#[derive(Debug, Clone, PartialEq, Eq)]
pub struct ParsePgLsnError(());

impl fmt::Display for ParsePgLsnError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("invalid pg_lsn: expected two hexadecimal numbers as in `16/B374D848`")
    }
}

impl std::error::Error for ParsePgLsnError {}

impl FromStr for PgLsn {
    type Err = ParsePgLsnError;

    fn from_str(s: &str) -> Result<PgLsn, ParsePgLsnError> {
        let half = |h: &str| {
            if h.is_empty() || h.len() > 8 || !h.bytes().all(|b| b.is_ascii_hexdigit()) {
                return Err(ParsePgLsnError(()));
            }
            u32::from_str_radix(h, 16).map_err(|_| ParsePgLsnError(()))
        };
        let (high, low) = s.split_once('/').ok_or(ParsePgLsnError(()))?;
        Ok(PgLsn(u64::from(half(high)?) << 32 | u64::from(half(low)?)))
    }
}

// ---------------------------------------------------------------------------------------
// tid

/// A `tid`, the physical place of a row version in its table: the block number and the
/// item's offset within the block, printed by the server as `(block,offset)`.
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, Tid, ToSql, Type};
///
/// let tid = Tid { block: 7, offset: 3 };
/// let mut out = BytesMut::new();
/// tid.to_sql_checked(&Type::TID, &mut out).unwrap();
/// assert_eq!(&out[..], [0, 0, 0, 7, 0, 3]);
/// assert_eq!(Tid::from_sql(&Type::TID, &out).unwrap(), tid);
/// assert_eq!(tid.to_string(), "(7,3)");
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq, PartialOrd, Ord, Hash, Default)]
pub struct Tid {
    /// The block number.
    pub block: u32,
    /// The item's offset within the block, from 1.
    pub offset: u16,
}

impl fmt::Display for Tid {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "({},{})", self.block, self.offset)
    }
}

impl ToSql for Tid {
    #[inline]
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        let mut bytes = [0; 6];
        bytes[..4].copy_from_slice(&self.block.to_be_bytes());
        bytes[4..].copy_from_slice(&self.offset.to_be_bytes());
        out.extend_from_slice(&bytes);
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::TID.oid()
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for Tid {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let b: [u8; 6] = fixed(raw)?;
        Ok(Tid {
            block: u32::from_be_bytes([b[0], b[1], b[2], b[3]]),
            offset: u16::from_be_bytes([b[4], b[5]]),
        })
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::TID.oid()
    }
}

fixed_newtypes! {
    Money, i64, |ty| ty.oid() == Type::MONEY.oid();
    PgLsn, u64, |ty| ty.oid() == Type::PG_LSN.oid();
    // `u64` is `xid8`, a transaction id with its epoch: PostgreSQL has no unsigned integer
    // type otherwise (a 32-bit `xid` or `cid` is a `u32`).
    u64, u64, |ty| ty.oid() == Type::XID8.oid();
}

// ---------------------------------------------------------------------------------------
// hstore

/// Writes the pairs of a map as an `hstore`: their count, then each key's length and bytes
/// and each value's length (-1 for NULL) and bytes.
fn write_hstore<'m>(
    len: usize,
    pairs: impl Iterator<Item = (&'m String, &'m Option<String>)>,
    out: &mut BytesMut,
) -> Result<IsNull, BoxError> {
    put_len(len, out)?;
    for (key, value) in pairs {
        put_len(key.len(), out)?;
        out.extend_from_slice(key.as_bytes());
        match value {
            Some(value) => {
                put_len(value.len(), out)?;
                out.extend_from_slice(value.as_bytes());
            }
            None => out.extend_from_slice(&(-1i32).to_be_bytes()),
        }
    }
    Ok(IsNull::No)
}

/// Reads an `hstore`'s pairs into the map that `make` makes for their count (a count that
/// the bytes cannot hold is refused first), through `insert`.
#[inline]
fn read_hstore<M>(
    raw: &[u8],
    make: impl FnOnce(usize) -> M,
    mut insert: impl FnMut(&mut M, String, Option<String>),
) -> Result<M, BoxError> {
    let mut buf = raw;
    // A pair takes at least its key's and its value's lengths.
    let count = take_count(&mut buf, 8, "hstore", "pair")?;
    let mut map = make(count);
    for _ in 0..count {
        let Some(key) = take_field(&mut buf)? else {
            return Err(invalid("hstore", format_args!("a key cannot be NULL")));
        };
        let key = text(key)?;
        let value = match take_field(&mut buf)? {
            Some(value) => Some(text(value)?),
            None => None,
        };
        insert(&mut map, key, value);
    }
    finish(buf)?;
    Ok(map)
}

#[inline]
fn text(bytes: &[u8]) -> Result<String, BoxError> {
    match std::str::from_utf8(bytes) {
        Ok(text) => Ok(text.to_owned()),
        Err(e) => Err(Box::new(e)),
    }
}

/// `hstore` (of the extension of that name, found by name in any schema): a map of text
/// keys to text values or NULL. The server keeps one value per key.
///
/// ```
/// use std::collections::HashMap;
///
/// use tarvel_types::{BytesMut, FromSql, Kind, ToSql, Type};
///
/// // Extension types have no fixed oid; a client learns this one from the catalog.
/// let hstore = Type::new("hstore".into(), 16_500, Kind::Simple, "public".into());
/// let map = HashMap::from([("a".to_string(), Some("1".to_string())), ("b".into(), None)]);
/// let mut out = BytesMut::new();
/// map.to_sql_checked(&hstore, &mut out).unwrap();
/// let back = HashMap::<String, Option<String>>::from_sql(&hstore, &out).unwrap();
/// assert_eq!(back, map);
/// ```
impl<S: BuildHasher> ToSql for HashMap<String, Option<String>, S> {
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        write_hstore(self.len(), self.iter(), out)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_extension_type(ty, "hstore")
    }

    crate::to_sql_checked!();
}

/// See the `ToSql` implementation; of a key sent twice the last value is kept.
impl<'a, S: BuildHasher + Default> FromSql<'a> for HashMap<String, Option<String>, S> {
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        read_hstore(
            raw,
            |n| HashMap::with_capacity_and_hasher(n, S::default()),
            |map, k, v| {
                map.insert(k, v);
            },
        )
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_extension_type(ty, "hstore")
    }
}

/// `hstore`, as the `HashMap` is, its pairs in key order.
impl ToSql for BTreeMap<String, Option<String>> {
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        write_hstore(self.len(), self.iter(), out)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_extension_type(ty, "hstore")
    }

    crate::to_sql_checked!();
}

/// See the `ToSql` implementation; of a key sent twice the last value is kept.
impl<'a> FromSql<'a> for BTreeMap<String, Option<String>> {
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        read_hstore(
            raw,
            |_| BTreeMap::new(),
            |map, k, v| {
                map.insert(k, v);
            },
        )
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_extension_type(ty, "hstore")
    }
}
