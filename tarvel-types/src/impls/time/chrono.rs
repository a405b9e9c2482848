//! chrono's dates, times and durations (feature `chrono`).
//!
//! | chrono | database |
//! |---|---|
//! | `NaiveDate` | `date` |
//! | `NaiveTime` | `time` (24:00:00 is refused on reading) |
//! | `NaiveDateTime` | `timestamp` |
//! | `DateTime<Utc>`, `DateTime<FixedOffset>`, `DateTime<Local>` | `timestamptz` (read in UTC, `+00:00` and the local zone) |
//! | `TimeTz<NaiveTime, FixedOffset>` | `timetz` |
//! | `TimeDelta` (`Duration`) | `interval` without months and days |
//!
//! A leap second (a nanosecond field of a second or more) is refused on writing.

use chrono::{
    DateTime, Datelike, FixedOffset, Local, NaiveDate, NaiveDateTime, NaiveTime, TimeDelta,
    Timelike, Utc,
};

use super::{
    conversions, from_unix_micros, read_date, read_exact_duration, read_time, read_timestamp,
    read_timetz, write_date, write_duration, write_time, write_timestamp, write_timetz, TimeTz,
};
use crate::error::BoxError;
use crate::value_error::{out_of_range, ValueError};

/// `NaiveDate::num_days_from_ce` of 2000-01-01.
const CE_TO_PG_DAYS: i32 = 730_120;

#[cold]
#[inline(never)]
fn leap_second() -> Box<ValueError> {
    out_of_range(
        "the database's times, which have no leap seconds",
        format_args!("a leap second"),
    )
}

#[inline]
fn naive_time_micros(t: &NaiveTime) -> Result<i64, BoxError> {
    let nanos = t.nanosecond();
    if nanos >= 1_000_000_000 {
        return Err(leap_second());
    }
    Ok(i64::from(t.num_seconds_from_midnight()) * 1_000_000 + i64::from(nanos / 1000))
}

#[inline]
fn naive_time(us: i64) -> Result<NaiveTime, BoxError> {
    // `us` is within a day, so both fit and the time exists; unsigned, the divisions are
    // cheaper.
    let us = us as u64;
    let secs = (us / 1_000_000) as u32;
    let nanos = (us % 1_000_000) as u32 * 1000;
    match NaiveTime::from_num_seconds_from_midnight_opt(secs, nanos) {
        Some(time) => Ok(time),
        None => Err(not_a_time(us)),
    }
}

/// Out of line and by value, so that the read's loop keeps `us` in a register.
#[cold]
#[inline(never)]
fn not_a_time(us: u64) -> Box<ValueError> {
    out_of_range("chrono::NaiveTime", format_args!("{us} microseconds"))
}

/// Microseconds since 2000-01-01 of a moment in UTC, refusing a leap second.
#[inline]
fn utc_micros(dt: &DateTime<Utc>) -> Result<Option<i64>, BoxError> {
    if dt.timestamp_subsec_nanos() >= 1_000_000_000 {
        return Err(leap_second());
    }
    Ok(from_unix_micros(dt.timestamp_micros()))
}

#[inline]
fn utc(ty: &crate::types::Type, raw: &[u8], rust: &'static str) -> Result<DateTime<Utc>, BoxError> {
    let us = read_timestamp(ty, raw, rust)?;
    us.checked_add(super::UNIX_TO_PG_USECS)
        .and_then(DateTime::from_timestamp_micros)
        .ok_or_else(|| {
            out_of_range(
                rust,
                format_args!("the timestamp {us} microseconds from 2000-01-01"),
            ) as BoxError
        })
}

conversions! {
    NaiveDate, [DATE],
    write(value, ty, out) {
        write_date(i64::from(value.num_days_from_ce()) - i64::from(CE_TO_PG_DAYS), out)
    }
    read(ty, raw) {
        let days = read_date(raw, "chrono::NaiveDate")?;
        days.checked_add(CE_TO_PG_DAYS)
            .and_then(NaiveDate::from_num_days_from_ce_opt)
            .ok_or_else(|| {
                out_of_range(
                    "chrono::NaiveDate",
                    format_args!("the date {days} days from 2000-01-01"),
                ) as BoxError
            })
    }
}

conversions! {
    NaiveTime, [TIME],
    write(value, ty, out) { write_time(naive_time_micros(value)?, out) }
    read(ty, raw) { naive_time(read_time(raw, "chrono::NaiveTime")?) }
}

conversions! {
    NaiveDateTime, [TIMESTAMP],
    write(value, ty, out) { write_timestamp(utc_micros(&value.and_utc())?, out) }
    read(ty, raw) { utc(ty, raw, "chrono::NaiveDateTime").map(|dt| dt.naive_utc()) }
}

conversions! {
    DateTime<Utc>, [TIMESTAMPTZ],
    write(value, ty, out) { write_timestamp(utc_micros(value)?, out) }
    read(ty, raw) { utc(ty, raw, "chrono::DateTime<Utc>") }
}

conversions! {
    DateTime<FixedOffset>, [TIMESTAMPTZ],
    write(value, ty, out) { write_timestamp(utc_micros(&value.to_utc())?, out) }
    read(ty, raw) { utc(ty, raw, "chrono::DateTime<FixedOffset>").map(|dt| dt.fixed_offset()) }
}

conversions! {
    DateTime<Local>, [TIMESTAMPTZ],
    write(value, ty, out) { write_timestamp(utc_micros(&value.to_utc())?, out) }
    read(ty, raw) { utc(ty, raw, "chrono::DateTime<Local>").map(|dt| dt.with_timezone(&Local)) }
}

conversions! {
    TimeTz<NaiveTime, FixedOffset>, [TIMETZ],
    write(value, ty, out) {
        write_timetz(naive_time_micros(&value.time)?, value.offset.local_minus_utc(), out)
    }
    read(ty, raw) {
        let (us, east) = read_timetz(raw, Some("chrono::NaiveTime"))?;
        let offset = FixedOffset::east_opt(east).ok_or_else(|| {
            out_of_range("chrono::FixedOffset", format_args!("{east} seconds")) as BoxError
        })?;
        Ok(TimeTz { time: naive_time(us)?, offset })
    }
}

conversions! {
    TimeDelta, [INTERVAL],
    write(value, ty, out) {
        // Whole microseconds toward the past; the largest deltas have more than an i64 holds.
        let us = value.num_microseconds().ok_or_else(|| {
            out_of_range("the database's intervals", format_args!("{value:?}")) as BoxError
        })?;
        write_duration(us, out)
    }
    read(ty, raw) {
        Ok(TimeDelta::microseconds(read_exact_duration(raw, "chrono::TimeDelta")?))
    }
}
