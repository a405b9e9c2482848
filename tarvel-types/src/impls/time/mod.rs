//! Dates, times, timestamps and intervals.
//!
//! On the wire a `date` is the number of days since 2000-01-01 (i32), a `time` the
//! microseconds since midnight (i64, up to and including 24:00:00), a `timestamp` and a
//! `timestamptz` the microseconds since 2000-01-01 00:00:00 (i64; in UTC for
//! `timestamptz`), a `timetz` a `time` and the zone's offset in seconds *west* of UTC
//! (i32), an `interval` microseconds (i64), days (i32) and months (i32). The largest and
//! smallest values of `date` and `timestamp` stand for `infinity` and `-infinity`.
//!
//! Without a feature, [`SystemTime`] converts to and from `timestamp` and `timestamptz`,
//! and [`Interval`], [`MaybeInfinite`] and [`TimeTz`] are the wire's own forms; the
//! features `chrono`, `time` and `jiff` add those crates' types. Every conversion refuses
//! what the other side cannot hold with a [`ValueError`], never giving a wrong value:
//! infinities (read them through [`MaybeInfinite`]), dates beyond a crate's range, values
//! beyond the server's range (4714-11-24 BC to 5874897-12-31 for dates, to 294276-12-31
//! for timestamps). Written values keep whole microseconds, the server's precision:
//! nanoseconds below a microsecond are dropped (rounded toward the past).

#![cfg_attr(
    not(all(feature = "chrono", feature = "time", feature = "jiff")),
    allow(dead_code, unused_imports)
)]

use std::time::{Duration, SystemTime, UNIX_EPOCH};

use bytes::BytesMut;

use crate::error::{BoxError, WireError};
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;
use crate::value_error::{invalid, not_finite, out_of_range, ValueError};

#[cfg(feature = "chrono")]
mod chrono;
#[cfg(feature = "jiff")]
mod jiff;
#[cfg(feature = "time")]
mod time_crate;

/// Microseconds in a day.
pub(crate) const USECS_PER_DAY: i64 = 86_400_000_000;
/// Microseconds from 1970-01-01 to 2000-01-01.
pub(crate) const UNIX_TO_PG_USECS: i64 = 946_684_800_000_000;
/// Days from 1970-01-01 to 2000-01-01.
pub(crate) const UNIX_TO_PG_DAYS: i64 = 10_957;
/// The Julian day of 2000-01-01.
pub(crate) const PG_EPOCH_JULIAN: i32 = 2_451_545;
/// The first date the server takes, 4714-11-24 BC (Julian day 0), in days from 2000-01-01.
const DATE_MIN: i64 = -(PG_EPOCH_JULIAN as i64);
/// The last date the server takes, 5874897-12-31.
const DATE_MAX: i64 = 2_147_483_494 - PG_EPOCH_JULIAN as i64 - 1;
/// The first timestamp the server takes, 4714-11-24 00:00:00 BC.
const TIMESTAMP_MIN: i64 = DATE_MIN * USECS_PER_DAY;
/// The first timestamp past the server's range, 294277-01-01 00:00:00.
const TIMESTAMP_END: i64 = 9_223_371_331_200_000_000;
/// A `timetz` offset must be less than 16 hours either way.
const ZONE_LIMIT: i32 = 16 * 3600;

/// The name `MaybeInfinite` goes by in messages.
const MAYBE_INFINITE: &str = "tarvel_types::MaybeInfinite";

#[inline]
fn is(ty: &Type, builtin: &Type) -> bool {
    ty.oid() == builtin.oid()
}

#[inline]
fn is_timestamp(ty: &Type) -> bool {
    is(ty, &Type::TIMESTAMP) || is(ty, &Type::TIMESTAMPTZ)
}

#[cold]
#[inline(never)]
fn invalid_size(expected: usize, actual: usize) -> Box<WireError> {
    // A thin box, which the caller knows is never null (see `value_error::out_of_range`).
    Box::new(WireError::InvalidSize { expected, actual })
}

#[inline]
fn be<const N: usize>(raw: &[u8]) -> Result<[u8; N], BoxError> {
    match <[u8; N]>::try_from(raw) {
        Ok(bytes) => Ok(bytes),
        Err(_) => Err(invalid_size(N, raw.len())),
    }
}

/// The microseconds of a `timestamp` or `timestamptz` for a Rust type without infinity.
#[inline]
pub(crate) fn read_timestamp(ty: &Type, raw: &[u8], rust: &'static str) -> Result<i64, BoxError> {
    let us = i64::from_be_bytes(be(raw)?);
    if us == i64::MAX || us == i64::MIN {
        return Err(infinite(ty, rust, us == i64::MIN));
    }
    Ok(us)
}

/// The days of a `date` for a Rust type without infinity.
#[inline]
pub(crate) fn read_date(raw: &[u8], rust: &'static str) -> Result<i32, BoxError> {
    let days = i32::from_be_bytes(be(raw)?);
    if days == i32::MAX || days == i32::MIN {
        return Err(infinite(&Type::DATE, rust, days == i32::MIN));
    }
    Ok(days)
}

#[cold]
#[inline(never)]
fn infinite(ty: &Type, rust: &'static str, negative: bool) -> Box<ValueError> {
    let db = if is(ty, &Type::DATE) {
        "date"
    } else if is(ty, &Type::TIMESTAMPTZ) {
        "timestamptz"
    } else {
        "timestamp"
    };
    let value = if negative { "-infinity" } else { "infinity" };
    not_finite(db, rust, value, MAYBE_INFINITE)
}

/// Writes microseconds since 2000-01-01 as a `timestamp` or `timestamptz`, refusing what
/// the server does not take (and so what would read back as an infinity).
#[inline]
pub(crate) fn write_timestamp(us: Option<i64>, out: &mut BytesMut) -> Result<IsNull, BoxError> {
    match us {
        Some(us) if (TIMESTAMP_MIN..TIMESTAMP_END).contains(&us) => {
            out.extend_from_slice(&us.to_be_bytes());
            Ok(IsNull::No)
        }
        _ => Err(timestamp_range(us)),
    }
}

#[cold]
#[inline(never)]
fn timestamp_range(us: Option<i64>) -> Box<ValueError> {
    match us {
        Some(us) => out_of_range(
            "the database's timestamps (4714-11-24 00:00:00 BC to 294276-12-31 23:59:59.999999)",
            format_args!("the timestamp {us} microseconds from 2000-01-01"),
        ),
        None => out_of_range(
            "the database's timestamps (4714-11-24 00:00:00 BC to 294276-12-31 23:59:59.999999)",
            format_args!("the timestamp"),
        ),
    }
}

/// Writes days since 2000-01-01 as a `date`, refusing what the server does not take.
#[inline]
pub(crate) fn write_date(days: i64, out: &mut BytesMut) -> Result<IsNull, BoxError> {
    if !(DATE_MIN..=DATE_MAX).contains(&days) {
        return Err(out_of_range(
            "the database's dates (4714-11-24 BC to 5874897-12-31)",
            format_args!("the date {days} days from 2000-01-01"),
        ));
    }
    out.extend_from_slice(&(days as i32).to_be_bytes());
    Ok(IsNull::No)
}

/// The microseconds since midnight of a `time`, refusing 24:00:00 for a Rust type that
/// cannot hold it.
#[inline]
pub(crate) fn read_time(raw: &[u8], rust: &'static str) -> Result<i64, BoxError> {
    check_time(i64::from_be_bytes(be(raw)?), rust)
}

#[inline]
fn check_time(us: i64, rust: &'static str) -> Result<i64, BoxError> {
    if (0..USECS_PER_DAY).contains(&us) {
        return Ok(us);
    }
    Err(time_error(us, rust))
}

#[cold]
#[inline(never)]
fn time_error(us: i64, rust: &'static str) -> Box<ValueError> {
    if us == USECS_PER_DAY {
        return out_of_range(rust, format_args!("the time 24:00:00"));
    }
    invalid("time", format_args!("{us} microseconds since midnight"))
}

/// Writes microseconds since midnight as a `time`.
#[inline]
pub(crate) fn write_time(us: i64, out: &mut BytesMut) -> Result<IsNull, BoxError> {
    out.extend_from_slice(&us.to_be_bytes());
    Ok(IsNull::No)
}

/// The microseconds since midnight and the offset in seconds *east* of UTC of a `timetz`,
/// refusing 24:00:00 for a Rust type that cannot hold it (`rust` is `None` for one that can).
#[inline]
pub(crate) fn read_timetz(raw: &[u8], rust: Option<&'static str>) -> Result<(i64, i32), BoxError> {
    let (time, zone) = match raw.split_first_chunk::<8>() {
        Some((time, zone)) if zone.len() == 4 => (time, zone),
        _ => return Err(invalid_size(12, raw.len())),
    };
    let us = i64::from_be_bytes(*time);
    let us = match rust {
        Some(rust) => check_time(us, rust)?,
        None if (0..=USECS_PER_DAY).contains(&us) => us,
        None => return Err(time_error(us, "")),
    };
    let west = i32::from_be_bytes([zone[0], zone[1], zone[2], zone[3]]);
    if west <= -ZONE_LIMIT || west >= ZONE_LIMIT {
        return Err(invalid(
            "timetz",
            format_args!("a time zone offset of {west} seconds west of UTC"),
        ));
    }
    Ok((us, -west))
}

/// Writes a `timetz` from microseconds since midnight and an offset in seconds east of UTC.
#[inline]
pub(crate) fn write_timetz(us: i64, east: i32, out: &mut BytesMut) -> Result<IsNull, BoxError> {
    if east <= -ZONE_LIMIT || east >= ZONE_LIMIT {
        return Err(out_of_range(
            "the database's time zone offsets (less than 16 hours either way)",
            format_args!("the offset of {east} seconds east of UTC"),
        ));
    }
    let mut bytes = [0; 12];
    bytes[..8].copy_from_slice(&us.to_be_bytes());
    bytes[8..].copy_from_slice(&(-east).to_be_bytes());
    out.extend_from_slice(&bytes);
    Ok(IsNull::No)
}

/// The fields of an `interval`: microseconds, days, months.
#[inline]
pub(crate) fn read_interval(raw: &[u8]) -> Result<Interval, BoxError> {
    let Some((us, rest)) = raw.split_first_chunk::<8>() else {
        return Err(invalid_size(16, raw.len()));
    };
    let Some((days, months)) = rest.split_first_chunk::<4>() else {
        return Err(invalid_size(16, raw.len()));
    };
    let Ok(months) = <[u8; 4]>::try_from(months) else {
        return Err(invalid_size(16, raw.len()));
    };
    Ok(Interval {
        months: i32::from_be_bytes(months),
        days: i32::from_be_bytes(*days),
        microseconds: i64::from_be_bytes(*us),
    })
}

/// The microseconds of an `interval` that has no months and no days, for a Rust duration.
#[inline]
pub(crate) fn read_exact_duration(raw: &[u8], rust: &'static str) -> Result<i64, BoxError> {
    let interval = read_interval(raw)?;
    if interval.months != 0 || interval.days != 0 {
        return Err(calendar_interval(interval, rust));
    }
    Ok(interval.microseconds)
}

#[cold]
#[inline(never)]
fn calendar_interval(interval: Interval, rust: &'static str) -> Box<ValueError> {
    out_of_range(
        rust,
        format_args!(
            "the interval of {} months, {} days and {} microseconds (months and days have no \
             fixed length; read it as `tarvel_types::Interval`)",
            interval.months, interval.days, interval.microseconds
        ),
    )
}

/// Writes microseconds as an `interval` of no months and no days.
#[inline]
pub(crate) fn write_duration(us: i64, out: &mut BytesMut) -> Result<IsNull, BoxError> {
    Interval {
        months: 0,
        days: 0,
        microseconds: us,
    }
    .write(out);
    Ok(IsNull::No)
}

/// Nanoseconds as whole microseconds, toward the past, if they fit an i64.
#[inline]
pub(crate) fn floor_micros(nanos: i128) -> Option<i64> {
    i64::try_from(nanos.div_euclid(1000)).ok()
}

/// Microseconds since 2000-01-01 from microseconds since 1970-01-01.
#[inline]
pub(crate) fn from_unix_micros(us: i64) -> Option<i64> {
    us.checked_sub(UNIX_TO_PG_USECS)
}

/// Whole microseconds since 2000-01-01, toward the past, from nanoseconds since 1970-01-01.
#[inline]
pub(crate) fn from_unix_nanos(nanos: i128) -> Option<i64> {
    i64::try_from(nanos.div_euclid(1000) - i128::from(UNIX_TO_PG_USECS)).ok()
}

/// Writes the two conversions of a Rust type with one read and one write, accepted for the
/// listed built-in types.
macro_rules! conversions {
    (
        $rust:ty, [$($db:ident),+],
        write($value:ident, $wty:ident, $out:ident) $write:block
        read($rty:ident, $raw:ident) $read:block
    ) => {
        impl $crate::to_sql::ToSql for $rust {
            #[inline]
            fn to_sql(
                &self,
                $wty: &$crate::types::Type,
                $out: &mut ::bytes::BytesMut,
            ) -> Result<$crate::to_sql::IsNull, $crate::error::BoxError> {
                let $value = self;
                let _ = $wty;
                $write
            }

            #[inline]
            fn accepts(ty: &$crate::types::Type) -> bool {
                false $(|| ty.oid() == $crate::types::Type::$db.oid())+
            }

            $crate::to_sql_checked!();
        }

        impl<'a> $crate::from_sql::FromSql<'a> for $rust {
            #[inline]
            fn from_sql(
                $rty: &$crate::types::Type,
                $raw: &'a [u8],
            ) -> Result<Self, $crate::error::BoxError> {
                let _ = $rty;
                $read
            }

            #[inline]
            fn accepts(ty: &$crate::types::Type) -> bool {
                false $(|| ty.oid() == $crate::types::Type::$db.oid())+
            }
        }
    };
}
pub(crate) use conversions;

/// `timestamp` and `timestamptz` (a moment, in UTC). Written to the microsecond, toward the
/// past.
///
/// ```
/// use std::time::{Duration, SystemTime, UNIX_EPOCH};
/// use tarvel_types::{BytesMut, FromSql, ToSql, Type};
///
/// // 2000-01-01 00:00:00.000001 UTC is 1 on the wire.
/// let t = UNIX_EPOCH + Duration::from_micros(946_684_800_000_001);
/// let mut out = BytesMut::new();
/// t.to_sql_checked(&Type::TIMESTAMPTZ, &mut out).unwrap();
/// assert_eq!(&out[..], 1i64.to_be_bytes());
/// assert_eq!(SystemTime::from_sql(&Type::TIMESTAMPTZ, &out).unwrap(), t);
/// ```
impl ToSql for SystemTime {
    #[inline]
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        let unix = match self.duration_since(UNIX_EPOCH) {
            Ok(after) => i128::try_from(after.as_nanos()).ok(),
            Err(before) => i128::try_from(before.duration().as_nanos())
                .ok()
                .map(|ns| -ns),
        };
        write_timestamp(unix.and_then(from_unix_nanos), out)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_timestamp(ty)
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for SystemTime {
    #[inline]
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let us = read_timestamp(ty, raw, "std::time::SystemTime")?;
        let unix = i128::from(us) + i128::from(UNIX_TO_PG_USECS);
        let after = Duration::new(
            (unix.unsigned_abs() / 1_000_000) as u64,
            (unix.unsigned_abs() % 1_000_000) as u32 * 1000,
        );
        let time = if unix >= 0 {
            UNIX_EPOCH.checked_add(after)
        } else {
            UNIX_EPOCH.checked_sub(after)
        };
        time.ok_or_else(|| {
            out_of_range(
                "std::time::SystemTime",
                format_args!("the timestamp {us} microseconds from 2000-01-01"),
            ) as BoxError
        })
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_timestamp(ty)
    }
}

/// An `interval` as the server keeps it: months, days and microseconds, each with its own
/// sign, none converted into another (a month has no fixed number of days, nor a day of
/// hours, across a change of daylight saving time).
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, Interval, ToSql, Type};
///
/// // '1 year 2 mons -3 days 04:05:06.000007'
/// let i = Interval { months: 14, days: -3, microseconds: 14_706_000_007 };
/// let mut out = BytesMut::new();
/// i.to_sql_checked(&Type::INTERVAL, &mut out).unwrap();
/// assert_eq!(Interval::from_sql(&Type::INTERVAL, &out).unwrap(), i);
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash, Default)]
pub struct Interval {
    /// Months (a year is 12).
    pub months: i32,
    /// Days.
    pub days: i32,
    /// Microseconds.
    pub microseconds: i64,
}

impl Interval {
    #[inline]
    fn write(&self, out: &mut BytesMut) {
        let mut bytes = [0; 16];
        bytes[..8].copy_from_slice(&self.microseconds.to_be_bytes());
        bytes[8..12].copy_from_slice(&self.days.to_be_bytes());
        bytes[12..].copy_from_slice(&self.months.to_be_bytes());
        out.extend_from_slice(&bytes);
    }
}

conversions! {
    Interval, [INTERVAL],
    write(value, ty, out) {
        value.write(out);
        Ok(IsNull::No)
    }
    read(ty, raw) { read_interval(raw) }
}

/// A `date`, `timestamp` or `timestamptz` that may be `infinity` or `-infinity`, which the
/// server keeps as the largest and smallest values of the wire's integer; any other value
/// converts as `T`.
///
/// ```
/// use std::time::SystemTime;
/// use tarvel_types::{BytesMut, FromSql, MaybeInfinite, ToSql, Type};
///
/// let mut out = BytesMut::new();
/// MaybeInfinite::<SystemTime>::PosInfinity.to_sql_checked(&Type::TIMESTAMPTZ, &mut out).unwrap();
/// assert_eq!(&out[..], i64::MAX.to_be_bytes());
/// let read = MaybeInfinite::<SystemTime>::from_sql(&Type::TIMESTAMPTZ, &out).unwrap();
/// assert_eq!(read, MaybeInfinite::PosInfinity);
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash, PartialOrd, Ord)]
pub enum MaybeInfinite<T> {
    /// `-infinity`, before every other value.
    NegInfinity,
    /// A finite value.
    Value(T),
    /// `infinity`, after every other value.
    PosInfinity,
}

impl<T> MaybeInfinite<T> {
    /// The finite value, if it is one.
    ///
    /// ```
    /// # use tarvel_types::MaybeInfinite;
    /// assert_eq!(MaybeInfinite::Value(3).finite(), Some(3));
    /// assert_eq!(MaybeInfinite::<i32>::NegInfinity.finite(), None);
    /// ```
    #[inline]
    pub fn finite(self) -> Option<T> {
        match self {
            MaybeInfinite::Value(value) => Some(value),
            _ => None,
        }
    }
}

#[inline]
fn has_infinity(ty: &Type) -> bool {
    is(ty, &Type::DATE) || is_timestamp(ty)
}

impl<T: ToSql> ToSql for MaybeInfinite<T> {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        let date = is(ty, &Type::DATE);
        match (self, date) {
            (MaybeInfinite::Value(value), _) => return value.to_sql(ty, out),
            (MaybeInfinite::PosInfinity, true) => out.extend_from_slice(&i32::MAX.to_be_bytes()),
            (MaybeInfinite::NegInfinity, true) => out.extend_from_slice(&i32::MIN.to_be_bytes()),
            (MaybeInfinite::PosInfinity, false) => out.extend_from_slice(&i64::MAX.to_be_bytes()),
            (MaybeInfinite::NegInfinity, false) => out.extend_from_slice(&i64::MIN.to_be_bytes()),
        }
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        has_infinity(ty) && T::accepts(ty)
    }

    crate::to_sql_checked!();
}

impl<'a, T: FromSql<'a>> FromSql<'a> for MaybeInfinite<T> {
    #[inline]
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let (pos, neg): (&[u8], &[u8]) = if is(ty, &Type::DATE) {
            (&i32::MAX.to_be_bytes(), &i32::MIN.to_be_bytes())
        } else {
            (&i64::MAX.to_be_bytes(), &i64::MIN.to_be_bytes())
        };
        if raw == pos {
            Ok(MaybeInfinite::PosInfinity)
        } else if raw == neg {
            Ok(MaybeInfinite::NegInfinity)
        } else {
            T::from_sql(ty, raw).map(MaybeInfinite::Value)
        }
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        has_infinity(ty) && T::accepts(ty)
    }
}

/// A `timetz`: a time of day and its offset from UTC, for the crates that have no type of
/// the two together: `TimeTz<chrono::NaiveTime, chrono::FixedOffset>`,
/// `TimeTz<time::Time, time::UtcOffset>` and `TimeTz<jiff::civil::Time, jiff::tz::Offset>`
/// (features `chrono`, `time`, `jiff`), or `TimeTz<i64, i32>` without one: microseconds since
/// midnight (up to and including 24:00:00) and seconds east of UTC.
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, TimeTz, ToSql, Type};
///
/// // 12:00:00+05:45
/// let t = TimeTz { time: 12 * 3_600_000_000i64, offset: 5 * 3600 + 45 * 60 };
/// let mut out = BytesMut::new();
/// t.to_sql_checked(&Type::TIMETZ, &mut out).unwrap();
/// // The server keeps the offset west of UTC.
/// assert_eq!(&out[8..], (-20_700i32).to_be_bytes());
/// assert_eq!(TimeTz::<i64, i32>::from_sql(&Type::TIMETZ, &out).unwrap(), t);
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq, Hash)]
pub struct TimeTz<T, O> {
    /// The time of day.
    pub time: T,
    /// The offset from UTC.
    pub offset: O,
}

conversions! {
    TimeTz<i64, i32>, [TIMETZ],
    write(value, ty, out) {
        if !(0..=USECS_PER_DAY).contains(&value.time) {
            return Err(out_of_range(
                "the database's times (00:00:00 to 24:00:00)",
                format_args!("{} microseconds since midnight", value.time),
            ));
        }
        write_timetz(value.time, value.offset, out)
    }
    read(ty, raw) {
        let (time, offset) = read_timetz(raw, None)?;
        Ok(TimeTz { time, offset })
    }
}
