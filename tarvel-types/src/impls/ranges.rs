//! Range types (`int4range`, `daterange`, a user's `CREATE TYPE ... AS RANGE`, ...) as
//! [`Range<T>`], and multirange types as [`Multirange<T>`], over any element type with
//! the traits: each bound converts as a value of the range's subtype.
//!
//! A range's binary form is one flag byte, then the lower bound and the upper bound, each
//! as a length and its bytes, left out when the range is empty or the bound unbounded. A
//! multirange's is the number of its ranges, then each range as a length and its bytes.

use std::fmt;
use std::ops::Bound;

use bytes::BytesMut;

use super::misc::{finish, put_field, put_patched, take, take_count};
use crate::error::BoxError;
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::{Kind, Type};
use crate::value_error::invalid;

/// The flag bits of a range, as the server sets them.
const EMPTY: u8 = 0x01;
const LOWER_INCLUSIVE: u8 = 0x02;
const UPPER_INCLUSIVE: u8 = 0x04;
const LOWER_UNBOUNDED: u8 = 0x08;
const UPPER_UNBOUNDED: u8 = 0x10;
/// The server defines bits for a NULL bound (0x20, 0x40) and for "contains empty" (0x80)
/// but never sends them, and drops them from what it receives; a reader refuses them.
const KNOWN: u8 = EMPTY | LOWER_INCLUSIVE | UPPER_INCLUSIVE | LOWER_UNBOUNDED | UPPER_UNBOUNDED;

/// How many domains over domains are looked through to find a range type: as many as the
/// catalog describes.
const MAX_DEPTH: usize = 100;

/// The type under any domains over `ty`.
#[inline]
fn base_of(ty: &Type) -> &Type {
    match ty.kind() {
        Kind::Domain(_) => under_domains(ty),
        _ => ty,
    }
}

/// The type under the domains over `ty`, which is a domain: out of line, so that the
/// common case stays one comparison.
#[inline(never)]
fn under_domains(ty: &Type) -> &Type {
    let mut ty = ty;
    for _ in 0..MAX_DEPTH {
        match ty.kind() {
            Kind::Domain(inner) => ty = inner,
            _ => break,
        }
    }
    ty
}

/// The subtype of a range type (or of a domain over one).
#[inline]
fn subtype_of(ty: &Type) -> Option<&Type> {
    match base_of(ty).kind() {
        Kind::Range(subtype) => Some(subtype),
        _ => None,
    }
}

/// The subtype of the ranges of a multirange type (or of a domain over one).
#[inline]
fn multirange_subtype_of(ty: &Type) -> Option<&Type> {
    match base_of(ty).kind() {
        Kind::Multirange(range) => subtype_of(range),
        _ => None,
    }
}

#[cold]
#[inline(never)]
fn not_a(what: &str, ty: &Type) -> BoxError {
    format!("the database type `{}` is not a {what} type", ty.name()).into()
}

/// A value of a range type: empty, or the values between two bounds, each inclusive,
/// exclusive or unbounded ([`Bound`]).
///
/// The server keeps ranges of discrete types (`int4range`, `int8range`, `daterange`) in one
/// canonical form, a lower bound inclusive and an upper one exclusive, and a range with no
/// values as empty: `[1,3]` is read back as `[1,4)`, `[1,1)` as empty. It refuses a range
/// whose lower bound is above its upper one.
///
/// A range of a user's range type, or of a domain over a range type, converts when its
/// element type converts the range's subtype (a derived domain for a range over a domain).
///
/// ```
/// use std::ops::Bound;
///
/// use tarvel_types::{BytesMut, FromSql, Range, ToSql, Type};
///
/// let range = Range::new(Bound::Included(1), Bound::Excluded(4));
/// assert_eq!(range.to_string(), "[1,4)");
/// let mut out = BytesMut::new();
/// range.to_sql_checked(&Type::INT4RANGE, &mut out).unwrap();
/// assert_eq!(&out[..], [0x02, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 4]);
/// assert_eq!(Range::<i32>::from_sql(&Type::INT4RANGE, &out).unwrap(), range);
///
/// assert_eq!(Range::<i64>::new(Bound::Unbounded, Bound::Included(5)).to_string(), "(,5]");
/// assert_eq!(Range::<i32>::Empty.to_string(), "empty");
/// ```
#[derive(Debug, Clone, PartialEq, Eq, Hash)]
pub enum Range<T> {
    /// The empty range, which holds no value.
    Empty,
    /// The values between two bounds.
    Nonempty {
        /// The lower bound.
        lower: Bound<T>,
        /// The upper bound.
        upper: Bound<T>,
    },
}

impl<T> Range<T> {
    /// The values between `lower` and `upper`.
    #[inline]
    pub fn new(lower: Bound<T>, upper: Bound<T>) -> Range<T> {
        Range::Nonempty { lower, upper }
    }

    /// Whether this is the empty range.
    #[inline]
    pub fn is_empty(&self) -> bool {
        matches!(self, Range::Empty)
    }

    /// The lower bound, or `None` for the empty range.
    #[inline]
    pub fn lower(&self) -> Option<Bound<&T>> {
        match self {
            Range::Empty => None,
            Range::Nonempty { lower, .. } => Some(lower.as_ref()),
        }
    }

    /// The upper bound, or `None` for the empty range.
    #[inline]
    pub fn upper(&self) -> Option<Bound<&T>> {
        match self {
            Range::Empty => None,
            Range::Nonempty { upper, .. } => Some(upper.as_ref()),
        }
    }
}

/// Rust's range expressions as ranges: `1..4` is `[1,4)`, `1..=4` is `[1,4]`, `..4` is
/// `(,4)`, `1..` is `[1,)` and `..` is `(,)`.
///
/// ```
/// use std::ops::Bound;
///
/// use tarvel_types::Range;
///
/// assert_eq!(Range::from(1..4), Range::new(Bound::Included(1), Bound::Excluded(4)));
/// assert_eq!(Range::from(1..=4).to_string(), "[1,4]");
/// assert_eq!(Range::from(..4).to_string(), "(,4)");
/// assert_eq!(Range::<i64>::from(..).to_string(), "(,)");
/// ```
impl<T> From<std::ops::Range<T>> for Range<T> {
    #[inline]
    fn from(r: std::ops::Range<T>) -> Range<T> {
        Range::new(Bound::Included(r.start), Bound::Excluded(r.end))
    }
}

impl<T> From<std::ops::RangeInclusive<T>> for Range<T> {
    #[inline]
    fn from(r: std::ops::RangeInclusive<T>) -> Range<T> {
        let (start, end) = r.into_inner();
        Range::new(Bound::Included(start), Bound::Included(end))
    }
}

impl<T> From<std::ops::RangeFrom<T>> for Range<T> {
    #[inline]
    fn from(r: std::ops::RangeFrom<T>) -> Range<T> {
        Range::new(Bound::Included(r.start), Bound::Unbounded)
    }
}

impl<T> From<std::ops::RangeTo<T>> for Range<T> {
    #[inline]
    fn from(r: std::ops::RangeTo<T>) -> Range<T> {
        Range::new(Bound::Unbounded, Bound::Excluded(r.end))
    }
}

impl<T> From<std::ops::RangeToInclusive<T>> for Range<T> {
    #[inline]
    fn from(r: std::ops::RangeToInclusive<T>) -> Range<T> {
        Range::new(Bound::Unbounded, Bound::Included(r.end))
    }
}

impl<T> From<std::ops::RangeFull> for Range<T> {
    #[inline]
    fn from(_: std::ops::RangeFull) -> Range<T> {
        Range::new(Bound::Unbounded, Bound::Unbounded)
    }
}

/// The server's text form, such as `[1,4)`, `(,5]` or `empty`; the bounds are written with
/// their own `Display`, not quoted.
impl<T: fmt::Display> fmt::Display for Range<T> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let (lower, upper) = match self {
            Range::Empty => return f.write_str("empty"),
            Range::Nonempty { lower, upper } => (lower, upper),
        };
        match lower {
            Bound::Included(v) => write!(f, "[{v}")?,
            Bound::Excluded(v) => write!(f, "({v}")?,
            Bound::Unbounded => f.write_str("(")?,
        }
        f.write_str(",")?;
        match upper {
            Bound::Included(v) => write!(f, "{v}]"),
            Bound::Excluded(v) => write!(f, "{v})"),
            Bound::Unbounded => f.write_str(")"),
        }
    }
}

impl<T: ToSql> Range<T> {
    /// Writes the range with bounds of type `subtype`.
    #[inline(always)]
    fn write(&self, subtype: &Type, out: &mut BytesMut) -> Result<(), BoxError> {
        let (lower, upper) = match self {
            Range::Empty => {
                out.extend_from_slice(&[EMPTY]);
                return Ok(());
            }
            Range::Nonempty { lower, upper } => (lower, upper),
        };
        let flags = match lower {
            Bound::Included(_) => LOWER_INCLUSIVE,
            Bound::Excluded(_) => 0,
            Bound::Unbounded => LOWER_UNBOUNDED,
        } | match upper {
            Bound::Included(_) => UPPER_INCLUSIVE,
            Bound::Excluded(_) => 0,
            Bound::Unbounded => UPPER_UNBOUNDED,
        };
        out.extend_from_slice(&[flags]);
        // A bound is written as an array element is: its length, then its bytes; types of
        // a known width write the length first, with nothing to patch. Only an array as a
        // bound needs the plain path, since as an element it would be a further dimension.
        let plain = !matches!(base_of(subtype).kind(), Kind::Array(_));
        for bound in [lower, upper] {
            if let Bound::Included(v) | Bound::Excluded(v) = bound {
                if plain {
                    let mut null = false;
                    v.__element_to_sql(subtype, &[], out, &mut null)?;
                    if null {
                        return Err(NULL_BOUND.into());
                    }
                } else {
                    write_array_bound(v, subtype, out)?;
                }
            }
        }
        Ok(())
    }
}

/// Writes a bound that is an array, kept out of line: rare, and larger than the rest.
#[inline(never)]
fn write_array_bound<T: ToSql>(v: &T, subtype: &Type, out: &mut BytesMut) -> Result<(), BoxError> {
    put_field(v, subtype, out, NULL_BOUND)
}

const NULL_BOUND: &str = "a range bound cannot be NULL: use `Bound::Unbounded`";

#[cold]
#[inline(never)]
fn null_bound_read() -> BoxError {
    invalid("range", format_args!("a bound cannot be NULL"))
}

impl<'a, T: FromSql<'a>> Range<T> {
    /// Reads a range with bounds of type `subtype`. Always inlined, as the writing is.
    #[inline(always)]
    fn read(subtype: &Type, raw: &'a [u8]) -> Result<Range<T>, BoxError> {
        let Some((&flags, mut buf)) = raw.split_first() else {
            return Err(no_flags());
        };
        if flags & !KNOWN != 0 {
            return Err(bad_flags(flags));
        }
        if flags & EMPTY != 0 {
            finish(buf)?;
            return Ok(Range::Empty);
        }
        let lower = read_bound(subtype, &mut buf, flags, LOWER_UNBOUNDED, LOWER_INCLUSIVE)?;
        let upper = read_bound(subtype, &mut buf, flags, UPPER_UNBOUNDED, UPPER_INCLUSIVE)?;
        finish(buf)?;
        Ok(Range::Nonempty { lower, upper })
    }
}

/// Reads one bound, as an array element is read: its length and its bytes, which types
/// of a known width check in one step.
#[inline(always)]
fn read_bound<'a, T: FromSql<'a>>(
    subtype: &Type,
    buf: &mut &'a [u8],
    flags: u8,
    unbounded: u8,
    inclusive: u8,
) -> Result<Bound<T>, BoxError> {
    if flags & unbounded != 0 {
        return Ok(Bound::Unbounded);
    }
    if buf.starts_with(&[0xff; 4]) {
        return Err(null_bound_read());
    }
    let value = T::__read_prefixed(subtype, buf)?;
    Ok(if flags & inclusive != 0 {
        Bound::Included(value)
    } else {
        Bound::Excluded(value)
    })
}

#[cold]
#[inline(never)]
fn no_flags() -> BoxError {
    Box::new(crate::error::WireError::UnexpectedEnd {
        needed: 1,
        remaining: 0,
    })
}

#[cold]
#[inline(never)]
fn bad_flags(flags: u8) -> BoxError {
    invalid("range", format_args!("flags {flags:#04x}"))
}

impl<T: ToSql> ToSql for Range<T> {
    // Always: a loop of writes then runs without a call per range (measured: a call and
    // its saved registers were a third of the work of an `int4range`).
    #[inline(always)]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        let subtype = subtype_of(ty).ok_or_else(|| not_a("range", ty))?;
        self.write(subtype, out)?;
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        subtype_of(ty).is_some_and(T::accepts)
    }

    crate::to_sql_checked!();
}

impl<'a, T: FromSql<'a>> FromSql<'a> for Range<T> {
    #[inline(always)]
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let subtype = subtype_of(ty).ok_or_else(|| not_a("range", ty))?;
        Range::read(subtype, raw)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        subtype_of(ty).is_some_and(T::accepts)
    }
}

/// A value of a multirange type (`int4multirange`, ..., and the one the server makes for
/// each user's range type): a list of ranges.
///
/// The server keeps a multirange's ranges sorted, apart and non-empty: written
/// `{[5,7), [1,3), empty, [2,4)}`, an `int4multirange` is read back as `{[1,4), [5,7)}`.
///
/// ```
/// use std::ops::Bound;
///
/// use tarvel_types::{BytesMut, FromSql, Multirange, Range, ToSql, Type};
///
/// let ranges = Multirange(vec![
///     Range::new(Bound::Included(1), Bound::Excluded(3)),
///     Range::new(Bound::Included(7), Bound::Unbounded),
/// ]);
/// assert_eq!(ranges.to_string(), "{[1,3),[7,)}");
/// let mut out = BytesMut::new();
/// ranges.to_sql_checked(&Type::INT4MULTIRANGE, &mut out).unwrap();
/// assert_eq!(Multirange::<i32>::from_sql(&Type::INT4MULTIRANGE, &out).unwrap(), ranges);
/// ```
#[derive(Debug, Clone, PartialEq, Eq, Hash, Default)]
pub struct Multirange<T>(pub Vec<Range<T>>);

impl<T> From<Vec<Range<T>>> for Multirange<T> {
    #[inline]
    fn from(ranges: Vec<Range<T>>) -> Multirange<T> {
        Multirange(ranges)
    }
}

/// The server's text form, such as `{[1,3),[7,)}` or `{}`.
impl<T: fmt::Display> fmt::Display for Multirange<T> {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str("{")?;
        for (i, range) in self.0.iter().enumerate() {
            if i > 0 {
                f.write_str(",")?;
            }
            write!(f, "{range}")?;
        }
        f.write_str("}")
    }
}

impl<T: ToSql> ToSql for Multirange<T> {
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        let subtype = multirange_subtype_of(ty).ok_or_else(|| not_a("multirange", ty))?;
        super::misc::put_len(self.0.len(), out)?;
        for range in &self.0 {
            put_patched(out, |out| range.write(subtype, out))?;
        }
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        multirange_subtype_of(ty).is_some_and(T::accepts)
    }

    crate::to_sql_checked!();
}

impl<'a, T: FromSql<'a>> FromSql<'a> for Multirange<T> {
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let subtype = multirange_subtype_of(ty).ok_or_else(|| not_a("multirange", ty))?;
        let mut buf = raw;
        // Each range takes at least its length and its flag byte.
        let count = take_count(&mut buf, 5, "multirange", "range")?;
        let mut ranges = Vec::with_capacity(count);
        for _ in 0..count {
            let len = super::misc::take_i32(&mut buf)?;
            let Ok(len) = usize::try_from(len) else {
                return Err(invalid(
                    "multirange",
                    format_args!("a range cannot be NULL"),
                ));
            };
            ranges.push(Range::read(subtype, take(&mut buf, len)?)?);
        }
        finish(buf)?;
        Ok(Multirange(ranges))
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        multirange_subtype_of(ty).is_some_and(T::accepts)
    }
}
