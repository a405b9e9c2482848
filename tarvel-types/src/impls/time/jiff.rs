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
    conversions, floor_micros, from_unix_nanos, read_date, read_exact_duration, read_interval,
    read_time, read_timestamp, read_timetz, write_date, write_duration, write_time,
    write_timestamp, write_timetz, Interval, TimeTz, UNIX_TO_PG_DAYS, UNIX_TO_PG_USECS,
};
use crate::error::BoxError;
use crate::value_error::{out_of_range, ValueError};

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

/// The moment of microseconds since 2000-01-01.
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
    from_unix_nanos(ts.as_nanosecond())
}

/// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (jiff has the
/// conversion, but not in its public interface). The years are shifted to start in March,
/// so that the leap day is the last of its year, and by 25 eras of 400 years (146097 days
/// each) so that every year of jiff's is positive and the arithmetic unsigned.
#[inline]
fn unix_days(date: &Date) -> i64 {
    const SHIFT_ERAS: u32 = 25;
    let (month, day) = (date.month() as u32, date.day() as u32);
    let year = (i32::from(date.year()) + 400 * SHIFT_ERAS as i32) as u32 - u32::from(month <= 2);
    let (era, year_of_era) = (year / 400, year % 400);
    let day_of_year = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    let day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    i64::from(era * 146_097 + day_of_era) - 719_468 - i64::from(SHIFT_ERAS * 146_097)
}

/// The date of days since 1970-01-01, the inverse of [`unix_days`].
#[inline]
fn date_of(days: i64, rust: &'static str) -> Result<Date, BoxError> {
    let z = days + 719_468;
    let era = z.div_euclid(146_097);
    let day_of_era = z - era * 146_097;
    let year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36_524 - day_of_era / 146_096) / 365;
    let day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    let shifted_month = (5 * day_of_year + 2) / 153;
    let day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    let month = if shifted_month < 10 {
        shifted_month + 3
    } else {
        shifted_month - 9
    };
    let year = year_of_era + era * 400 + i64::from(month <= 2);
    i16::try_from(year)
        .ok()
        .and_then(|year| Date::new(year, month as i8, day as i8).ok())
        .ok_or_else(|| {
            out_of_range(
                rust,
                format_args!("the date {} days from 2000-01-01", days - UNIX_TO_PG_DAYS),
            ) as BoxError
        })
}

#[inline]
fn civil_micros(dt: &DateTime) -> Option<i64> {
    let days = unix_days(&dt.date()) - UNIX_TO_PG_DAYS;
    Some(days * super::USECS_PER_DAY + time_micros(&dt.time()))
}

conversions! {
    Date, [DATE],
    write(value, ty, out) { write_date(unix_days(value) - UNIX_TO_PG_DAYS, out) }
    read(ty, raw) {
        let days = read_date(raw, "jiff::civil::Date")?;
        let unix_days = i64::from(days) + UNIX_TO_PG_DAYS;
        // jiff's own conversion of a moment is the fast one; its timestamps end a day short of
        // its dates at either end, which the calendar arithmetic covers.
        match Timestamp::from_second(unix_days * 86_400) {
            Ok(ts) => Ok(Offset::UTC.to_datetime(ts).date()),
            Err(_) => date_of(unix_days, "jiff::civil::Date"),
        }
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
        let days = us.div_euclid(super::USECS_PER_DAY) + UNIX_TO_PG_DAYS;
        let date = date_of(days, "jiff::civil::DateTime")?;
        Ok(date.to_datetime(time_of(us.rem_euclid(super::USECS_PER_DAY))))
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
fn interval_span(i: Interval) -> Box<ValueError> {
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
            .map_err(|_| interval_span(i) as BoxError)
    }
}
