//! jiff's dates, times, timestamps and spans (feature `jiff`).
//!
//! | jiff | database |
//! |---|---|
//! | `civil::Date` | `date` |
//! | `civil::Time` | `time` (24:00:00 is refused on reading) |
//! | `civil::DateTime` | `timestamp` |
//! | `Timestamp` | `timestamptz` |
//! | `Zoned` | `timestamptz` (its moment; read in UTC) |
//! | `TimeTz<civil::Time, tz::Offset>` | `timetz` |
//! | `SignedDuration` | `interval` without months and days |
//! | `Span` | `interval`, when its months, days and microseconds share one sign (a span has one sign for all its units) |
//!
//! The crate's dates span the years -9999 to 9999; the server's beyond them are refused on
//! reading.

use jiff::civil::{Date, DateTime, Time};
use jiff::tz::{Offset, TimeZone};
use jiff::{SignedDuration, Span, Timestamp, Zoned};

use super::{
    conversions, floor_micros, from_unix_micros, read_date, read_exact_duration, read_interval,
    read_time, read_timestamp, read_timetz, write_date, write_duration, write_time,
    write_timestamp, write_timetz, Interval, TimeTz, UNIX_TO_PG_DAYS, UNIX_TO_PG_USECS,
};
use crate::error::BoxError;
use crate::value_error::out_of_range;

#[inline]
fn time_micros(t: &Time) -> i64 {
    ((i64::from(t.hour()) * 60 + i64::from(t.minute())) * 60 + i64::from(t.second())) * 1_000_000
        + i64::from(t.subsec_nanosecond() / 1000)
}

#[inline]
fn time_of(us: i64) -> Time {
    // `us` is within a day, so every field is in range.
    let secs = us / 1_000_000;
    Time::new(
        (secs / 3600) as i8,
        (secs / 60 % 60) as i8,
        (secs % 60) as i8,
        (us % 1_000_000) as i32 * 1000,
    )
    .unwrap_or(Time::midnight())
}

/// The civil date and time in UTC of microseconds since 2000-01-01.
#[inline]
fn moment(us: i64, rust: &'static str) -> Result<Timestamp, BoxError> {
    us.checked_add(UNIX_TO_PG_USECS)
        .and_then(|unix| Timestamp::from_microsecond(unix).ok())
        .ok_or_else(|| {
            out_of_range(
                rust,
                format_args!("the timestamp {us} microseconds from 2000-01-01"),
            ) as BoxError
        })
}

#[inline]
fn timestamp_micros(ts: &Timestamp) -> Option<i64> {
    floor_micros(ts.as_nanosecond()).and_then(from_unix_micros)
}

#[inline]
fn civil_micros(dt: &DateTime) -> Option<i64> {
    // Every civil date and time of jiff is a moment in UTC.
    Offset::UTC
        .to_timestamp(*dt)
        .ok()
        .and_then(|ts| timestamp_micros(&ts))
}

conversions! {
    Date, [DATE],
    write(value, ty, out) {
        let days = civil_micros(&value.to_datetime(Time::midnight())).unwrap_or_default()
            .div_euclid(super::USECS_PER_DAY);
        write_date(days, out)
    }
    read(ty, raw) {
        let days = read_date(raw, "jiff::civil::Date")?;
        let ts = (i64::from(days) + UNIX_TO_PG_DAYS)
            .checked_mul(86_400)
            .and_then(|secs| Timestamp::from_second(secs).ok())
            .ok_or_else(|| {
                out_of_range(
                    "jiff::civil::Date",
                    format_args!("the date {days} days from 2000-01-01"),
                ) as BoxError
            })?;
        Ok(Offset::UTC.to_datetime(ts).date())
    }
}

conversions! {
    Time, [TIME],
    write(value, ty, out) { write_time(time_micros(value), out) }
    read(ty, raw) { Ok(time_of(read_time(raw, "jiff::civil::Time")?)) }
}

conversions! {
    DateTime, [TIMESTAMP],
    write(value, ty, out) { write_timestamp(civil_micros(value), out) }
    read(ty, raw) {
        let us = read_timestamp(ty, raw, "jiff::civil::DateTime")?;
        Ok(Offset::UTC.to_datetime(moment(us, "jiff::civil::DateTime")?))
    }
}

conversions! {
    Timestamp, [TIMESTAMPTZ],
    write(value, ty, out) { write_timestamp(timestamp_micros(value), out) }
    read(ty, raw) { moment(read_timestamp(ty, raw, "jiff::Timestamp")?, "jiff::Timestamp") }
}

conversions! {
    Zoned, [TIMESTAMPTZ],
    write(value, ty, out) { write_timestamp(timestamp_micros(&value.timestamp()), out) }
    read(ty, raw) {
        let ts = moment(read_timestamp(ty, raw, "jiff::Zoned")?, "jiff::Zoned")?;
        Ok(Zoned::new(ts, TimeZone::UTC))
    }
}

conversions! {
    TimeTz<Time, Offset>, [TIMETZ],
    write(value, ty, out) { write_timetz(time_micros(&value.time), value.offset.seconds(), out) }
    read(ty, raw) {
        let (us, east) = read_timetz(raw, Some("jiff::civil::Time"))?;
        let offset = Offset::from_seconds(east).map_err(|_| {
            out_of_range("jiff::tz::Offset", format_args!("{east} seconds")) as BoxError
        })?;
        Ok(TimeTz { time: time_of(us), offset })
    }
}

conversions! {
    SignedDuration, [INTERVAL],
    write(value, ty, out) {
        let us = floor_micros(value.as_nanos()).ok_or_else(|| {
            out_of_range("the database's intervals", format_args!("{value:?}")) as BoxError
        })?;
        write_duration(us, out)
    }
    read(ty, raw) {
        Ok(SignedDuration::from_micros(read_exact_duration(raw, "jiff::SignedDuration")?))
    }
}

/// The interval of a span: years in months, weeks in days, the time units in microseconds
/// (nanoseconds below a microsecond dropped, toward the past).
#[inline]
fn span_interval(span: &Span) -> Option<Interval> {
    let months = i64::from(span.get_years()) * 12 + i64::from(span.get_months());
    let days = i64::from(span.get_weeks()) * 7 + i64::from(span.get_days());
    let nanos = ((((i128::from(span.get_hours()) * 60 + i128::from(span.get_minutes())) * 60
        + i128::from(span.get_seconds()))
        * 1000
        + i128::from(span.get_milliseconds()))
        * 1000
        + i128::from(span.get_microseconds()))
        * 1000
        + i128::from(span.get_nanoseconds());
    Some(Interval {
        months: i32::try_from(months).ok()?,
        days: i32::try_from(days).ok()?,
        microseconds: floor_micros(nanos)?,
    })
}

#[cold]
#[inline(never)]
fn interval_span(i: Interval) -> BoxError {
    out_of_range(
        "jiff::Span, whose units share one sign and are bounded",
        format_args!(
            "the interval of {} months, {} days and {} microseconds",
            i.months, i.days, i.microseconds
        ),
    )
}

conversions! {
    Span, [INTERVAL],
    write(value, ty, out) {
        let interval = span_interval(value).ok_or_else(|| {
            out_of_range("the database's intervals", format_args!("{value}")) as BoxError
        })?;
        crate::to_sql::ToSql::to_sql(&interval, ty, out)
    }
    read(ty, raw) {
        let i = read_interval(raw)?;
        let signs = [i64::from(i.months).signum(), i64::from(i.days).signum(), i.microseconds.signum()];
        if signs.contains(&1) && signs.contains(&-1) {
            return Err(interval_span(i));
        }
        let us = i.microseconds;
        let secs = us / 1_000_000;
        Span::new()
            .try_months(i.months)
            .and_then(|s| s.try_days(i.days))
            .and_then(|s| s.try_hours(secs / 3600))
            .and_then(|s| s.try_minutes(secs / 60 % 60))
            .and_then(|s| s.try_seconds(secs % 60))
            .and_then(|s| s.try_microseconds(us % 1_000_000))
            .map_err(|_| interval_span(i))
    }
}
