//! `numeric`: `rust_decimal::Decimal` (feature `rust_decimal`), `bigdecimal::BigDecimal`
//! (feature `bigdecimal`), and [`Numeric`] for the values that neither holds.
//!
//! On the wire a `numeric` is a header of four 16-bit fields, the number of digits, the
//! weight of the first digit (a power of 10000), the sign (0x0000 positive, 0x4000 negative,
//! 0xC000 NaN, 0xD000 `Infinity`, 0xF000 `-Infinity`) and the display scale (the number of
//! decimal digits after the point, at most 0x3FFF), followed by the digits, each a 16-bit
//! number below 10000, most significant first, without leading or trailing zero digits.
//!
//! Both crates' values are read exactly or refused with a [`ValueError`]: NaN and the
//! infinities, more digits than `Decimal` holds (96 bits, a scale of 28; trailing zeros
//! after the point are dropped to fit, as they do not change the value), or digits beyond
//! the display scale that are not zeros. `Decimal` has a negative zero and the server does
//! not: it is written as zero.

#![cfg_attr(
    not(all(feature = "rust_decimal", feature = "bigdecimal")),
    allow(dead_code, unused_imports)
)]

use bytes::BytesMut;

use crate::error::{BoxError, WireError};
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;
use crate::value_error::{invalid, not_finite, out_of_range, ValueError};

const POSITIVE: u16 = 0x0000;
const NEGATIVE: u16 = 0x4000;
const NAN: u16 = 0xC000;
const POS_INFINITY: u16 = 0xD000;
const NEG_INFINITY: u16 = 0xF000;
/// The largest display scale.
const MAX_SCALE: u16 = 0x3FFF;
/// The largest number of decimal digits before the point.
const MAX_INTEGER_DIGITS: i64 = 131_072;

const NUMERIC_WRAPPER: &str = "tarvel_types::Numeric";

#[inline]
fn is_numeric(ty: &Type) -> bool {
    ty.oid() == Type::NUMERIC.oid()
}

/// A `numeric`'s header, checked, and its digit bytes.
pub(crate) struct Parts<'a> {
    weight: i16,
    sign: u16,
    scale: u16,
    /// Two bytes per digit; each is checked as it is read.
    digits: &'a [u8],
}

impl<'a> Parts<'a> {
    #[inline]
    pub(crate) fn parse(raw: &'a [u8]) -> Result<Parts<'a>, BoxError> {
        let Some((head, digits)) = raw.split_first_chunk::<8>() else {
            return Err(Box::new(WireError::UnexpectedEnd {
                needed: 8,
                remaining: raw.len(),
            }));
        };
        let ndigits = i16::from_be_bytes([head[0], head[1]]);
        let parts = Parts {
            weight: i16::from_be_bytes([head[2], head[3]]),
            sign: u16::from_be_bytes([head[4], head[5]]),
            scale: u16::from_be_bytes([head[6], head[7]]),
            digits,
        };
        if ndigits < 0 || digits.len() != 2 * ndigits as usize {
            return Err(invalid(
                "numeric",
                format_args!("{ndigits} digits in {} bytes", digits.len()),
            ));
        }
        if !matches!(
            parts.sign,
            POSITIVE | NEGATIVE | NAN | POS_INFINITY | NEG_INFINITY
        ) {
            return Err(invalid(
                "numeric",
                format_args!("the sign {:#06x}", parts.sign),
            ));
        }
        if parts.scale > MAX_SCALE {
            return Err(invalid(
                "numeric",
                format_args!("the display scale {:#06x}", parts.scale),
            ));
        }
        Ok(parts)
    }

    /// The digits, each checked to be below 10000.
    #[inline]
    fn digits(&self) -> impl Iterator<Item = Result<u16, BoxError>> + 'a {
        self.digits.chunks_exact(2).map(|d| {
            let d = u16::from_be_bytes([d[0], d[1]]);
            if d < 10_000 {
                Ok(d)
            } else {
                Err(invalid("numeric", format_args!("the digit {d}, not below 10000")) as BoxError)
            }
        })
    }

    #[inline]
    fn ndigits(&self) -> i64 {
        (self.digits.len() / 2) as i64
    }

    /// The power of ten of the last digit's last decimal digit, negated: the number of
    /// decimal digits after the point that the digits give.
    #[inline]
    fn digits_scale(&self) -> i64 {
        4 * (self.ndigits() - 1 - i64::from(self.weight))
    }

    /// Refuses NaN and the infinities for `rust`.
    #[inline]
    fn finite(&self, rust: &'static str) -> Result<bool, BoxError> {
        match self.sign {
            POSITIVE => Ok(false),
            NEGATIVE => Ok(true),
            NAN => Err(not_finite("numeric", rust, "NaN", NUMERIC_WRAPPER)),
            POS_INFINITY => Err(not_finite("numeric", rust, "Infinity", NUMERIC_WRAPPER)),
            _ => Err(not_finite("numeric", rust, "-Infinity", NUMERIC_WRAPPER)),
        }
    }
}

/// Writes a header and the digits `groups` (most significant first).
#[inline]
fn write_numeric(out: &mut BytesMut, weight: i16, negative: bool, scale: u16, groups: &[u16]) {
    let sign = if negative && !groups.is_empty() {
        NEGATIVE
    } else {
        POSITIVE
    };
    let weight = if groups.is_empty() { 0 } else { weight };
    let mut head = [0; 8];
    head[..2].copy_from_slice(&(groups.len() as u16).to_be_bytes());
    head[2..4].copy_from_slice(&weight.to_be_bytes());
    head[4..6].copy_from_slice(&sign.to_be_bytes());
    head[6..].copy_from_slice(&scale.to_be_bytes());
    out.reserve(8 + 2 * groups.len());
    out.extend_from_slice(&head);
    for g in groups {
        out.extend_from_slice(&g.to_be_bytes());
    }
}

/// A `numeric` that may be NaN or infinite; any other value converts as `T`
/// (`rust_decimal::Decimal` or `bigdecimal::BigDecimal`, which hold neither).
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, Numeric, ToSql, Type};
///
/// # #[cfg(feature = "rust_decimal")]
/// # {
/// // NaN: no digits, weight 0, sign 0xC000, scale 0.
/// let raw = [0, 0, 0, 0, 0xC0, 0, 0, 0];
/// let read = Numeric::<rust_decimal::Decimal>::from_sql(&Type::NUMERIC, &raw).unwrap();
/// assert_eq!(read, Numeric::NaN);
/// let mut out = BytesMut::new();
/// read.to_sql_checked(&Type::NUMERIC, &mut out).unwrap();
/// assert_eq!(&out[..], raw);
/// # }
/// ```
#[derive(Debug, Clone, PartialEq, Eq, Hash)]
pub enum Numeric<T> {
    /// A finite value.
    Value(T),
    /// `NaN`, which the server takes as equal to itself and greater than every other value.
    NaN,
    /// `Infinity`.
    PosInfinity,
    /// `-Infinity`.
    NegInfinity,
}

impl<T> Numeric<T> {
    /// The finite value, if it is one.
    ///
    /// ```
    /// # use tarvel_types::Numeric;
    /// assert_eq!(Numeric::Value(5).finite(), Some(5));
    /// assert_eq!(Numeric::<i32>::NaN.finite(), None);
    /// ```
    #[inline]
    pub fn finite(self) -> Option<T> {
        match self {
            Numeric::Value(value) => Some(value),
            _ => None,
        }
    }
}

impl<T: ToSql> ToSql for Numeric<T> {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        let sign = match self {
            Numeric::Value(value) => return value.to_sql(ty, out),
            Numeric::NaN => NAN,
            Numeric::PosInfinity => POS_INFINITY,
            Numeric::NegInfinity => NEG_INFINITY,
        };
        let [a, b] = sign.to_be_bytes();
        out.extend_from_slice(&[0, 0, 0, 0, a, b, 0, 0]);
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_numeric(ty) && T::accepts(ty)
    }

    crate::to_sql_checked!();
}

impl<'a, T: FromSql<'a>> FromSql<'a> for Numeric<T> {
    #[inline]
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        match Parts::parse(raw)?.sign {
            NAN => Ok(Numeric::NaN),
            POS_INFINITY => Ok(Numeric::PosInfinity),
            NEG_INFINITY => Ok(Numeric::NegInfinity),
            _ => T::from_sql(ty, raw).map(Numeric::Value),
        }
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_numeric(ty) && T::accepts(ty)
    }
}

#[cfg(feature = "rust_decimal")]
mod decimal {
    use rust_decimal::Decimal;

    use super::*;

    const RUST: &str = "rust_decimal::Decimal";
    /// The largest scale of a `Decimal`.
    const MAX_DECIMAL_SCALE: i64 = 28;
    /// One more than the largest mantissa of a `Decimal` (96 bits).
    const MANTISSA_END: u128 = 1 << 96;

    #[cold]
    #[inline(never)]
    fn too_large(parts: &Parts<'_>) -> Box<ValueError> {
        out_of_range(
            RUST,
            format_args!(
                "the numeric of {} digits of weight {} and scale {}",
                parts.ndigits(),
                parts.weight,
                parts.scale
            ),
        )
    }

    #[cold]
    #[inline(never)]
    fn hidden_digits(scale: u16) -> Box<ValueError> {
        invalid(
            "numeric",
            format_args!("digits other than zeros beyond its display scale {scale}"),
        )
    }

    /// Reads a `Decimal`: the digits as one integer `m` with `s` digits after the point,
    /// brought to the display scale (or to 28, when what is beyond 28 is zeros).
    #[inline]
    pub(super) fn read(raw: &[u8]) -> Result<Decimal, BoxError> {
        let parts = Parts::parse(raw)?;
        let negative = parts.finite(RUST)?;
        let mut m: u128 = 0;
        for d in parts.digits() {
            let d = u128::from(d?);
            m = m
                .checked_mul(10_000)
                .and_then(|m| m.checked_add(d))
                .ok_or_else(|| too_large(&parts) as BoxError)?;
        }
        let mut s = parts.digits_scale();
        let display = i64::from(parts.scale);
        // Digits beyond the display scale are not part of the value; the server sends none
        // but zeros.
        while s > display && m != 0 {
            if m % 10 != 0 {
                return Err(hidden_digits(parts.scale));
            }
            m /= 10;
            s -= 1;
        }
        while s > MAX_DECIMAL_SCALE && m != 0 && m % 10 == 0 {
            m /= 10;
            s -= 1;
        }
        if m == 0 {
            let scale = display.min(MAX_DECIMAL_SCALE) as u32;
            return Ok(Decimal::from_i128_with_scale(0, scale));
        }
        if s > MAX_DECIMAL_SCALE && m != 0 {
            return Err(too_large(&parts));
        }
        let target = display.min(MAX_DECIMAL_SCALE).max(s);
        while s < target {
            m = m
                .checked_mul(10)
                .ok_or_else(|| too_large(&parts) as BoxError)?;
            s += 1;
        }
        if m >= MANTISSA_END {
            return Err(too_large(&parts));
        }
        let m = if negative { -(m as i128) } else { m as i128 };
        Decimal::try_from_i128_with_scale(m, target as u32)
            .map_err(|_| too_large(&parts) as BoxError)
    }

    /// Writes a `Decimal`: the mantissa, padded to whole digits after the point, split into
    /// digits from the least significant up.
    #[inline]
    pub(super) fn write(value: &Decimal, out: &mut BytesMut) {
        let scale = value.scale();
        let pad = (4 - scale % 4) % 4;
        // Below 2^96 * 1000 < 10^32: two halves of 16 decimal digits each.
        let m = value.mantissa().unsigned_abs() * 10u128.pow(pad);
        let (high, low) = ((m / 10u128.pow(16)) as u64, (m % 10u128.pow(16)) as u64);
        let mut groups = [0u16; 8];
        let mut low_first = [0u16; 8];
        let (mut n, mut half) = (0, low);
        for (i, group) in low_first.iter_mut().enumerate() {
            if i == 4 {
                half = high;
            }
            *group = (half % 10_000) as u16;
            half /= 10_000;
            if *group != 0 {
                n = i + 1;
            }
        }
        let trailing = low_first[..n].iter().take_while(|&&g| g == 0).count();
        for (slot, g) in groups.iter_mut().zip(low_first[trailing..n].iter().rev()) {
            *slot = *g;
        }
        let weight = n as i16 - 1 - ((scale + pad) / 4) as i16;
        write_numeric(
            out,
            weight,
            value.is_sign_negative(),
            scale as u16,
            &groups[..n - trailing],
        );
    }

    /// `numeric`: exact both ways, NaN and the infinities refused (see [`Numeric`]).
    impl ToSql for Decimal {
        #[inline]
        fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
            write(self, out);
            Ok(IsNull::No)
        }

        #[inline]
        fn accepts(ty: &Type) -> bool {
            is_numeric(ty)
        }

        crate::to_sql_checked!();
    }

    impl<'a> FromSql<'a> for Decimal {
        #[inline]
        fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
            read(raw)
        }

        #[inline]
        fn accepts(ty: &Type) -> bool {
            is_numeric(ty)
        }
    }
}

#[cfg(feature = "bigdecimal")]
mod big {
    use bigdecimal::num_bigint::{BigInt, Sign};
    use bigdecimal::BigDecimal;

    use super::*;

    const RUST: &str = "bigdecimal::BigDecimal";

    /// Reads a `BigDecimal` with the display scale as its scale: the decimal digits of the
    /// digits, those beyond the display scale dropped (they must be zeros), zeros added up
    /// to it.
    pub(super) fn read(raw: &[u8]) -> Result<BigDecimal, BoxError> {
        let parts = Parts::parse(raw)?;
        let negative = parts.finite(RUST)?;
        let mut decimal = Vec::with_capacity(4 * parts.digits.len() / 2);
        for d in parts.digits() {
            let d = d?;
            decimal.extend_from_slice(&[
                (d / 1000) as u8,
                (d / 100 % 10) as u8,
                (d / 10 % 10) as u8,
                (d % 10) as u8,
            ]);
        }
        let display = i64::from(parts.scale);
        let mut s = parts.digits_scale();
        while s > display {
            match decimal.pop() {
                Some(0) | None => s -= 1,
                Some(_) => {
                    return Err(invalid(
                        "numeric",
                        format_args!("digits other than zeros beyond its display scale {display}"),
                    ))
                }
            }
            if decimal.is_empty() {
                s = display;
            }
        }
        let zero = decimal.iter().all(|&d| d == 0);
        if zero {
            return Ok(BigDecimal::new(BigInt::default(), display));
        }
        // A value of the server's has at most 131072 digits before the point.
        if s < 0 && (decimal.len() as i64 - s) > MAX_INTEGER_DIGITS + 4 {
            return Err(out_of_range(
                "the database's numerics",
                format_args!("a numeric of weight {}", parts.weight),
            ));
        }
        decimal.resize(decimal.len() + (display - s) as usize, 0);
        let sign = if negative { Sign::Minus } else { Sign::Plus };
        let int = BigInt::from_radix_be(sign, &decimal, 10).unwrap_or_default();
        Ok(BigDecimal::new(int, display))
    }

    /// Writes a `BigDecimal`: its decimal digits, padded with zeros to whole digits before
    /// and after the point.
    pub(super) fn write(value: &BigDecimal, out: &mut BytesMut) -> Result<(), BoxError> {
        let (int, mut scale) = value.as_bigint_and_scale();
        let negative = int.sign() == Sign::Minus;
        let mut decimal = int.magnitude().to_radix_be(10);
        while decimal.len() > 1 && scale > i64::from(MAX_SCALE) && decimal.last() == Some(&0) {
            decimal.pop();
            scale -= 1;
        }
        if decimal.iter().all(|&d| d == 0) {
            write_numeric(
                out,
                0,
                false,
                scale.clamp(0, i64::from(MAX_SCALE)) as u16,
                &[],
            );
            return Ok(());
        }
        if scale > i64::from(MAX_SCALE) {
            return Err(out_of_range(
                "the database's numerics (a scale of at most 16383)",
                format_args!("a number of scale {scale}"),
            ));
        }
        // Digits before the point, with the zeros that a negative scale stands for.
        let integer = (decimal.len() as i64).saturating_sub(scale);
        if integer > MAX_INTEGER_DIGITS {
            return Err(out_of_range(
                "the database's numerics (at most 131072 digits before the point)",
                format_args!("a number of {integer} digits before the point"),
            ));
        }
        let (zeros, scale) = if scale < 0 { (-scale, 0) } else { (0, scale) };
        let after = (4 - scale % 4) % 4;
        let len = decimal.len() as i64 + zeros + after;
        let before = (4 - len % 4) % 4;
        let total = before + len;
        // The decimal digit at position `i` of the padded sequence.
        let at = |i: i64| -> u16 {
            let i = i - before;
            if i >= 0 && (i as usize) < decimal.len() {
                u16::from(decimal[i as usize])
            } else {
                0
            }
        };
        let mut groups: Vec<u16> = (0..total / 4)
            .map(|g| {
                let i = 4 * g;
                ((at(i) * 10 + at(i + 1)) * 10 + at(i + 2)) * 10 + at(i + 3)
            })
            .collect();
        let mut weight = total / 4 - 1 - (scale + after) / 4;
        let leading = groups.iter().take_while(|&&g| g == 0).count();
        groups.drain(..leading);
        weight -= leading as i64;
        while groups.last() == Some(&0) {
            groups.pop();
        }
        if groups.len() > i16::MAX as usize {
            return Err(out_of_range(
                "the database's numerics",
                format_args!("a number of {} base-10000 digits", groups.len()),
            ));
        }
        write_numeric(out, weight as i16, negative, scale as u16, &groups);
        Ok(())
    }

    /// `numeric`: exact both ways, NaN and the infinities refused (see [`Numeric`]).
    impl ToSql for BigDecimal {
        #[inline]
        fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
            write(self, out)?;
            Ok(IsNull::No)
        }

        #[inline]
        fn accepts(ty: &Type) -> bool {
            is_numeric(ty)
        }

        crate::to_sql_checked!();
    }

    impl<'a> FromSql<'a> for BigDecimal {
        #[inline]
        fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
            read(raw)
        }

        #[inline]
        fn accepts(ty: &Type) -> bool {
            is_numeric(ty)
        }
    }
}
