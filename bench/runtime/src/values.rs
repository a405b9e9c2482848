//! The conversions of dates and times (chrono, time, jiff, the standard library), numerics
//! (rust_decimal, bigdecimal), uuids and json against hand-written ones that do the same work
//! with the same checks, in the plain way: each pair is checked to give the same bytes or
//! values before it is timed, and then the allocations of one call of each are counted.

use std::fmt::Write as _;
use std::hint::black_box;
use std::str::FromStr;
use std::time::{Duration, SystemTime, UNIX_EPOCH};

use bigdecimal::BigDecimal;
use bytes::{BufMut, BytesMut};
use chrono::{DateTime, Datelike, NaiveDate, NaiveDateTime, NaiveTime, Timelike, Utc};
use rust_decimal::Decimal;
use tarvel_types::{FromSql, Interval, Json, TimeTz, ToSql, Type};

use crate::{allocations, BoxError, Report, N};

/// Microseconds from 1970-01-01 to 2000-01-01.
const UNIX: i64 = 946_684_800_000_000;
const DAY: i64 = 86_400_000_000;
const TS_MIN: i64 = -211_813_488_000_000_000;
const TS_END: i64 = 9_223_371_331_200_000_000;
const DATE_MIN: i64 = -2_451_545;
const DATE_MAX: i64 = 2_145_031_948;

fn err(what: &'static str) -> BoxError {
    what.into()
}

fn be8(raw: &[u8]) -> Result<[u8; 8], BoxError> {
    raw.try_into().map_err(|_| err("size"))
}

fn be4(raw: &[u8]) -> Result<[u8; 4], BoxError> {
    raw.try_into().map_err(|_| err("size"))
}

fn finite_micros(raw: &[u8]) -> Result<i64, BoxError> {
    let us = i64::from_be_bytes(be8(raw)?);
    if us == i64::MAX || us == i64::MIN {
        return Err(err("infinite"));
    }
    Ok(us)
}

fn finite_days(raw: &[u8]) -> Result<i32, BoxError> {
    let days = i32::from_be_bytes(be4(raw)?);
    if days == i32::MAX || days == i32::MIN {
        return Err(err("infinite"));
    }
    Ok(days)
}

fn put_micros(us: i64, out: &mut BytesMut) -> Result<(), BoxError> {
    if !(TS_MIN..TS_END).contains(&us) {
        return Err(err("range"));
    }
    out.extend_from_slice(&us.to_be_bytes());
    Ok(())
}

fn put_days(days: i64, out: &mut BytesMut) -> Result<(), BoxError> {
    if !(DATE_MIN..=DATE_MAX).contains(&days) {
        return Err(err("range"));
    }
    out.extend_from_slice(&(days as i32).to_be_bytes());
    Ok(())
}

// Hand-written readers and writers.

fn hand_chrono_naive(raw: &[u8]) -> Result<NaiveDateTime, BoxError> {
    let us = finite_micros(raw)?;
    let dt = us
        .checked_add(UNIX)
        .and_then(DateTime::from_timestamp_micros);
    Ok(dt.ok_or_else(|| err("range"))?.naive_utc())
}

fn hand_chrono_utc(raw: &[u8]) -> Result<DateTime<Utc>, BoxError> {
    let us = finite_micros(raw)?;
    us.checked_add(UNIX)
        .and_then(DateTime::from_timestamp_micros)
        .ok_or_else(|| err("range"))
}

fn hand_chrono_date(raw: &[u8]) -> Result<NaiveDate, BoxError> {
    let days = finite_days(raw)?;
    days.checked_add(730_120)
        .and_then(NaiveDate::from_num_days_from_ce_opt)
        .ok_or_else(|| err("range"))
}

fn hand_chrono_time(raw: &[u8]) -> Result<NaiveTime, BoxError> {
    let us = i64::from_be_bytes(be8(raw)?);
    if !(0..DAY).contains(&us) {
        return Err(err("range"));
    }
    NaiveTime::from_num_seconds_from_midnight_opt(
        (us / 1_000_000) as u32,
        (us % 1_000_000) as u32 * 1000,
    )
    .ok_or_else(|| err("range"))
}

fn hand_write_chrono_naive(v: &NaiveDateTime, out: &mut BytesMut) -> Result<(), BoxError> {
    if v.nanosecond() >= 1_000_000_000 {
        return Err(err("leap second"));
    }
    let us = v.and_utc().timestamp_micros().checked_sub(UNIX);
    put_micros(us.ok_or_else(|| err("range"))?, out)
}

fn hand_write_chrono_utc(v: &DateTime<Utc>, out: &mut BytesMut) -> Result<(), BoxError> {
    if v.timestamp_subsec_nanos() >= 1_000_000_000 {
        return Err(err("leap second"));
    }
    let us = v.timestamp_micros().checked_sub(UNIX);
    put_micros(us.ok_or_else(|| err("range"))?, out)
}

fn hand_write_chrono_date(v: &NaiveDate, out: &mut BytesMut) -> Result<(), BoxError> {
    put_days(i64::from(v.num_days_from_ce()) - 730_120, out)
}

fn hand_write_chrono_time(v: &NaiveTime, out: &mut BytesMut) -> Result<(), BoxError> {
    if v.nanosecond() >= 1_000_000_000 {
        return Err(err("leap second"));
    }
    let us =
        i64::from(v.num_seconds_from_midnight()) * 1_000_000 + i64::from(v.nanosecond() / 1000);
    out.extend_from_slice(&us.to_be_bytes());
    Ok(())
}

fn hand_chrono_timetz(raw: &[u8]) -> Result<TimeTz<NaiveTime, chrono::FixedOffset>, BoxError> {
    if raw.len() != 12 {
        return Err(err("size"));
    }
    let time = hand_chrono_time(&raw[..8])?;
    let west = i32::from_be_bytes(be4(&raw[8..])?);
    if west <= -57_600 || west >= 57_600 {
        return Err(err("zone"));
    }
    let offset = chrono::FixedOffset::east_opt(-west).ok_or_else(|| err("zone"))?;
    Ok(TimeTz { time, offset })
}

fn hand_time_primitive(raw: &[u8]) -> Result<time::PrimitiveDateTime, BoxError> {
    let us = finite_micros(raw)?;
    let days = i32::try_from(us.div_euclid(DAY)).map_err(|_| err("range"))?;
    let date = days
        .checked_add(2_451_545)
        .and_then(|jd| time::Date::from_julian_day(jd).ok())
        .ok_or_else(|| err("range"))?;
    let rest = us.rem_euclid(DAY);
    let secs = rest / 1_000_000;
    let time = time::Time::from_hms_micro(
        (secs / 3600) as u8,
        (secs / 60 % 60) as u8,
        (secs % 60) as u8,
        (rest % 1_000_000) as u32,
    )?;
    Ok(time::PrimitiveDateTime::new(date, time))
}

fn hand_write_time_offset(v: &time::OffsetDateTime, out: &mut BytesMut) -> Result<(), BoxError> {
    let us = i64::try_from(v.unix_timestamp_nanos().div_euclid(1000) - i128::from(UNIX));
    put_micros(us.map_err(|_| err("range"))?, out)
}

fn hand_write_time_primitive(
    v: &time::PrimitiveDateTime,
    out: &mut BytesMut,
) -> Result<(), BoxError> {
    let days = i64::from(v.date().to_julian_day()) - 2_451_545;
    let (h, m, s, us) = v.time().as_hms_micro();
    let time = ((i64::from(h) * 60 + i64::from(m)) * 60 + i64::from(s)) * 1_000_000 + i64::from(us);
    put_micros(days * DAY + time, out)
}

fn hand_jiff_timestamp(raw: &[u8]) -> Result<jiff::Timestamp, BoxError> {
    let us = finite_micros(raw)?;
    let unix = us.checked_add(UNIX).ok_or_else(|| err("range"))?;
    Ok(jiff::Timestamp::from_microsecond(unix)?)
}

fn hand_write_jiff_timestamp(v: &jiff::Timestamp, out: &mut BytesMut) -> Result<(), BoxError> {
    let us = i64::try_from(v.as_nanosecond().div_euclid(1000) - i128::from(UNIX));
    put_micros(us.map_err(|_| err("range"))?, out)
}

fn hand_jiff_date(raw: &[u8]) -> Result<jiff::civil::Date, BoxError> {
    // Through a timestamp at midnight UTC, the plain way with jiff's public interface.
    let days = finite_days(raw)?;
    let secs = (i64::from(days) + 10_957) * 86_400;
    let ts = jiff::Timestamp::from_second(secs)?;
    Ok(jiff::tz::Offset::UTC.to_datetime(ts).date())
}

fn hand_write_jiff_date(v: &jiff::civil::Date, out: &mut BytesMut) -> Result<(), BoxError> {
    let epoch = jiff::civil::date(2000, 1, 1);
    let days = epoch.until((jiff::Unit::Day, *v))?.get_days();
    put_days(i64::from(days), out)
}

fn hand_system(raw: &[u8]) -> Result<SystemTime, BoxError> {
    let us = finite_micros(raw)?;
    let unix = i128::from(us) + i128::from(UNIX);
    let d = Duration::from_micros(unix.unsigned_abs() as u64);
    let t = if unix >= 0 {
        UNIX_EPOCH.checked_add(d)
    } else {
        UNIX_EPOCH.checked_sub(d)
    };
    t.ok_or_else(|| err("range"))
}

fn hand_write_system(v: &SystemTime, out: &mut BytesMut) -> Result<(), BoxError> {
    let nanos = match v.duration_since(UNIX_EPOCH) {
        Ok(d) => d.as_nanos() as i128,
        Err(e) => -(e.duration().as_nanos() as i128),
    };
    let us = i64::try_from(nanos.div_euclid(1000) - i128::from(UNIX));
    put_micros(us.map_err(|_| err("range"))?, out)
}

fn hand_interval(raw: &[u8]) -> Result<Interval, BoxError> {
    if raw.len() != 16 {
        return Err(err("size"));
    }
    Ok(Interval {
        microseconds: i64::from_be_bytes(raw[..8].try_into()?),
        days: i32::from_be_bytes(raw[8..12].try_into()?),
        months: i32::from_be_bytes(raw[12..].try_into()?),
    })
}

fn hand_write_interval(v: &Interval, out: &mut BytesMut) -> Result<(), BoxError> {
    out.extend_from_slice(&v.microseconds.to_be_bytes());
    out.extend_from_slice(&v.days.to_be_bytes());
    out.extend_from_slice(&v.months.to_be_bytes());
    Ok(())
}

/// A numeric's header fields and digits, the plain way.
fn numeric_parts(raw: &[u8]) -> Result<(i16, u16, u16, Vec<u16>), BoxError> {
    if raw.len() < 8 {
        return Err(err("size"));
    }
    let ndigits = i16::from_be_bytes([raw[0], raw[1]]);
    let weight = i16::from_be_bytes([raw[2], raw[3]]);
    let sign = u16::from_be_bytes([raw[4], raw[5]]);
    let scale = u16::from_be_bytes([raw[6], raw[7]]);
    if ndigits < 0 || raw.len() != 8 + 2 * ndigits as usize {
        return Err(err("size"));
    }
    if sign != 0 && sign != 0x4000 {
        return Err(err("not finite"));
    }
    if scale > 0x3FFF {
        return Err(err("scale"));
    }
    let mut digits = Vec::with_capacity(ndigits as usize);
    for d in raw[8..].chunks_exact(2) {
        let d = u16::from_be_bytes([d[0], d[1]]);
        if d >= 10_000 {
            return Err(err("digit"));
        }
        digits.push(d);
    }
    Ok((weight, sign, scale, digits))
}

fn hand_decimal(raw: &[u8]) -> Result<Decimal, BoxError> {
    let (weight, sign, scale, digits) = numeric_parts(raw)?;
    let mut m: i128 = 0;
    for d in &digits {
        m = m
            .checked_mul(10_000)
            .and_then(|m| m.checked_add(i128::from(*d)))
            .ok_or_else(|| err("range"))?;
    }
    let mut s = 4 * (digits.len() as i64 - 1 - i64::from(weight));
    while s > i64::from(scale) && m != 0 {
        if m % 10 != 0 {
            return Err(err("hidden digits"));
        }
        m /= 10;
        s -= 1;
    }
    if m == 0 {
        return Ok(Decimal::from_i128_with_scale(0, u32::from(scale).min(28)));
    }
    while s > 28 && m % 10 == 0 {
        m /= 10;
        s -= 1;
    }
    if s > 28 {
        return Err(err("range"));
    }
    while s < i64::from(scale).min(28) {
        m = m.checked_mul(10).ok_or_else(|| err("range"))?;
        s += 1;
    }
    if sign == 0x4000 {
        m = -m;
    }
    Ok(Decimal::try_from_i128_with_scale(m, s as u32)?)
}

fn hand_write_decimal(v: &Decimal, out: &mut BytesMut) -> Result<(), BoxError> {
    let scale = v.scale();
    let pad = (4 - scale % 4) % 4;
    let mut m = v.mantissa().unsigned_abs() * 10u128.pow(pad);
    let mut groups = Vec::new();
    while m > 0 {
        groups.push((m % 10_000) as u16);
        m /= 10_000;
    }
    let weight = groups.len() as i16 - 1 - ((scale + pad) / 4) as i16;
    let trailing = groups.iter().take_while(|&&g| g == 0).count();
    groups.drain(..trailing);
    groups.reverse();
    let sign: u16 = if v.is_sign_negative() && !groups.is_empty() {
        0x4000
    } else {
        0
    };
    out.extend_from_slice(&(groups.len() as i16).to_be_bytes());
    out.extend_from_slice(&(if groups.is_empty() { 0 } else { weight }).to_be_bytes());
    out.extend_from_slice(&sign.to_be_bytes());
    out.extend_from_slice(&(scale as u16).to_be_bytes());
    for g in groups {
        out.extend_from_slice(&g.to_be_bytes());
    }
    Ok(())
}

/// The plain way for a big decimal: its text, parsed.
fn hand_bigdecimal(raw: &[u8]) -> Result<BigDecimal, BoxError> {
    let (weight, sign, scale, digits) = numeric_parts(raw)?;
    let mut text = String::with_capacity(4 * digits.len() + 8);
    if sign == 0x4000 {
        text.push('-');
    }
    for d in &digits {
        write!(text, "{d:04}")?;
    }
    if text.is_empty() || text == "-" {
        text.push('0');
    }
    let exponent = 4 * (i64::from(weight) + 1 - digits.len() as i64);
    let value = BigDecimal::from_str(&format!("{text}e{exponent}"))?;
    Ok(value.with_scale(i64::from(scale)))
}

fn hand_write_bigdecimal(v: &BigDecimal, out: &mut BytesMut) -> Result<(), BoxError> {
    let (int, scale) = v.as_bigint_and_exponent();
    let text = int.magnitude().to_str_radix(10);
    let scale = scale.max(0);
    if int.sign() == bigdecimal::num_bigint::Sign::NoSign {
        out.extend_from_slice(&[0, 0, 0, 0, 0, 0]);
        out.extend_from_slice(&(scale as u16).to_be_bytes());
        return Ok(());
    }
    let after = ((4 - scale % 4) % 4) as usize;
    let len = text.len() + after;
    let before = (4 - len % 4) % 4;
    let padded = format!("{}{text}{}", "0".repeat(before), "0".repeat(after));
    let mut groups: Vec<u16> = padded
        .as_bytes()
        .chunks(4)
        .map(|c| std::str::from_utf8(c).unwrap().parse().unwrap())
        .collect();
    let mut weight = groups.len() as i64 - 1 - (scale + after as i64) / 4;
    while groups.first() == Some(&0) {
        groups.remove(0);
        weight -= 1;
    }
    while groups.last() == Some(&0) {
        groups.pop();
    }
    let sign: u16 = if int.sign() == bigdecimal::num_bigint::Sign::Minus {
        0x4000
    } else {
        0
    };
    out.extend_from_slice(&(groups.len() as i16).to_be_bytes());
    out.extend_from_slice(&(weight as i16).to_be_bytes());
    out.extend_from_slice(&sign.to_be_bytes());
    out.extend_from_slice(&(scale as u16).to_be_bytes());
    for g in groups {
        out.extend_from_slice(&g.to_be_bytes());
    }
    Ok(())
}

fn hand_uuid(raw: &[u8]) -> Result<uuid::Uuid, BoxError> {
    Ok(uuid::Uuid::from_bytes(
        raw.try_into().map_err(|_| err("size"))?,
    ))
}

fn hand_write_uuid(v: &uuid::Uuid, out: &mut BytesMut) -> Result<(), BoxError> {
    out.extend_from_slice(v.as_bytes());
    Ok(())
}

fn hand_jsonb(raw: &[u8]) -> Result<serde_json::Value, BoxError> {
    match raw.split_first() {
        Some((1, text)) => Ok(serde_json::from_slice(text)?),
        _ => Err(err("version")),
    }
}

fn hand_write_jsonb(v: &serde_json::Value, out: &mut BytesMut) -> Result<(), BoxError> {
    out.put_u8(1);
    serde_json::to_writer(out.writer(), v)?;
    Ok(())
}

fn hand_json_strings(raw: &[u8]) -> Result<Json<Vec<String>>, BoxError> {
    Ok(Json(serde_json::from_slice(raw)?))
}

fn hand_write_json_strings(v: &Json<Vec<String>>, out: &mut BytesMut) -> Result<(), BoxError> {
    serde_json::to_writer(out.writer(), &v.0)?;
    Ok(())
}

/// Allocations per value of each contender, printed after the times.
type Counts = Vec<(String, f64, f64)>;

/// Times `T::from_sql` over `raws` against `hand`, after checking that both read the same. Both
/// are called directly, so that the compiler may inline either.
fn read_case<T>(
    r: &mut Report,
    counts: &mut Counts,
    name: &str,
    ty: Type,
    raws: &[Vec<u8>],
    hand: impl Fn(&[u8]) -> Result<T, BoxError>,
) where
    T: for<'a> FromSql<'a> + PartialEq + std::fmt::Debug,
{
    for raw in raws {
        assert_eq!(T::from_sql(&ty, raw).unwrap(), hand(raw).unwrap(), "{name}");
    }
    let name = format!("{name}::from_sql x{}", raws.len());
    r.compare(
        &name,
        || {
            for raw in black_box(raws) {
                black_box(T::from_sql(&ty, raw).unwrap());
            }
        },
        || {
            for raw in black_box(raws) {
                black_box(hand(raw).unwrap());
            }
        },
    );
    if r.count.is_none()
        && r.filter
            .as_ref()
            .map_or(true, |f| name.contains(f.as_str()))
    {
        let ours = allocations(|| {
            for raw in raws {
                black_box(T::from_sql(&ty, raw).unwrap());
            }
        });
        let theirs = allocations(|| {
            for raw in raws {
                black_box(hand(raw).unwrap());
            }
        });
        let n = raws.len() as f64;
        counts.push((name, ours as f64 / n, theirs as f64 / n));
    }
}

/// Times `T::to_sql` over `values` against `hand`, after checking that both write the same.
fn write_case<T: ToSql>(
    r: &mut Report,
    counts: &mut Counts,
    name: &str,
    ty: Type,
    values: &[T],
    hand: impl Fn(&T, &mut BytesMut) -> Result<(), BoxError>,
) {
    let mut ours = BytesMut::with_capacity(1 << 16);
    let mut theirs = BytesMut::with_capacity(1 << 16);
    for v in values {
        ours.clear();
        theirs.clear();
        v.to_sql(&ty, &mut ours).unwrap();
        hand(v, &mut theirs).unwrap();
        assert_eq!(ours, theirs, "{name}");
    }
    let name = format!("{name}::to_sql x{}", values.len());
    r.compare(
        &name,
        || {
            ours.clear();
            for v in black_box(values) {
                v.to_sql(&ty, &mut ours).unwrap();
            }
            black_box(&ours);
        },
        || {
            theirs.clear();
            for v in black_box(values) {
                hand(v, &mut theirs).unwrap();
            }
            black_box(&theirs);
        },
    );
    if r.count.is_none()
        && r.filter
            .as_ref()
            .map_or(true, |f| name.contains(f.as_str()))
    {
        let a = allocations(|| {
            ours.clear();
            for v in values {
                v.to_sql(&ty, &mut ours).unwrap();
            }
        });
        let b = allocations(|| {
            theirs.clear();
            for v in values {
                hand(v, &mut theirs).unwrap();
            }
        });
        let n = values.len() as f64;
        counts.push((name, a as f64 / n, b as f64 / n));
    }
}

fn bytes_of<T: ToSql>(values: &[T], ty: &Type) -> Vec<Vec<u8>> {
    values
        .iter()
        .map(|v| {
            let mut out = BytesMut::new();
            v.to_sql(ty, &mut out).unwrap();
            out.to_vec()
        })
        .collect()
}

pub fn run(r: &mut Report) {
    let mut counts = Counts::new();
    let c = &mut counts;
    // Moments spread over 1900-2100, at odd microseconds.
    let micros: Vec<i64> = (0..N as i64)
        .map(|i| (i - 128) * 24_686_113_123_457 + i * 7)
        .collect();
    let naive: Vec<NaiveDateTime> = micros
        .iter()
        .map(|&us| {
            DateTime::from_timestamp_micros(us + UNIX)
                .unwrap()
                .naive_utc()
        })
        .collect();
    let utc: Vec<DateTime<Utc>> = naive.iter().map(|n| n.and_utc()).collect();
    let dates: Vec<NaiveDate> = naive.iter().map(|n| n.date()).collect();
    let times: Vec<NaiveTime> = naive.iter().map(|n| n.time()).collect();
    let ts_raw = bytes_of(&naive, &Type::TIMESTAMP);
    let date_raw = bytes_of(&dates, &Type::DATE);
    let time_raw = bytes_of(&times, &Type::TIME);

    read_case(
        r,
        c,
        "chrono::NaiveDateTime",
        Type::TIMESTAMP,
        &ts_raw,
        hand_chrono_naive,
    );
    write_case(
        r,
        c,
        "chrono::NaiveDateTime",
        Type::TIMESTAMP,
        &naive,
        hand_write_chrono_naive,
    );
    read_case(
        r,
        c,
        "chrono::DateTime<Utc>",
        Type::TIMESTAMPTZ,
        &ts_raw,
        hand_chrono_utc,
    );
    write_case(
        r,
        c,
        "chrono::DateTime<Utc>",
        Type::TIMESTAMPTZ,
        &utc,
        hand_write_chrono_utc,
    );
    read_case(
        r,
        c,
        "chrono::NaiveDate",
        Type::DATE,
        &date_raw,
        hand_chrono_date,
    );
    write_case(
        r,
        c,
        "chrono::NaiveDate",
        Type::DATE,
        &dates,
        hand_write_chrono_date,
    );
    read_case(
        r,
        c,
        "chrono::NaiveTime",
        Type::TIME,
        &time_raw,
        hand_chrono_time,
    );
    write_case(
        r,
        c,
        "chrono::NaiveTime",
        Type::TIME,
        &times,
        hand_write_chrono_time,
    );
    let timetz: Vec<TimeTz<NaiveTime, chrono::FixedOffset>> = times
        .iter()
        .enumerate()
        .map(|(i, &time)| TimeTz {
            time,
            offset: chrono::FixedOffset::east_opt((i as i32 % 57) * 900 - 25_200).unwrap(),
        })
        .collect();
    let timetz_raw = bytes_of(&timetz, &Type::TIMETZ);
    read_case(
        r,
        c,
        "TimeTz<chrono::NaiveTime, FixedOffset>",
        Type::TIMETZ,
        &timetz_raw,
        hand_chrono_timetz,
    );

    let primitive: Vec<time::PrimitiveDateTime> = ts_raw
        .iter()
        .map(|raw| hand_time_primitive(raw).unwrap())
        .collect();
    let offset: Vec<time::OffsetDateTime> = primitive.iter().map(|p| p.assume_utc()).collect();
    read_case(
        r,
        c,
        "time::PrimitiveDateTime",
        Type::TIMESTAMP,
        &ts_raw,
        hand_time_primitive,
    );
    write_case(
        r,
        c,
        "time::PrimitiveDateTime",
        Type::TIMESTAMP,
        &primitive,
        hand_write_time_primitive,
    );
    write_case(
        r,
        c,
        "time::OffsetDateTime",
        Type::TIMESTAMPTZ,
        &offset,
        hand_write_time_offset,
    );

    let stamps: Vec<jiff::Timestamp> = ts_raw
        .iter()
        .map(|raw| hand_jiff_timestamp(raw).unwrap())
        .collect();
    read_case(
        r,
        c,
        "jiff::Timestamp",
        Type::TIMESTAMPTZ,
        &ts_raw,
        hand_jiff_timestamp,
    );
    write_case(
        r,
        c,
        "jiff::Timestamp",
        Type::TIMESTAMPTZ,
        &stamps,
        hand_write_jiff_timestamp,
    );
    let jdates: Vec<jiff::civil::Date> = date_raw
        .iter()
        .map(|raw| hand_jiff_date(raw).unwrap())
        .collect();
    read_case(
        r,
        c,
        "jiff::civil::Date",
        Type::DATE,
        &date_raw,
        hand_jiff_date,
    );
    write_case(
        r,
        c,
        "jiff::civil::Date",
        Type::DATE,
        &jdates,
        hand_write_jiff_date,
    );

    let systems: Vec<SystemTime> = ts_raw.iter().map(|raw| hand_system(raw).unwrap()).collect();
    read_case(r, c, "SystemTime", Type::TIMESTAMPTZ, &ts_raw, hand_system);
    write_case(
        r,
        c,
        "SystemTime",
        Type::TIMESTAMPTZ,
        &systems,
        hand_write_system,
    );

    let intervals: Vec<Interval> = (0..N as i32)
        .map(|i| Interval {
            months: i - 100,
            days: i * 3,
            microseconds: i64::from(i) * 1_234_567,
        })
        .collect();
    let interval_raw = bytes_of(&intervals, &Type::INTERVAL);
    read_case(
        r,
        c,
        "Interval",
        Type::INTERVAL,
        &interval_raw,
        hand_interval,
    );
    write_case(
        r,
        c,
        "Interval",
        Type::INTERVAL,
        &intervals,
        hand_write_interval,
    );

    // Prices and measures: 2 to 18 significant digits, scales 0 to 6.
    let decimals: Vec<Decimal> = (0..N as i64)
        .map(|i| Decimal::new((i - 128) * 7_919_000_001 * (i % 5 + 1) + i, (i % 7) as u32))
        .collect();
    let decimal_raw = bytes_of(&decimals, &Type::NUMERIC);
    read_case(
        r,
        c,
        "rust_decimal::Decimal",
        Type::NUMERIC,
        &decimal_raw,
        hand_decimal,
    );
    write_case(
        r,
        c,
        "rust_decimal::Decimal",
        Type::NUMERIC,
        &decimals,
        hand_write_decimal,
    );
    let bigs: Vec<BigDecimal> = decimals
        .iter()
        .map(|d| BigDecimal::from_str(&d.to_string()).unwrap())
        .collect();
    read_case(
        r,
        c,
        "bigdecimal::BigDecimal",
        Type::NUMERIC,
        &decimal_raw,
        hand_bigdecimal,
    );
    write_case(
        r,
        c,
        "bigdecimal::BigDecimal",
        Type::NUMERIC,
        &bigs,
        hand_write_bigdecimal,
    );

    let ids: Vec<uuid::Uuid> = (0..N as u128)
        .map(|i| uuid::Uuid::from_u128(i.wrapping_mul(0x9e37_79b9_7f4a_7c15_f39c_c060_5ced_c835)))
        .collect();
    let id_raw = bytes_of(&ids, &Type::UUID);
    read_case(r, c, "uuid::Uuid", Type::UUID, &id_raw, hand_uuid);
    write_case(r, c, "uuid::Uuid", Type::UUID, &ids, hand_write_uuid);

    let docs: Vec<serde_json::Value> = (0..32)
        .map(|i| serde_json::json!({"id": i, "name": format!("item {i}"), "tags": ["a", "b"], "price": 1.5 * i as f64}))
        .collect();
    let doc_raw = bytes_of(&docs, &Type::JSONB);
    read_case(
        r,
        c,
        "serde_json::Value (jsonb)",
        Type::JSONB,
        &doc_raw,
        hand_jsonb,
    );
    write_case(
        r,
        c,
        "serde_json::Value (jsonb)",
        Type::JSONB,
        &docs,
        hand_write_jsonb,
    );
    let lists: Vec<Json<Vec<String>>> = (0..32)
        .map(|i| Json((0..4).map(|j| format!("tag {i}.{j}")).collect()))
        .collect();
    let list_raw = bytes_of(&lists, &Type::JSON);
    read_case(
        r,
        c,
        "Json<Vec<String>> (json)",
        Type::JSON,
        &list_raw,
        hand_json_strings,
    );
    write_case(
        r,
        c,
        "Json<Vec<String>> (json)",
        Type::JSON,
        &lists,
        hand_write_json_strings,
    );

    if !counts.is_empty() {
        println!();
        println!("allocations per value (counting global allocator), ours / hand-written:");
        for (name, ours, hand) in counts {
            println!("  {name:<56} {ours:>6.2} {hand:>6.2}");
        }
        println!();
    }
}
