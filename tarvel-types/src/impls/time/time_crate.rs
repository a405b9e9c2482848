//! The time crate's dates, times and durations (feature `time`).
//!
//! | time | database |
//! |---|---|
//! | `Date` | `date` |
//! | `Time` | `time` (24:00:00 is refused on reading) |
//! | `PrimitiveDateTime` | `timestamp` |
//! | `OffsetDateTime` | `timestamptz` (read in UTC) |
//! | `TimeTz<Time, UtcOffset>` | `timetz` |
//! | `Duration` | `interval` without months and days |
//!
//! The crate's dates span the years -9999 to 9999 (more with its `large-dates` feature);
//! the server's beyond them are refused on reading.

use time::{Date, Duration, OffsetDateTime, PrimitiveDateTime, Time, UtcOffset};

use super::{
    conversions, floor_micros, from_unix_nanos, read_date, read_exact_duration, read_time,
    read_timestamp, read_timetz, write_date, write_duration, write_time, write_timestamp,
    write_timetz, TimeTz, PG_EPOCH_JULIAN, USECS_PER_DAY,
};
use crate::error::BoxError;
use crate::value_error::out_of_range;

#[inline]
fn time_micros(t: &Time) -> i64 {
    let (h, m, s, us) = t.as_hms_micro();
    ((i64::from(h) * 60 + i64::from(m)) * 60 + i64::from(s)) * 1_000_000 + i64::from(us)
}

#[inline]
fn time_of(us: i64) -> Time {
    // `us` is within a day, so every field is in range.
    let secs = us / 1_000_000;
    Time::from_hms_micro(
        (secs / 3600) as u8,
        (secs / 60 % 60) as u8,
        (secs % 60) as u8,
        (us % 1_000_000) as u32,
    )
    .unwrap_or(Time::MIDNIGHT)
}

#[inline]
fn date_of(days: i64, rust: &'static str) -> Result<Date, BoxError> {
    i32::try_from(days)
        .ok()
        .and_then(|days| days.checked_add(PG_EPOCH_JULIAN))
        .and_then(|julian| Date::from_julian_day(julian).ok())
        .ok_or_else(|| {
            out_of_range(rust, format_args!("the date {days} days from 2000-01-01")) as BoxError
        })
}

#[inline]
fn primitive_micros(dt: &PrimitiveDateTime) -> Option<i64> {
    // Checked: with the crate's `large-dates` feature, its years reach past an i64 of
    // microseconds.
    let days = i64::from(dt.date().to_julian_day()) - i64::from(PG_EPOCH_JULIAN);
    days.checked_mul(USECS_PER_DAY)?
        .checked_add(time_micros(&dt.time()))
}

#[inline]
fn primitive(
    ty: &crate::types::Type,
    raw: &[u8],
    rust: &'static str,
) -> Result<PrimitiveDateTime, BoxError> {
    let us = read_timestamp(ty, raw, rust)?;
    let date = date_of(us.div_euclid(USECS_PER_DAY), rust)?;
    Ok(PrimitiveDateTime::new(
        date,
        time_of(us.rem_euclid(USECS_PER_DAY)),
    ))
}

conversions! {
    Date, [DATE],
    write(value, ty, out) {
        write_date(i64::from(value.to_julian_day()) - i64::from(PG_EPOCH_JULIAN), out)
    }
    read(ty, raw) { date_of(i64::from(read_date(raw, "time::Date")?), "time::Date") }
}

conversions! {
    Time, [TIME],
    write(value, ty, out) { write_time(time_micros(value), out) }
    read(ty, raw) { Ok(time_of(read_time(raw, "time::Time")?)) }
}

conversions! {
    PrimitiveDateTime, [TIMESTAMP],
    write(value, ty, out) { write_timestamp(primitive_micros(value), out) }
    read(ty, raw) { primitive(ty, raw, "time::PrimitiveDateTime") }
}

conversions! {
    OffsetDateTime, [TIMESTAMPTZ],
    write(value, ty, out) {
        write_timestamp(from_unix_nanos(value.unix_timestamp_nanos()), out)
    }
    read(ty, raw) { primitive(ty, raw, "time::OffsetDateTime").map(PrimitiveDateTime::assume_utc) }
}

conversions! {
    TimeTz<Time, UtcOffset>, [TIMETZ],
    write(value, ty, out) { write_timetz(time_micros(&value.time), value.offset.whole_seconds(), out) }
    read(ty, raw) {
        let (us, east) = read_timetz(raw, Some("time::Time"))?;
        let offset = UtcOffset::from_whole_seconds(east).map_err(|_| {
            out_of_range("time::UtcOffset", format_args!("{east} seconds")) as BoxError
        })?;
        Ok(TimeTz { time: time_of(us), offset })
    }
}

conversions! {
    Duration, [INTERVAL],
    write(value, ty, out) {
        let us = floor_micros(value.whole_nanoseconds()).ok_or_else(|| {
            out_of_range("the database's intervals", format_args!("{value:?}")) as BoxError
        })?;
        write_duration(us, out)
    }
    read(ty, raw) { Ok(Duration::microseconds(read_exact_duration(raw, "time::Duration")?)) }
}
