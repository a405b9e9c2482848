//! Every decoder of the time, numeric, uuid and json conversions under a fixed-seed randomized run
//! of hostile bytes: random lengths and contents, valid values with bytes flipped, cut short or
//! extended, and numeric headers of every weight, sign and scale. No input panics, and no decode
//! allocates more than a small multiple of the bytes it was given (counted by a global allocator),
//! but for the values whose size the bytes do declare: a `BigDecimal` holds as many decimal
//! digits as a numeric's weight and scale say, up to the server's 131,072 before the point and
//! 16,383 after it.

use std::alloc::{GlobalAlloc, Layout, System};
use std::sync::atomic::{AtomicUsize, Ordering};
use std::time::SystemTime;

use bigdecimal::BigDecimal;
use rust_decimal::Decimal;
use tarvel_types::{
    BytesMut, FromSql, Interval, Json, MaybeInfinite, Numeric, TimeTz, ToSql, Type,
};

struct Counting;

static ALLOCATED: AtomicUsize = AtomicUsize::new(0);

unsafe impl GlobalAlloc for Counting {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        ALLOCATED.fetch_add(layout.size(), Ordering::Relaxed);
        System.alloc(layout)
    }

    unsafe fn alloc_zeroed(&self, layout: Layout) -> *mut u8 {
        ALLOCATED.fetch_add(layout.size(), Ordering::Relaxed);
        System.alloc_zeroed(layout)
    }

    unsafe fn realloc(&self, ptr: *mut u8, layout: Layout, new_size: usize) -> *mut u8 {
        ALLOCATED.fetch_add(new_size, Ordering::Relaxed);
        System.realloc(ptr, layout, new_size)
    }

    unsafe fn dealloc(&self, ptr: *mut u8, layout: Layout) {
        System.dealloc(ptr, layout)
    }
}

#[global_allocator]
static GLOBAL: Counting = Counting;

/// xorshift64*: the same inputs in the same order on every run.
struct Rng(u64);

impl Rng {
    fn next(&mut self) -> u64 {
        self.0 ^= self.0 >> 12;
        self.0 ^= self.0 << 25;
        self.0 ^= self.0 >> 27;
        self.0.wrapping_mul(0x2545_F491_4F6C_DD1D)
    }

    fn below(&mut self, n: usize) -> usize {
        (self.next() % n as u64) as usize
    }

    fn bytes(&mut self, len: usize) -> Vec<u8> {
        (0..len).map(|_| self.next() as u8).collect()
    }
}

type Decode = fn(&Type, &[u8]) -> bool;

fn decode<T: for<'a> FromSql<'a>>(ty: &Type, raw: &[u8]) -> bool {
    T::from_sql(ty, raw).is_ok()
}

/// Every decoder, the type it reads, and how many bytes per input byte it may allocate.
fn decoders() -> Vec<(&'static str, Type, Decode, usize)> {
    let (ts, tstz, date, time, timetz, interval) = (
        Type::TIMESTAMP,
        Type::TIMESTAMPTZ,
        Type::DATE,
        Type::TIME,
        Type::TIMETZ,
        Type::INTERVAL,
    );
    vec![
        ("SystemTime", ts.clone(), decode::<SystemTime>, 0),
        ("SystemTime tz", tstz.clone(), decode::<SystemTime>, 0),
        (
            "MaybeInfinite<SystemTime>",
            tstz.clone(),
            decode::<MaybeInfinite<SystemTime>>,
            0,
        ),
        (
            "MaybeInfinite<NaiveDate>",
            date.clone(),
            decode::<MaybeInfinite<chrono::NaiveDate>>,
            0,
        ),
        ("Interval", interval.clone(), decode::<Interval>, 0),
        (
            "TimeTz<i64, i32>",
            timetz.clone(),
            decode::<TimeTz<i64, i32>>,
            0,
        ),
        (
            "chrono::NaiveDate",
            date.clone(),
            decode::<chrono::NaiveDate>,
            0,
        ),
        (
            "chrono::NaiveTime",
            time.clone(),
            decode::<chrono::NaiveTime>,
            0,
        ),
        (
            "chrono::NaiveDateTime",
            ts.clone(),
            decode::<chrono::NaiveDateTime>,
            0,
        ),
        (
            "chrono::DateTime<Utc>",
            tstz.clone(),
            decode::<chrono::DateTime<chrono::Utc>>,
            0,
        ),
        (
            "chrono::DateTime<FixedOffset>",
            tstz.clone(),
            decode::<chrono::DateTime<chrono::FixedOffset>>,
            0,
        ),
        (
            "chrono::DateTime<Local>",
            tstz.clone(),
            decode::<chrono::DateTime<chrono::Local>>,
            0,
        ),
        (
            "chrono timetz",
            timetz.clone(),
            decode::<TimeTz<chrono::NaiveTime, chrono::FixedOffset>>,
            0,
        ),
        (
            "chrono::TimeDelta",
            interval.clone(),
            decode::<chrono::TimeDelta>,
            0,
        ),
        ("time::Date", date.clone(), decode::<time::Date>, 0),
        ("time::Time", time.clone(), decode::<time::Time>, 0),
        (
            "time::PrimitiveDateTime",
            ts.clone(),
            decode::<time::PrimitiveDateTime>,
            0,
        ),
        (
            "time::OffsetDateTime",
            tstz.clone(),
            decode::<time::OffsetDateTime>,
            0,
        ),
        (
            "time timetz",
            timetz.clone(),
            decode::<TimeTz<time::Time, time::UtcOffset>>,
            0,
        ),
        (
            "time::Duration",
            interval.clone(),
            decode::<time::Duration>,
            0,
        ),
        (
            "jiff::civil::Date",
            date.clone(),
            decode::<jiff::civil::Date>,
            0,
        ),
        (
            "jiff::civil::Time",
            time.clone(),
            decode::<jiff::civil::Time>,
            0,
        ),
        (
            "jiff::civil::DateTime",
            ts.clone(),
            decode::<jiff::civil::DateTime>,
            0,
        ),
        (
            "jiff::Timestamp",
            tstz.clone(),
            decode::<jiff::Timestamp>,
            0,
        ),
        ("jiff::Zoned", tstz.clone(), decode::<jiff::Zoned>, 0),
        (
            "jiff timetz",
            timetz.clone(),
            decode::<TimeTz<jiff::civil::Time, jiff::tz::Offset>>,
            0,
        ),
        (
            "jiff::SignedDuration",
            interval.clone(),
            decode::<jiff::SignedDuration>,
            0,
        ),
        ("jiff::Span", interval.clone(), decode::<jiff::Span>, 0),
        (
            "Vec<chrono::NaiveDate>",
            Type::DATE_ARRAY,
            decode::<Vec<chrono::NaiveDate>>,
            4,
        ),
        ("Decimal", Type::NUMERIC, decode::<Decimal>, 0),
        (
            "Numeric<Decimal>",
            Type::NUMERIC,
            decode::<Numeric<Decimal>>,
            0,
        ),
        ("BigDecimal", Type::NUMERIC, decode::<BigDecimal>, 8),
        (
            "Numeric<BigDecimal>",
            Type::NUMERIC,
            decode::<Numeric<BigDecimal>>,
            8,
        ),
        (
            "Vec<Decimal>",
            Type::NUMERIC_ARRAY,
            decode::<Vec<Decimal>>,
            4,
        ),
        ("uuid::Uuid", Type::UUID, decode::<uuid::Uuid>, 0),
        (
            "serde_json::Value json",
            Type::JSON,
            decode::<serde_json::Value>,
            64,
        ),
        (
            "serde_json::Value jsonb",
            Type::JSONB,
            decode::<serde_json::Value>,
            64,
        ),
        (
            "Json<Vec<String>>",
            Type::JSONB,
            decode::<Json<Vec<String>>>,
            64,
        ),
    ]
}

fn written(value: &dyn ToSql, ty: &Type) -> Vec<u8> {
    let mut out = BytesMut::new();
    value.to_sql_checked(ty, &mut out).unwrap();
    out.to_vec()
}

/// Valid values of each wire form, to mutate.
fn seeds() -> Vec<Vec<u8>> {
    let big: BigDecimal = "-123456789012345678901234567890.000000000000000000000000000001"
        .parse()
        .unwrap();
    vec![
        0i64.to_be_bytes().to_vec(),
        (-211_813_488_000_000_000i64).to_be_bytes().to_vec(),
        i64::MAX.to_be_bytes().to_vec(),
        0i32.to_be_bytes().to_vec(),
        i32::MIN.to_be_bytes().to_vec(),
        [86_400_000_000i64.to_be_bytes(), [0; 8]].concat()[..12].to_vec(),
        written(
            &Interval {
                months: -1,
                days: 2,
                microseconds: 3,
            },
            &Type::INTERVAL,
        ),
        written(&chrono::TimeDelta::microseconds(-5), &Type::INTERVAL),
        written(&Decimal::new(-12_345_678, 3), &Type::NUMERIC),
        written(&big, &Type::NUMERIC),
        written(
            &vec![Decimal::ONE, Decimal::new(5, 1)],
            &Type::NUMERIC_ARRAY,
        ),
        written(
            &vec![chrono::NaiveDate::MAX, chrono::NaiveDate::default()],
            &Type::DATE_ARRAY,
        ),
        written(&uuid::Uuid::max(), &Type::UUID),
        br#"{"a":[1,"x\n\u00e9",{"b":null}],"c":-1.5e10}"#.to_vec(),
        b"\x01[\"a\",\"b\"]".to_vec(),
    ]
}

/// A numeric header of any weight, sign and scale, with a digit count that mostly matches the
/// bytes that follow.
fn numeric(rng: &mut Rng) -> Vec<u8> {
    let ndigits = rng.below(12) as i16;
    let weight = match rng.below(4) {
        0 => rng.next() as i16,
        _ => rng.below(16) as i16 - 8,
    };
    let sign = [0x0000u16, 0x4000, 0xC000, 0xD000, 0xF000, rng.next() as u16][rng.below(6)];
    let scale = match rng.below(4) {
        0 => rng.next() as u16,
        1 => 0x3FFF - rng.below(3) as u16,
        _ => rng.below(40) as u16,
    };
    let mut raw = ndigits.to_be_bytes().to_vec();
    raw.extend(weight.to_be_bytes());
    raw.extend(sign.to_be_bytes());
    raw.extend(scale.to_be_bytes());
    let digits = if rng.below(8) == 0 {
        ndigits as usize + rng.below(3)
    } else {
        ndigits as usize
    };
    for _ in 0..digits {
        let d = if rng.below(16) == 0 {
            rng.next() as u16
        } else {
            rng.below(10_000) as u16
        };
        raw.extend(d.to_be_bytes());
    }
    raw
}

fn input(rng: &mut Rng, seeds: &[Vec<u8>]) -> Vec<u8> {
    match rng.below(4) {
        0 => {
            let len = rng.below(25);
            rng.bytes(len)
        }
        1 => numeric(rng),
        _ => {
            let mut raw = seeds[rng.below(seeds.len())].clone();
            for _ in 0..=rng.below(3) {
                match rng.below(3) {
                    0 if !raw.is_empty() => {
                        let i = rng.below(raw.len());
                        raw[i] ^= 1 << rng.below(8);
                    }
                    1 if !raw.is_empty() => {
                        let len = rng.below(raw.len());
                        raw.truncate(len);
                    }
                    _ => {
                        let more = rng.below(5);
                        raw.extend(rng.bytes(more));
                    }
                }
            }
            raw
        }
    }
}

#[test]
fn hostile_bytes_neither_panic_nor_allocate_beyond_their_size() {
    const INPUTS: usize = 4_000;
    /// What an error's message and box may take.
    const SLACK: usize = 1024;
    /// The decimal digits a `BigDecimal` may hold for a numeric: 131,072 + 16,383, with the
    /// big integer they make.
    const BIG_VALUE: usize = 512 * 1024;
    let decoders = decoders();
    let seeds = seeds();
    // Each decoder once on a valid value first: the local time zone is looked up, and cached,
    // on first use.
    for (_, ty, decode, _) in &decoders {
        for seed in &seeds {
            decode(ty, seed);
        }
    }
    let mut rng = Rng(0x7461_7276_656c_0001);
    let mut read = vec![0usize; decoders.len()];
    for _ in 0..INPUTS {
        let raw = input(&mut rng, &seeds);
        for (i, (name, ty, decode, per_byte)) in decoders.iter().enumerate() {
            let before = ALLOCATED.load(Ordering::Relaxed);
            read[i] += decode(ty, &raw) as usize;
            let allocated = ALLOCATED.load(Ordering::Relaxed) - before;
            let mut limit = per_byte * raw.len() + SLACK;
            if name.contains("BigDecimal") {
                limit += BIG_VALUE;
            }
            assert!(
                allocated <= limit,
                "{name} allocated {allocated} bytes for {} bytes: {raw:?}",
                raw.len()
            );
        }
    }
    // The run reaches past the first checks: every decoder read some inputs.
    for ((name, ..), read) in decoders.iter().zip(&read) {
        assert!(*read > 0, "{name} read none of {INPUTS} inputs");
    }
}
