//! Dates, times, timestamps and intervals of chrono, time, jiff and the standard library: the
//! same moment gives the same bytes in every crate (the wire's own numbers, from the server's
//! documented epoch 2000-01-01), reads back equal, and whatever a type cannot hold (an
//! infinity, 24:00:00, a date beyond its range, a leap second, an offset of 16 hours, an
//! interval of mixed signs for a span) is refused with a `ValueError`.

use std::time::{Duration, SystemTime, UNIX_EPOCH};

use tarvel_types::{BytesMut, FromSql, Interval, MaybeInfinite, TimeTz, ToSql, Type, ValueError};

type BoxError = Box<dyn std::error::Error + Sync + Send>;

fn write(value: &dyn ToSql, ty: &Type) -> Result<Vec<u8>, BoxError> {
    let mut out = BytesMut::new();
    value.to_sql_checked(ty, &mut out)?;
    Ok(out.to_vec())
}

fn read<T: for<'a> FromSql<'a>>(ty: &Type, raw: &[u8]) -> Result<T, BoxError> {
    tarvel_types::from_sql_checked(ty, Some(raw))
}

/// Checks that `value` writes as `raw` and reads back from it equal.
#[track_caller]
fn both_ways<T: ToSql + for<'a> FromSql<'a> + PartialEq + std::fmt::Debug>(
    value: T,
    ty: &Type,
    raw: &[u8],
) {
    assert_eq!(
        write(&value, ty).unwrap(),
        raw,
        "{value:?} as {}",
        ty.name()
    );
    assert_eq!(
        read::<T>(ty, raw).unwrap(),
        value,
        "{raw:?} as {}",
        ty.name()
    );
}

fn value_error(err: BoxError) -> ValueError {
    match err.downcast::<ValueError>() {
        Ok(err) => *err,
        Err(err) => panic!("not a ValueError: {err}"),
    }
}

const DAY: i64 = 86_400_000_000;

/// A read that keeps only whether it failed, and why.
type Reader = fn(&Type, &[u8]) -> Result<(), BoxError>;

/// Year, month, day, hour, minute, second, microsecond.
type Civil = (i32, u8, u8, u8, u8, u8, u32);

/// Civil moments and their microseconds since 2000-01-01.
const MOMENTS: &[(Civil, i64)] = &[
    ((2000, 1, 1, 0, 0, 0, 0), 0),
    ((2000, 1, 1, 0, 0, 0, 1), 1),
    ((1999, 12, 31, 23, 59, 59, 999_999), -1),
    ((1970, 1, 1, 0, 0, 0, 0), -946_684_800_000_000),
    ((1969, 12, 31, 23, 59, 59, 500_000), -946_684_800_500_000),
    ((2024, 2, 29, 12, 34, 56, 789_012), 762_525_296_789_012),
    // 1 BC is the year 0, 45 BC the year -44.
    ((0, 12, 31, 0, 0, 0, 0), -63_082_368_000_000_000),
    ((-44, 3, 15, 12, 0, 0, 0), -64_496_001_600_000_000),
    // The server's first moment, 4714-11-24 00:00:00 BC.
    ((-4713, 11, 24, 0, 0, 0, 0), -211_813_488_000_000_000),
    ((9999, 12, 31, 23, 59, 59, 999_999), 252_455_615_999_999_999),
];

#[test]
fn every_crate_writes_a_moment_as_the_same_microseconds() {
    for &((y, mo, d, h, mi, s, us), wire) in MOMENTS {
        let raw = wire.to_be_bytes();
        let days = wire.div_euclid(DAY) as i32;
        let time_of_day = wire.rem_euclid(DAY);

        let date = chrono::NaiveDate::from_ymd_opt(y, mo.into(), d.into()).unwrap();
        let naive = date
            .and_hms_micro_opt(h.into(), mi.into(), s.into(), us)
            .unwrap();
        both_ways(naive, &Type::TIMESTAMP, &raw);
        both_ways(naive.and_utc(), &Type::TIMESTAMPTZ, &raw);
        both_ways(naive.and_utc().fixed_offset(), &Type::TIMESTAMPTZ, &raw);
        both_ways(date, &Type::DATE, &days.to_be_bytes());
        both_ways(naive.time(), &Type::TIME, &time_of_day.to_be_bytes());
        let east = chrono::FixedOffset::east_opt(5 * 3600 + 45 * 60).unwrap();
        both_ways(
            naive.and_utc().with_timezone(&east),
            &Type::TIMESTAMPTZ,
            &raw,
        );
        let local = naive.and_utc().with_timezone(&chrono::Local);
        both_ways(local, &Type::TIMESTAMPTZ, &raw);

        let month = time::Month::try_from(mo).unwrap();
        let tdate = time::Date::from_calendar_date(y, month, d).unwrap();
        let tdt = tdate.with_hms_micro(h, mi, s, us).unwrap();
        both_ways(tdt, &Type::TIMESTAMP, &raw);
        both_ways(tdt.assume_utc(), &Type::TIMESTAMPTZ, &raw);
        both_ways(tdate, &Type::DATE, &days.to_be_bytes());
        both_ways(tdt.time(), &Type::TIME, &time_of_day.to_be_bytes());

        let jdate = jiff::civil::date(y as i16, mo as i8, d as i8);
        let jdt = jdate.at(h as i8, mi as i8, s as i8, us as i32 * 1000);
        both_ways(jdt, &Type::TIMESTAMP, &raw);
        // jiff's timestamps end a day short of its civil dates.
        if let Ok(ts) = jdt.to_zoned(jiff::tz::TimeZone::UTC) {
            both_ways(ts.timestamp(), &Type::TIMESTAMPTZ, &raw);
            both_ways(ts.clone(), &Type::TIMESTAMPTZ, &raw);
        }
        both_ways(jdate, &Type::DATE, &days.to_be_bytes());
        both_ways(jdt.time(), &Type::TIME, &time_of_day.to_be_bytes());

        let unix = wire + 946_684_800_000_000;
        let system = if unix >= 0 {
            UNIX_EPOCH + Duration::from_micros(unix as u64)
        } else {
            UNIX_EPOCH - Duration::from_micros(unix.unsigned_abs())
        };
        both_ways(system, &Type::TIMESTAMP, &raw);
        both_ways(system, &Type::TIMESTAMPTZ, &raw);
    }
}

#[test]
fn nanoseconds_are_dropped_toward_the_past() {
    // 1969-12-31 23:59:59.9999995 and 2000-01-01 00:00:00.0000015.
    let before = (-946_684_800_000_001i64).to_be_bytes();
    let after = 1i64.to_be_bytes();
    let chrono_before = chrono::DateTime::from_timestamp(-1, 999_999_500).unwrap();
    assert_eq!(write(&chrono_before, &Type::TIMESTAMPTZ).unwrap(), before);
    let chrono_after = chrono::DateTime::from_timestamp(946_684_800, 1_500).unwrap();
    assert_eq!(write(&chrono_after, &Type::TIMESTAMPTZ).unwrap(), after);
    let time_before = time::OffsetDateTime::from_unix_timestamp_nanos(-500).unwrap();
    assert_eq!(write(&time_before, &Type::TIMESTAMPTZ).unwrap(), before);
    let jiff_before = jiff::Timestamp::from_nanosecond(-500).unwrap();
    assert_eq!(write(&jiff_before, &Type::TIMESTAMPTZ).unwrap(), before);
    let system_before = UNIX_EPOCH - Duration::from_nanos(500);
    assert_eq!(write(&system_before, &Type::TIMESTAMPTZ).unwrap(), before);
    let system_after = UNIX_EPOCH + Duration::from_nanos(946_684_800_000_001_500);
    assert_eq!(write(&system_after, &Type::TIMESTAMPTZ).unwrap(), after);
}

#[test]
fn infinities_are_refused_by_plain_types_and_read_by_the_wrapper() {
    let cases: [(&Type, Vec<u8>, Vec<u8>); 3] = [
        (
            &Type::TIMESTAMP,
            i64::MAX.to_be_bytes().into(),
            i64::MIN.to_be_bytes().into(),
        ),
        (
            &Type::TIMESTAMPTZ,
            i64::MAX.to_be_bytes().into(),
            i64::MIN.to_be_bytes().into(),
        ),
        (
            &Type::DATE,
            i32::MAX.to_be_bytes().into(),
            i32::MIN.to_be_bytes().into(),
        ),
    ];
    for (ty, pos, neg) in &cases {
        let plain: Vec<Reader> = if ty.oid() == Type::DATE.oid() {
            vec![
                |ty, raw| read::<chrono::NaiveDate>(ty, raw).map(drop),
                |ty, raw| read::<time::Date>(ty, raw).map(drop),
                |ty, raw| read::<jiff::civil::Date>(ty, raw).map(drop),
            ]
        } else if ty.oid() == Type::TIMESTAMP.oid() {
            vec![
                |ty, raw| read::<chrono::NaiveDateTime>(ty, raw).map(drop),
                |ty, raw| read::<time::PrimitiveDateTime>(ty, raw).map(drop),
                |ty, raw| read::<jiff::civil::DateTime>(ty, raw).map(drop),
                |ty, raw| read::<SystemTime>(ty, raw).map(drop),
            ]
        } else {
            vec![
                |ty, raw| read::<chrono::DateTime<chrono::Utc>>(ty, raw).map(drop),
                |ty, raw| read::<time::OffsetDateTime>(ty, raw).map(drop),
                |ty, raw| read::<jiff::Timestamp>(ty, raw).map(drop),
                |ty, raw| read::<jiff::Zoned>(ty, raw).map(drop),
                |ty, raw| read::<SystemTime>(ty, raw).map(drop),
            ]
        };
        for read_plain in plain {
            for (raw, value) in [(pos, "infinity"), (neg, "-infinity")] {
                let err = value_error(read_plain(ty, raw).unwrap_err());
                assert!(
                    matches!(err, ValueError::NotFinite { value: v, .. } if v == value),
                    "{err:?}"
                );
                let text = err.to_string();
                assert!(
                    text.contains(ty.name()) && text.contains("MaybeInfinite"),
                    "{text}"
                );
            }
        }
    }
    type Wrapped = MaybeInfinite<chrono::NaiveDate>;
    both_ways(Wrapped::PosInfinity, &Type::DATE, &i32::MAX.to_be_bytes());
    both_ways(Wrapped::NegInfinity, &Type::DATE, &i32::MIN.to_be_bytes());
    let epoch = chrono::NaiveDate::from_ymd_opt(2000, 1, 1).unwrap();
    both_ways(Wrapped::Value(epoch), &Type::DATE, &[0; 4]);
    type Moment = MaybeInfinite<jiff::Timestamp>;
    both_ways(
        Moment::PosInfinity,
        &Type::TIMESTAMPTZ,
        &i64::MAX.to_be_bytes(),
    );
    both_ways(
        Moment::NegInfinity,
        &Type::TIMESTAMPTZ,
        &i64::MIN.to_be_bytes(),
    );
    type Stamp = MaybeInfinite<SystemTime>;
    both_ways(
        Stamp::NegInfinity,
        &Type::TIMESTAMP,
        &i64::MIN.to_be_bytes(),
    );
    assert!(!<MaybeInfinite<Interval> as ToSql>::accepts(
        &Type::INTERVAL
    ));
}

#[test]
fn values_beyond_either_side_are_refused() {
    let out_of_range = |err: BoxError| {
        let err = value_error(err);
        assert!(matches!(err, ValueError::OutOfRange { .. }), "{err:?}");
        err.to_string()
    };
    // The server's last timestamp, 294276-12-31 23:59:59.999999, is beyond every crate but
    // the standard library's.
    let last = 9_223_371_331_199_999_999i64.to_be_bytes();
    out_of_range(read::<chrono::NaiveDateTime>(&Type::TIMESTAMP, &last).unwrap_err());
    out_of_range(read::<time::PrimitiveDateTime>(&Type::TIMESTAMP, &last).unwrap_err());
    out_of_range(read::<jiff::Timestamp>(&Type::TIMESTAMPTZ, &last).unwrap_err());
    let system: SystemTime = read(&Type::TIMESTAMPTZ, &last).unwrap();
    assert_eq!(write(&system, &Type::TIMESTAMPTZ).unwrap(), last);
    // One microsecond further is beyond the server, and is what `infinity` is next to.
    let past_last = system + Duration::from_micros(1);
    let text = out_of_range(write(&past_last, &Type::TIMESTAMPTZ).unwrap_err());
    assert!(text.contains("294276-12-31"), "{text}");
    let far = UNIX_EPOCH + Duration::from_secs(i64::MAX as u64 / 2);
    out_of_range(write(&far, &Type::TIMESTAMP).unwrap_err());
    // Before 4714-11-24 BC.
    let early = chrono::NaiveDate::from_ymd_opt(-4713, 11, 23).unwrap();
    out_of_range(write(&early, &Type::DATE).unwrap_err());
    out_of_range(write(&early.and_hms_opt(23, 59, 59).unwrap(), &Type::TIMESTAMP).unwrap_err());
    out_of_range(write(&chrono::NaiveDate::MIN, &Type::DATE).unwrap_err());
    let early = time::Date::from_calendar_date(-4713, time::Month::November, 23).unwrap();
    out_of_range(write(&early, &Type::DATE).unwrap_err());
    out_of_range(write(&jiff::civil::Date::MIN, &Type::DATE).unwrap_err());
    // The server's last date, 5874897-12-31, is beyond every crate; chrono's last is not.
    let last_date = 2_145_031_948i32.to_be_bytes();
    out_of_range(read::<chrono::NaiveDate>(&Type::DATE, &last_date).unwrap_err());
    out_of_range(read::<time::Date>(&Type::DATE, &last_date).unwrap_err());
    out_of_range(read::<jiff::civil::Date>(&Type::DATE, &last_date).unwrap_err());
    both_ways(
        chrono::NaiveDate::MAX,
        &Type::DATE,
        &95_015_279i32.to_be_bytes(),
    );
    // Next to the infinities: beyond the crates, not infinite.
    for raw in [i64::MAX - 1, i64::MIN + 1].map(i64::to_be_bytes) {
        out_of_range(read::<chrono::NaiveDateTime>(&Type::TIMESTAMP, &raw).unwrap_err());
        out_of_range(read::<jiff::civil::DateTime>(&Type::TIMESTAMP, &raw).unwrap_err());
        out_of_range(read::<time::OffsetDateTime>(&Type::TIMESTAMPTZ, &raw).unwrap_err());
    }
    // A leap second has no place in the server's times.
    let leap = chrono::NaiveTime::from_hms_nano_opt(23, 59, 59, 1_500_000_000).unwrap();
    out_of_range(write(&leap, &Type::TIME).unwrap_err());
}

#[test]
fn times_of_day_and_their_offsets() {
    let day = DAY.to_be_bytes();
    both_ways(
        chrono::NaiveTime::from_hms_micro_opt(23, 59, 59, 999_999).unwrap(),
        &Type::TIME,
        &(DAY - 1).to_be_bytes(),
    );
    // 24:00:00 is a time of the server's, and of none of the crates.
    for err in [
        read::<chrono::NaiveTime>(&Type::TIME, &day).unwrap_err(),
        read::<time::Time>(&Type::TIME, &day).unwrap_err(),
        read::<jiff::civil::Time>(&Type::TIME, &day).unwrap_err(),
    ] {
        let text = value_error(err).to_string();
        assert!(text.contains("24:00:00"), "{text}");
    }
    for raw in [-1, DAY + 1, i64::MAX].map(i64::to_be_bytes) {
        let err = value_error(read::<time::Time>(&Type::TIME, &raw).unwrap_err());
        assert!(matches!(err, ValueError::Invalid { .. }), "{err:?}");
    }

    // Offsets east of UTC are negative on the wire.
    let noon = 12 * 3_600_000_000i64;
    for east in [
        0i32,
        5 * 3600 + 45 * 60,
        -(9 * 3600 + 30 * 60),
        14 * 3600,
        16 * 3600 - 1,
        1 - 16 * 3600,
    ] {
        let mut raw = noon.to_be_bytes().to_vec();
        raw.extend((-east).to_be_bytes());
        both_ways(
            TimeTz {
                time: noon,
                offset: east,
            },
            &Type::TIMETZ,
            &raw,
        );
        let time = chrono::NaiveTime::from_hms_opt(12, 0, 0).unwrap();
        let offset = chrono::FixedOffset::east_opt(east).unwrap();
        both_ways(TimeTz { time, offset }, &Type::TIMETZ, &raw);
        let offset = time::UtcOffset::from_whole_seconds(east).unwrap();
        both_ways(
            TimeTz {
                time: time::Time::from_hms(12, 0, 0).unwrap(),
                offset,
            },
            &Type::TIMETZ,
            &raw,
        );
        let offset = jiff::tz::Offset::from_seconds(east).unwrap();
        both_ways(
            TimeTz {
                time: jiff::civil::time(12, 0, 0, 0),
                offset,
            },
            &Type::TIMETZ,
            &raw,
        );
    }
    let mut midnight_end = day.to_vec();
    midnight_end.extend(3600i32.to_be_bytes());
    both_ways(
        TimeTz {
            time: DAY,
            offset: -3600,
        },
        &Type::TIMETZ,
        &midnight_end,
    );
    assert!(read::<TimeTz<time::Time, time::UtcOffset>>(&Type::TIMETZ, &midnight_end).is_err());
    // The server's limit is below 16 hours either way.
    let sixteen = jiff::tz::Offset::from_seconds(16 * 3600).unwrap();
    let err = write(
        &TimeTz {
            time: jiff::civil::time(1, 0, 0, 0),
            offset: sixteen,
        },
        &Type::TIMETZ,
    );
    let text = value_error(err.unwrap_err()).to_string();
    assert!(text.contains("16 hours"), "{text}");
    let mut raw = noon.to_be_bytes().to_vec();
    raw.extend((16 * 3600i32).to_be_bytes());
    assert!(read::<TimeTz<i64, i32>>(&Type::TIMETZ, &raw).is_err());
}

#[test]
fn intervals_convert_only_where_exact() {
    let raw = |us: i64, days: i32, months: i32| {
        let mut raw = us.to_be_bytes().to_vec();
        raw.extend(days.to_be_bytes());
        raw.extend(months.to_be_bytes());
        raw
    };
    let mixed = Interval {
        months: 14,
        days: -3,
        microseconds: 14_706_000_007,
    };
    both_ways(mixed, &Type::INTERVAL, &raw(14_706_000_007, -3, 14));
    let extremes = Interval {
        months: i32::MIN,
        days: i32::MAX,
        microseconds: i64::MIN,
    };
    both_ways(
        extremes,
        &Type::INTERVAL,
        &raw(i64::MIN, i32::MAX, i32::MIN),
    );

    // Spans: one sign for all units; years are months, weeks days.
    let span = jiff::Span::new()
        .years(1)
        .months(2)
        .weeks(1)
        .days(3)
        .hours(4)
        .minutes(5)
        .seconds(6)
        .microseconds(7);
    assert_eq!(
        write(&span, &Type::INTERVAL).unwrap(),
        raw(14_706_000_007, 10, 14)
    );
    let read_span: jiff::Span = read(&Type::INTERVAL, &raw(14_706_000_007, 10, 14)).unwrap();
    assert_eq!(
        read_span.fieldwise(),
        jiff::Span::new()
            .months(14)
            .days(10)
            .hours(4)
            .minutes(5)
            .seconds(6)
            .microseconds(7)
            .fieldwise()
    );
    let negative: jiff::Span = read(&Type::INTERVAL, &raw(-1, -1, -1)).unwrap();
    assert_eq!(
        negative.fieldwise(),
        jiff::Span::new()
            .months(-1)
            .days(-1)
            .microseconds(-1)
            .fieldwise()
    );
    let err = value_error(read::<jiff::Span>(&Type::INTERVAL, &raw(0, -3, 14)).unwrap_err());
    assert!(err.to_string().contains("share one sign"), "{err}");
    assert!(read::<jiff::Span>(&Type::INTERVAL, &raw(0, 0, i32::MAX)).is_err());

    // Durations: no months, no days.
    both_ways(
        chrono::TimeDelta::microseconds(-90_000_001),
        &Type::INTERVAL,
        &raw(-90_000_001, 0, 0),
    );
    both_ways(
        time::Duration::microseconds(i64::MAX),
        &Type::INTERVAL,
        &raw(i64::MAX, 0, 0),
    );
    both_ways(
        jiff::SignedDuration::from_micros(i64::MIN),
        &Type::INTERVAL,
        &raw(i64::MIN, 0, 0),
    );
    for raw in [raw(0, 1, 0), raw(5, 0, -1)] {
        for err in [
            read::<chrono::TimeDelta>(&Type::INTERVAL, &raw).unwrap_err(),
            read::<time::Duration>(&Type::INTERVAL, &raw).unwrap_err(),
            read::<jiff::SignedDuration>(&Type::INTERVAL, &raw).unwrap_err(),
        ] {
            let text = value_error(err).to_string();
            assert!(text.contains("tarvel_types::Interval"), "{text}");
        }
    }
    let huge = time::Duration::new(i64::MAX, 0);
    assert!(write(&huge, &Type::INTERVAL).is_err());
}

#[test]
fn each_type_accepts_its_database_types_only() {
    assert!(<chrono::NaiveDateTime as ToSql>::accepts(&Type::TIMESTAMP));
    assert!(!<chrono::NaiveDateTime as ToSql>::accepts(
        &Type::TIMESTAMPTZ
    ));
    assert!(!<chrono::DateTime<chrono::Utc> as FromSql>::accepts(
        &Type::TIMESTAMP
    ));
    assert!(<SystemTime as FromSql>::accepts(&Type::TIMESTAMP));
    assert!(<SystemTime as FromSql>::accepts(&Type::TIMESTAMPTZ));
    assert!(!<SystemTime as FromSql>::accepts(&Type::DATE));
    assert!(<Vec<jiff::civil::Date> as FromSql>::accepts(
        &Type::DATE_ARRAY
    ));
    assert!(!<time::Time as ToSql>::accepts(&Type::TIMETZ));
    // Short or long bytes are refused, not read.
    assert!(read::<chrono::NaiveDate>(&Type::DATE, &[0; 3]).is_err());
    assert!(read::<Interval>(&Type::INTERVAL, &[0; 17]).is_err());
    assert!(read::<MaybeInfinite<SystemTime>>(&Type::TIMESTAMP, &[0xff; 7]).is_err());
}
