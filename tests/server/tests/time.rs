//! Dates, times, timestamps and intervals of chrono, time, jiff and the standard library against a
//! real server: each value written in binary COPY is printed by the server as its documentation
//! says (ISO dates, `BC` for the years before 1, `+00` for UTC, `24:00:00`, intervals in the
//! `postgres` style), the server's own value of that text has the same bytes, and both read back
//! equal; the edges are the epoch 2000-01-01, dates before 1970 and BC, the server's first and
//! last moments, microseconds, offsets of +05:45, -09:30, +14 and -15:59:59, and intervals mixing
//! months, days and microseconds. What a type cannot hold (an infinity, 24:00:00, a date beyond
//! its crate) is refused by name.

mod values;

use std::time::{Duration, SystemTime, UNIX_EPOCH};

use chrono::{DateTime, FixedOffset, NaiveDate, NaiveDateTime, NaiveTime, TimeDelta, Utc};
use tarvel_server_tests::Server;
use tarvel_types::{BytesMut, FromSql, Interval, IsNull, MaybeInfinite, TimeTz, ToSql, Type};
use values::{refused, round_trip};

type BoxError = Box<dyn std::error::Error + Sync + Send>;
type Civil = (i32, u8, u8, u8, u8, u8, u32);
/// Hour, minute, second, microsecond.
type Clock = (u8, u8, u8, u32);

/// Timestamps as the server prints them (DateStyle ISO), with their civil fields.
const STAMPS: &[(&str, Civil)] = &[
    ("2000-01-01 00:00:00", (2000, 1, 1, 0, 0, 0, 0)),
    (
        "1999-12-31 23:59:59.999999",
        (1999, 12, 31, 23, 59, 59, 999_999),
    ),
    ("2000-01-01 00:00:00.000001", (2000, 1, 1, 0, 0, 0, 1)),
    ("1969-07-20 20:17:40.5", (1969, 7, 20, 20, 17, 40, 500_000)),
    ("1900-02-28 23:00:00", (1900, 2, 28, 23, 0, 0, 0)),
    (
        "2024-02-29 12:34:56.789012",
        (2024, 2, 29, 12, 34, 56, 789_012),
    ),
    ("0001-01-01 00:00:00", (1, 1, 1, 0, 0, 0, 0)),
    (
        "0001-12-31 23:59:59.999999 BC",
        (0, 12, 31, 23, 59, 59, 999_999),
    ),
    ("0045-03-15 12:00:00 BC", (-44, 3, 15, 12, 0, 0, 0)),
    // The server's first moment.
    ("4714-11-24 00:00:00 BC", (-4713, 11, 24, 0, 0, 0, 0)),
    (
        "9999-12-31 23:59:59.999999",
        (9999, 12, 31, 23, 59, 59, 999_999),
    ),
];

/// The server's last moment, in microseconds from 2000-01-01.
const LAST: i64 = 9_223_371_331_199_999_999;

fn chrono_dt(&(y, mo, d, h, mi, s, us): &Civil) -> NaiveDateTime {
    NaiveDate::from_ymd_opt(y, mo.into(), d.into())
        .unwrap()
        .and_hms_micro_opt(h.into(), mi.into(), s.into(), us)
        .unwrap()
}

fn time_dt(&(y, mo, d, h, mi, s, us): &Civil) -> time::PrimitiveDateTime {
    time::Date::from_calendar_date(y, time::Month::try_from(mo).unwrap(), d)
        .unwrap()
        .with_hms_micro(h, mi, s, us)
        .unwrap()
}

fn jiff_dt(&(y, mo, d, h, mi, s, us): &Civil) -> jiff::civil::DateTime {
    jiff::civil::date(y as i16, mo as i8, d as i8).at(h as i8, mi as i8, s as i8, us as i32 * 1000)
}

/// The moment `us` microseconds from 2000-01-01 in UTC.
fn system(us: i64) -> SystemTime {
    let unix = i128::from(us) + 946_684_800_000_000;
    let d = Duration::from_micros(unix.unsigned_abs() as u64);
    if unix >= 0 {
        UNIX_EPOCH + d
    } else {
        UNIX_EPOCH - d
    }
}

fn micros(civil: &Civil) -> i64 {
    chrono_dt(civil).and_utc().timestamp_micros() - 946_684_800_000_000
}

fn cases<T>(
    texts: &[(&'static str, Civil)],
    suffix: &str,
    f: impl Fn(&Civil) -> T,
) -> Vec<(String, T)> {
    texts
        .iter()
        .map(|(text, civil)| {
            let text = match text.strip_suffix(" BC") {
                Some(ad) => format!("{ad}{suffix} BC"),
                None => format!("{text}{suffix}"),
            };
            (text, f(civil))
        })
        .collect()
}

fn borrowed<T>(cases: &[(String, T)]) -> Vec<(&str, T)>
where
    T: Clone,
{
    cases.iter().map(|(t, v)| (t.as_str(), v.clone())).collect()
}

#[test]
fn timestamps_of_every_crate() {
    let Some(server) = Server::connect("time_stamps") else {
        return;
    };
    let (ts, tstz) = (&Type::TIMESTAMP, &Type::TIMESTAMPTZ);
    round_trip(
        &server,
        "c_naive",
        "timestamp",
        ts,
        &borrowed(&cases(STAMPS, "", chrono_dt)),
    );
    round_trip(
        &server,
        "c_utc",
        "timestamptz",
        tstz,
        &borrowed(&cases(STAMPS, "+00", |c| chrono_dt(c).and_utc())),
    );
    // A moment at another offset is the same moment, printed in UTC.
    let east = FixedOffset::east_opt(5 * 3600 + 45 * 60).unwrap();
    let at_east = cases(STAMPS, "+00", |c| {
        chrono_dt(c).and_utc().with_timezone(&east)
    });
    round_trip::<DateTime<FixedOffset>>(
        &server,
        "c_fixed",
        "timestamptz",
        tstz,
        &borrowed(&at_east),
    );
    let local = cases(STAMPS, "+00", |c| {
        chrono_dt(c).and_utc().with_timezone(&chrono::Local)
    });
    round_trip(&server, "c_local", "timestamptz", tstz, &borrowed(&local));

    round_trip(
        &server,
        "t_prim",
        "timestamp",
        ts,
        &borrowed(&cases(STAMPS, "", time_dt)),
    );
    let offset = cases(STAMPS, "+00", |c| time_dt(c).assume_utc());
    round_trip(&server, "t_off", "timestamptz", tstz, &borrowed(&offset));

    round_trip(
        &server,
        "j_civil",
        "timestamp",
        ts,
        &borrowed(&cases(STAMPS, "", jiff_dt)),
    );
    // jiff's timestamps end a day before its civil dates do.
    let jiff_stamps = &STAMPS[..STAMPS.len() - 1];
    let stamps = cases(jiff_stamps, "+00", |c| {
        jiff_dt(c)
            .to_zoned(jiff::tz::TimeZone::UTC)
            .unwrap()
            .timestamp()
    });
    round_trip(&server, "j_ts", "timestamptz", tstz, &borrowed(&stamps));
    let zoned = cases(jiff_stamps, "+00", |c| {
        jiff_dt(c).to_zoned(jiff::tz::TimeZone::UTC).unwrap()
    });
    round_trip(&server, "j_zoned", "timestamptz", tstz, &borrowed(&zoned));

    // The standard library's reach past every crate, to the server's last moment.
    let mut systems = cases(STAMPS, "", |c| system(micros(c)));
    systems.push(("294276-12-31 23:59:59.999999".into(), system(LAST)));
    round_trip(&server, "s_ts", "timestamp", ts, &borrowed(&systems));
    let mut systems = cases(STAMPS, "+00", |c| system(micros(c)));
    systems.push(("294276-12-31 23:59:59.999999+00".into(), system(LAST)));
    round_trip(&server, "s_tstz", "timestamptz", tstz, &borrowed(&systems));

    // The infinities, through the wrapper.
    let infinite = [
        ("infinity", MaybeInfinite::PosInfinity),
        ("-infinity", MaybeInfinite::NegInfinity),
        ("2000-01-01 00:00:00+00", MaybeInfinite::Value(system(0))),
    ];
    round_trip(&server, "s_inf", "timestamptz", tstz, &infinite);
    let infinite = [
        ("-infinity", MaybeInfinite::NegInfinity),
        (
            "0045-03-15 12:00:00 BC",
            MaybeInfinite::Value(chrono_dt(&(-44, 3, 15, 12, 0, 0, 0))),
        ),
        ("infinity", MaybeInfinite::PosInfinity),
    ];
    round_trip(&server, "c_inf", "timestamp", ts, &infinite);

    // In arrays too, each element on its own.
    let utc = |c: &Civil| MaybeInfinite::Value(chrono_dt(c).and_utc());
    let array = [(
        r#"{infinity,"1969-07-20 20:17:40.5+00",-infinity,"0045-03-15 12:00:00+00 BC"}"#,
        vec![
            MaybeInfinite::PosInfinity,
            utc(&(1969, 7, 20, 20, 17, 40, 500_000)),
            MaybeInfinite::NegInfinity,
            utc(&(-44, 3, 15, 12, 0, 0, 0)),
        ],
    )];
    round_trip(
        &server,
        "c_inf_array",
        "timestamptz[]",
        &Type::TIMESTAMPTZ_ARRAY,
        &array,
    );

    // Plain types refuse them, and refuse what their crate cannot hold.
    for expr in ["'infinity'::timestamp", "'-infinity'::timestamp"] {
        for err in [
            refused::<NaiveDateTime>(&server, expr, ts),
            refused::<time::PrimitiveDateTime>(&server, expr, ts),
            refused::<jiff::civil::DateTime>(&server, expr, ts),
            refused::<SystemTime>(&server, expr, ts),
        ] {
            assert!(
                err.contains("infinity cannot be read into") && err.contains("MaybeInfinite"),
                "{err}"
            );
        }
    }
    for err in [
        refused::<DateTime<Utc>>(&server, "'infinity'::timestamptz", tstz),
        refused::<jiff::Timestamp>(&server, "'-infinity'::timestamptz", tstz),
    ] {
        assert!(err.contains("the timestamptz value"), "{err}");
    }
    let last = "'294276-12-31 23:59:59.999999'::timestamp";
    for err in [
        refused::<NaiveDateTime>(&server, last, ts),
        refused::<time::PrimitiveDateTime>(&server, last, ts),
        refused::<jiff::civil::DateTime>(&server, last, ts),
    ] {
        assert!(err.contains("is out of the range of"), "{err}");
    }
}

#[test]
fn dates_of_every_crate() {
    let Some(server) = Server::connect("time_dates") else {
        return;
    };
    let days: Vec<(&str, Civil)> = STAMPS
        .iter()
        .map(|(text, c)| {
            let (date, bc) = (&text[..10], text.ends_with(" BC"));
            let text = if bc {
                format!("{date} BC")
            } else {
                date.to_string()
            };
            (&*Box::leak(text.into_boxed_str()), *c)
        })
        .collect();
    let date = &Type::DATE;
    let chrono: Vec<(&str, NaiveDate)> = days
        .iter()
        .map(|(t, c)| (*t, chrono_dt(c).date()))
        .collect();
    round_trip(&server, "c_date", "date", date, &chrono);
    let time: Vec<(&str, time::Date)> = days.iter().map(|(t, c)| (*t, time_dt(c).date())).collect();
    round_trip(&server, "t_date", "date", date, &time);
    let jiff: Vec<(&str, jiff::civil::Date)> =
        days.iter().map(|(t, c)| (*t, jiff_dt(c).date())).collect();
    round_trip(&server, "j_date", "date", date, &jiff);
    let wide = [
        ("262142-12-31", MaybeInfinite::Value(NaiveDate::MAX)),
        ("infinity", MaybeInfinite::PosInfinity),
        ("-infinity", MaybeInfinite::NegInfinity),
    ];
    round_trip(&server, "c_date_inf", "date", date, &wide);

    let last = "'5874897-12-31'::date";
    for err in [
        refused::<NaiveDate>(&server, last, date),
        refused::<time::Date>(&server, last, date),
        refused::<jiff::civil::Date>(&server, last, date),
    ] {
        assert!(
            err.contains("the date 2145031948 days from 2000-01-01 is out of the range"),
            "{err}"
        );
    }
    let err = refused::<NaiveDate>(&server, "'infinity'::date", date);
    assert!(err.contains("the date value infinity"), "{err}");
    // Before the server's first date: refused before anything is sent.
    let mut out = BytesMut::new();
    let early = NaiveDate::from_ymd_opt(-4713, 11, 23).unwrap();
    let err = early.to_sql_checked(date, &mut out).unwrap_err();
    assert!(err.to_string().contains("4714-11-24 BC"), "{err}");
}

#[test]
fn times_of_day_with_and_without_offsets() {
    let Some(server) = Server::connect("time_times") else {
        return;
    };
    let times: [(&str, Clock); 4] = [
        ("00:00:00", (0, 0, 0, 0)),
        ("23:59:59.999999", (23, 59, 59, 999_999)),
        ("12:34:56.789", (12, 34, 56, 789_000)),
        ("00:00:00.000001", (0, 0, 0, 1)),
    ];
    let ty = &Type::TIME;
    let chrono: Vec<_> = times
        .iter()
        .map(|&(t, (h, m, s, us))| {
            (
                t,
                NaiveTime::from_hms_micro_opt(h.into(), m.into(), s.into(), us).unwrap(),
            )
        })
        .collect();
    round_trip(&server, "c_time", "time", ty, &chrono);
    let time: Vec<_> = times
        .iter()
        .map(|&(t, (h, m, s, us))| (t, time::Time::from_hms_micro(h, m, s, us).unwrap()))
        .collect();
    round_trip(&server, "t_time", "time", ty, &time);
    let jiff: Vec<_> = times
        .iter()
        .map(|&(t, (h, m, s, us))| {
            (
                t,
                jiff::civil::time(h as i8, m as i8, s as i8, us as i32 * 1000),
            )
        })
        .collect();
    round_trip(&server, "j_time", "time", ty, &jiff);
    for err in [
        refused::<NaiveTime>(&server, "'24:00:00'::time", ty),
        refused::<time::Time>(&server, "'24:00:00'::time", ty),
        refused::<jiff::civil::Time>(&server, "'24:00:00'::time", ty),
    ] {
        assert!(
            err.contains("the time 24:00:00 is out of the range of"),
            "{err}"
        );
    }

    // Offsets east of UTC, as the server prints them.
    let zoned: [(&str, Clock, i32); 5] = [
        ("12:00:00+05:45", (12, 0, 0, 0), 5 * 3600 + 45 * 60),
        ("12:00:00-09:30", (12, 0, 0, 0), -(9 * 3600 + 30 * 60)),
        ("00:00:00+14", (0, 0, 0, 0), 14 * 3600),
        (
            "23:59:59.999999-15:59:59",
            (23, 59, 59, 999_999),
            -(16 * 3600 - 1),
        ),
        ("01:02:03.000004+00", (1, 2, 3, 4), 0),
    ];
    let ty = &Type::TIMETZ;
    let chrono: Vec<_> = zoned
        .iter()
        .map(|&(t, (h, m, s, us), east)| {
            let time = NaiveTime::from_hms_micro_opt(h.into(), m.into(), s.into(), us).unwrap();
            (
                t,
                TimeTz {
                    time,
                    offset: FixedOffset::east_opt(east).unwrap(),
                },
            )
        })
        .collect();
    round_trip(&server, "c_timetz", "timetz", ty, &chrono);
    let time: Vec<_> = zoned
        .iter()
        .map(|&(t, (h, m, s, us), east)| {
            let time = time::Time::from_hms_micro(h, m, s, us).unwrap();
            (
                t,
                TimeTz {
                    time,
                    offset: time::UtcOffset::from_whole_seconds(east).unwrap(),
                },
            )
        })
        .collect();
    round_trip(&server, "t_timetz", "timetz", ty, &time);
    let jiff: Vec<_> = zoned
        .iter()
        .map(|&(t, (h, m, s, us), east)| {
            let time = jiff::civil::time(h as i8, m as i8, s as i8, us as i32 * 1000);
            (
                t,
                TimeTz {
                    time,
                    offset: jiff::tz::Offset::from_seconds(east).unwrap(),
                },
            )
        })
        .collect();
    round_trip(&server, "j_timetz", "timetz", ty, &jiff);
    let mut plain: Vec<_> = zoned
        .iter()
        .map(|&(t, (h, m, s, us), east)| {
            let us = ((i64::from(h) * 60 + i64::from(m)) * 60 + i64::from(s)) * 1_000_000
                + i64::from(us);
            (
                t,
                TimeTz {
                    time: us,
                    offset: east,
                },
            )
        })
        .collect();
    plain.push((
        "24:00:00-15:59:59",
        TimeTz {
            time: 86_400_000_000,
            offset: -(16 * 3600 - 1),
        },
    ));
    round_trip(&server, "timetz", "timetz", ty, &plain);
}

/// A span compared unit by unit (jiff's own `Span` compares no other way).
#[derive(Debug, Clone)]
struct Span(jiff::Span);

impl PartialEq for Span {
    fn eq(&self, other: &Span) -> bool {
        self.0.fieldwise() == other.0.fieldwise()
    }
}

impl ToSql for Span {
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        self.0.to_sql(ty, out)
    }

    fn accepts(ty: &Type) -> bool {
        <jiff::Span as ToSql>::accepts(ty)
    }

    tarvel_types::to_sql_checked!();
}

impl<'a> FromSql<'a> for Span {
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        jiff::Span::from_sql(ty, raw).map(Span)
    }

    fn accepts(ty: &Type) -> bool {
        <jiff::Span as FromSql>::accepts(ty)
    }
}

#[test]
fn intervals_mixing_months_days_and_microseconds() {
    let Some(server) = Server::connect("time_intervals") else {
        return;
    };
    let ty = &Type::INTERVAL;
    let interval = |months, days, microseconds| Interval {
        months,
        days,
        microseconds,
    };
    round_trip(
        &server,
        "intervals",
        "interval",
        ty,
        &[
            ("00:00:00", interval(0, 0, 0)),
            ("00:00:00.000001", interval(0, 0, 1)),
            (
                "1 year 2 mons -3 days +04:05:06.000007",
                interval(14, -3, 14_706_000_007),
            ),
            (
                "-1 years -2 mons +3 days -04:05:06",
                interval(-14, 3, -14_706_000_000),
            ),
            ("1 mon -00:00:00.000001", interval(1, 0, -1)),
            (
                "178956970 years 7 mons 2147483647 days 2562047788:00:54.775807",
                interval(i32::MAX, i32::MAX, i64::MAX),
            ),
            // One microsecond above the least: the server prints i64::MIN microseconds as
            // -2562047788:00:54.775808 but refuses that text as input.
            (
                "-178956970 years -8 mons -2147483648 days -2562047788:00:54.775807",
                interval(i32::MIN, i32::MIN, i64::MIN + 1),
            ),
        ],
    );
    let span = |months: i32, days: i32, h: i64, m: i64, s: i64, us: i64| {
        Span(
            jiff::Span::new()
                .months(months)
                .days(days)
                .hours(h)
                .minutes(m)
                .seconds(s)
                .microseconds(us),
        )
    };
    round_trip(
        &server,
        "spans",
        "interval",
        ty,
        &[
            (
                "1 year 2 mons 10 days 04:05:06.000007",
                span(14, 10, 4, 5, 6, 7),
            ),
            (
                "-1 years -2 mons -3 days -00:00:00.000001",
                span(-14, -3, 0, 0, 0, -1),
            ),
            ("175307616:00:00", span(0, 0, 175_307_616, 0, 0, 0)),
        ],
    );
    let err = refused::<Span>(&server, "'1 mon -1 day'::interval", ty);
    assert!(err.contains("share one sign"), "{err}");

    let durations = [
        ("-00:00:01.000001", -1_000_001i64),
        ("2562047788:00:54.775807", i64::MAX),
        ("00:00:00", 0),
    ];
    let chrono: Vec<_> = durations
        .iter()
        .map(|&(t, us)| (t, TimeDelta::microseconds(us)))
        .collect();
    round_trip(&server, "c_delta", "interval", ty, &chrono);
    let time: Vec<_> = durations
        .iter()
        .map(|&(t, us)| (t, time::Duration::microseconds(us)))
        .collect();
    round_trip(&server, "t_duration", "interval", ty, &time);
    let jiff: Vec<_> = durations
        .iter()
        .map(|&(t, us)| (t, jiff::SignedDuration::from_micros(us)))
        .collect();
    round_trip(&server, "j_duration", "interval", ty, &jiff);
    for err in [
        refused::<TimeDelta>(&server, "'1 day'::interval", ty),
        refused::<time::Duration>(&server, "'1 mon'::interval", ty),
        refused::<jiff::SignedDuration>(&server, "'-1 day 1 second'::interval", ty),
    ] {
        assert!(
            err.contains("months and days have no fixed length"),
            "{err}"
        );
    }
}
