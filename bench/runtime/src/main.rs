//! Run-time benchmark of `tarvel_types`.
//!
//! Every case pits a contender ("ours": a runtime function, or a derived codec) against a
//! hand-written equivalent that does the same work with the same checks and produces the
//! same bytes or values. The two run alternately, ROUNDS times, each sample long enough
//! (about 10 ms) for the clock to be exact; the table shows the median time per call of
//! each and the median of the per-round ratios ours / hand. Each call handles a batch of
//! values, so that the loop around it costs nothing next to the work.
//!
//! A counting global allocator then shows how many allocations one encode or decode makes.
//!
//! `--count ours|hand CALLS [FILTER]` runs one contender of each matching case CALLS times,
//! untimed, in `counted_calls`, for an instruction counter: `scripts/bench-runtime.sh
//! --instructions FILTER` counts both contenders with valgrind's callgrind.
//!
//! Release mode only: `scripts/bench-runtime.sh` (or `cargo run --release` here).

use std::alloc::{GlobalAlloc, Layout, System};
use std::error::Error;
use std::hint::black_box;
use std::sync::atomic::{AtomicUsize, Ordering};
use std::time::{Duration, Instant};

use bytes::BytesMut;
use tarvel_types::private::{read_be_i32, read_value};
use tarvel_types::{from_sql_checked, Field, FromSql, Kind, ToSql, Type};

#[cfg(feature = "values")]
mod values;

type BoxError = Box<dyn Error + Sync + Send>;

#[cfg(feature = "values-net")]
mod values_net;

// ---------------------------------------------------------------------------------------
// Counting allocator

struct Counting;

static ALLOCATIONS: AtomicUsize = AtomicUsize::new(0);

unsafe impl GlobalAlloc for Counting {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        ALLOCATIONS.fetch_add(1, Ordering::Relaxed);
        System.alloc(layout)
    }

    unsafe fn alloc_zeroed(&self, layout: Layout) -> *mut u8 {
        ALLOCATIONS.fetch_add(1, Ordering::Relaxed);
        System.alloc_zeroed(layout)
    }

    unsafe fn realloc(&self, ptr: *mut u8, layout: Layout, new_size: usize) -> *mut u8 {
        ALLOCATIONS.fetch_add(1, Ordering::Relaxed);
        System.realloc(ptr, layout, new_size)
    }

    unsafe fn dealloc(&self, ptr: *mut u8, layout: Layout) {
        System.dealloc(ptr, layout)
    }
}

#[global_allocator]
static GLOBAL: Counting = Counting;

/// The allocations that `f` makes.
fn allocations(mut f: impl FnMut()) -> usize {
    let before = ALLOCATIONS.load(Ordering::Relaxed);
    f();
    ALLOCATIONS.load(Ordering::Relaxed) - before
}

// ---------------------------------------------------------------------------------------
// Harness

const ROUNDS: usize = 11;
const SAMPLE: Duration = Duration::from_millis(10);

fn time<F: FnMut()>(iters: u64, f: &mut F) -> Duration {
    let start = Instant::now();
    for _ in 0..iters {
        f();
    }
    start.elapsed()
}

/// The number of calls that take about one sample.
fn calibrate<F: FnMut()>(f: &mut F) -> u64 {
    let mut iters = 1u64;
    loop {
        let took = time(iters, f);
        if took >= SAMPLE / 4 {
            let per_call = took.as_secs_f64() / iters as f64;
            return ((SAMPLE.as_secs_f64() / per_call) as u64).max(1);
        }
        iters *= 2;
    }
}

fn median(values: &mut [f64]) -> f64 {
    values.sort_by(|a, b| a.total_cmp(b));
    values[values.len() / 2]
}

struct Row {
    name: String,
    ours: f64,
    hand: f64,
    ratio: f64,
}

struct Report {
    filter: Option<String>,
    rows: Vec<Row>,
    /// `--count`: run one contender a fixed number of times instead of timing both.
    count: Option<(Contender, u64)>,
}

#[derive(Clone, Copy, PartialEq)]
enum Contender {
    Ours,
    Hand,
}

/// Calls `f` `iters` times. Out of line and named, so that an instruction counter can
/// count it alone: `valgrind --tool=callgrind --toggle-collect='*counted_calls*'`.
#[inline(never)]
fn counted_calls<F: FnMut()>(iters: u64, f: &mut F) {
    for _ in 0..iters {
        f();
    }
}

impl Report {
    /// Measures `ours` against `hand`, alternating which goes first.
    fn compare<A: FnMut(), B: FnMut()>(&mut self, name: &str, mut ours: A, mut hand: B) {
        if let Some(filter) = &self.filter {
            if !name.contains(filter.as_str()) {
                return;
            }
        }
        if let Some((contender, iters)) = self.count {
            match contender {
                Contender::Ours => counted_calls(iters, &mut ours),
                Contender::Hand => counted_calls(iters, &mut hand),
            }
            println!("{name}: {iters} calls");
            return;
        }
        let iters_ours = calibrate(&mut ours);
        let iters_hand = calibrate(&mut hand);
        let iters = iters_ours.min(iters_hand);
        let (mut t_ours, mut t_hand, mut ratios) = (Vec::new(), Vec::new(), Vec::new());
        for round in 0..ROUNDS {
            let (a, b) = if round % 2 == 0 {
                let a = time(iters, &mut ours);
                (a, time(iters, &mut hand))
            } else {
                let b = time(iters, &mut hand);
                (time(iters, &mut ours), b)
            };
            let (a, b) = (a.as_secs_f64(), b.as_secs_f64());
            t_ours.push(a * 1e9 / iters as f64);
            t_hand.push(b * 1e9 / iters as f64);
            ratios.push(a / b);
        }
        let row = Row {
            name: name.to_string(),
            ours: median(&mut t_ours),
            hand: median(&mut t_hand),
            ratio: median(&mut ratios),
        };
        println!(
            "{:<58} {:>10.1} {:>10.1} {:>7.2}x",
            row.name, row.ours, row.hand, row.ratio
        );
        self.rows.push(row);
    }
}

// ---------------------------------------------------------------------------------------
// Types

fn custom(name: &str, kind: Kind) -> Type {
    Type::new(name.into(), 90000, kind, "public".into())
}

#[derive(tarvel_types::ToSql, tarvel_types::FromSql, Debug, PartialEq, Clone, Copy)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Happy,
    Sad,
    VerySad,
    Indifferent,
}

const MOODS: [Mood; 4] = [Mood::Happy, Mood::Sad, Mood::VerySad, Mood::Indifferent];

fn mood_type() -> Type {
    let labels = ["happy", "sad", "very_sad", "indifferent"];
    custom(
        "mood",
        Kind::Enum(labels.iter().map(|l| l.to_string()).collect()),
    )
}

/// A composite of 8 mixed fields.
#[derive(tarvel_types::ToSql, tarvel_types::FromSql, Debug, PartialEq, Clone)]
#[tarvel(name = "row8")]
struct Row8 {
    id: i64,
    count: i32,
    small: i16,
    score: f64,
    ratio: f32,
    active: bool,
    name: String,
    mood: Mood,
}

fn row8_type() -> Type {
    let attrs = [
        ("id", Type::INT8),
        ("count", Type::INT4),
        ("small", Type::INT2),
        ("score", Type::FLOAT8),
        ("ratio", Type::FLOAT4),
        ("active", Type::BOOL),
        ("name", Type::TEXT),
        ("mood", mood_type()),
    ];
    custom(
        "row8",
        Kind::Composite(
            attrs
                .into_iter()
                .map(|(n, t)| Field::new(n.into(), t))
                .collect(),
        ),
    )
}

fn row8(i: usize) -> Row8 {
    Row8 {
        id: i as i64 * 1_000_003,
        count: i as i32,
        small: (i % 1000) as i16,
        score: i as f64 * 0.5,
        ratio: i as f32 * 0.25,
        active: i % 2 == 0,
        name: format!("name number {i}"),
        mood: MOODS[i % 4],
    }
}

/// A composite of fixed-width fields only.
#[derive(tarvel_types::ToSql, Debug, Clone, Copy)]
#[tarvel(name = "fixed")]
struct Fixed {
    a: i64,
    b: i32,
    c: i16,
    d: f64,
    e: bool,
}

fn fixed_type() -> Type {
    let attrs = [
        ("a", Type::INT8),
        ("b", Type::INT4),
        ("c", Type::INT2),
        ("d", Type::FLOAT8),
        ("e", Type::BOOL),
    ];
    custom(
        "fixed",
        Kind::Composite(
            attrs
                .into_iter()
                .map(|(n, t)| Field::new(n.into(), t))
                .collect(),
        ),
    )
}

// ---------------------------------------------------------------------------------------
// Hand-written equivalents

#[cold]
fn short() -> BoxError {
    "unexpected end of buffer".into()
}

#[inline]
fn hand_read_i32(buf: &mut &[u8]) -> Result<i32, BoxError> {
    if buf.len() < 4 {
        return Err(short());
    }
    let (head, rest) = buf.split_at(4);
    *buf = rest;
    Ok(i32::from_be_bytes(head.try_into().unwrap()))
}

/// One length-prefixed value's bytes (`None`: NULL).
#[inline]
fn hand_read_raw<'a>(buf: &mut &'a [u8]) -> Result<Option<&'a [u8]>, BoxError> {
    let mut rest = *buf;
    let len = hand_read_i32(&mut rest)?;
    if len == -1 {
        *buf = rest;
        return Ok(None);
    }
    if len < 0 || rest.len() < len as usize {
        return Err(short());
    }
    let (raw, after) = rest.split_at(len as usize);
    *buf = after;
    Ok(Some(raw))
}

/// One length-prefixed `int4`, NULL refused.
#[inline]
fn hand_read_int4_value(buf: &mut &[u8]) -> Result<i32, BoxError> {
    match buf.split_first_chunk::<8>() {
        Some((head, rest)) if head[..4] == 4i32.to_be_bytes() => {
            *buf = rest;
            Ok(i32::from_be_bytes([head[4], head[5], head[6], head[7]]))
        }
        _ => Err(short()),
    }
}

#[inline]
fn hand_fixed<const N: usize>(raw: Option<&[u8]>) -> Result<[u8; N], BoxError> {
    match raw {
        Some(raw) => raw.try_into().map_err(|_| "invalid size".into()),
        None => Err("null".into()),
    }
}

#[inline]
fn hand_field(out: &mut BytesMut, oid: u32, bytes: &[u8]) {
    out.extend_from_slice(&oid.to_be_bytes());
    out.extend_from_slice(&(bytes.len() as i32).to_be_bytes());
    out.extend_from_slice(bytes);
}

fn hand_mood_label(mood: Mood) -> &'static str {
    match mood {
        Mood::Happy => "happy",
        Mood::Sad => "sad",
        Mood::VerySad => "very_sad",
        Mood::Indifferent => "indifferent",
    }
}

fn hand_mood_read(raw: &[u8]) -> Result<Mood, BoxError> {
    match raw {
        b"happy" => Ok(Mood::Happy),
        b"sad" => Ok(Mood::Sad),
        b"very_sad" => Ok(Mood::VerySad),
        b"indifferent" => Ok(Mood::Indifferent),
        _ => Err("invalid variant".into()),
    }
}

/// The composite's bytes, attributes in the type's order, oids from the type.
fn hand_write_row8(row: &Row8, ty: &Type, out: &mut BytesMut) -> Result<(), BoxError> {
    let Kind::Composite(fields) = ty.kind() else {
        return Err("not a composite".into());
    };
    let oid = |i: usize| fields[i].type_().oid();
    out.extend_from_slice(&8i32.to_be_bytes());
    hand_field(out, oid(0), &row.id.to_be_bytes());
    hand_field(out, oid(1), &row.count.to_be_bytes());
    hand_field(out, oid(2), &row.small.to_be_bytes());
    hand_field(out, oid(3), &row.score.to_be_bytes());
    hand_field(out, oid(4), &row.ratio.to_be_bytes());
    hand_field(out, oid(5), &[u8::from(row.active)]);
    if row.name.len() > i32::MAX as usize {
        return Err("value too large to transmit".into());
    }
    hand_field(out, oid(6), row.name.as_bytes());
    hand_field(out, oid(7), hand_mood_label(row.mood).as_bytes());
    Ok(())
}

/// The same bytes written through the runtime's `to_sql` of each field, attributes in
/// a fixed order: what a codec built on the runtime, but not dispatching by name, costs.
fn runtime_write_row8(row: &Row8, ty: &Type, out: &mut BytesMut) -> Result<(), BoxError> {
    let Kind::Composite(fields) = ty.kind() else {
        return Err("not a composite".into());
    };
    out.extend_from_slice(&8i32.to_be_bytes());
    fn put<T: ToSql>(value: &T, field: &Field, out: &mut BytesMut) -> Result<(), BoxError> {
        out.extend_from_slice(&field.type_().oid().to_be_bytes());
        let base = out.len();
        out.extend_from_slice(&[0; 4]);
        value.to_sql(field.type_(), out)?;
        let len = (out.len() - base - 4) as i32;
        out[base..base + 4].copy_from_slice(&len.to_be_bytes());
        Ok(())
    }
    put(&row.id, &fields[0], out)?;
    put(&row.count, &fields[1], out)?;
    put(&row.small, &fields[2], out)?;
    put(&row.score, &fields[3], out)?;
    put(&row.ratio, &fields[4], out)?;
    put(&row.active, &fields[5], out)?;
    put(&row.name, &fields[6], out)?;
    put(&row.mood, &fields[7], out)?;
    Ok(())
}

fn hand_read_row8(ty: &Type, raw: &[u8]) -> Result<Row8, BoxError> {
    let Kind::Composite(fields) = ty.kind() else {
        return Err("not a composite".into());
    };
    let mut buf = raw;
    if hand_read_i32(&mut buf)? != 8 || fields.len() != 8 {
        return Err("invalid field count".into());
    }
    let mut next = |i: usize| -> Result<Option<&[u8]>, BoxError> {
        if hand_read_i32(&mut buf)? as u32 != fields[i].type_().oid() {
            return Err("unexpected OID".into());
        }
        hand_read_raw(&mut buf)
    };
    Ok(Row8 {
        id: i64::from_be_bytes(hand_fixed(next(0)?)?),
        count: i32::from_be_bytes(hand_fixed(next(1)?)?),
        small: i16::from_be_bytes(hand_fixed(next(2)?)?),
        score: f64::from_be_bytes(hand_fixed(next(3)?)?),
        ratio: f32::from_be_bytes(hand_fixed(next(4)?)?),
        active: hand_fixed::<1>(next(5)?)?[0] != 0,
        name: String::from(std::str::from_utf8(next(6)?.ok_or("null")?)?),
        mood: hand_mood_read(next(7)?.ok_or("null")?)?,
    })
}

/// The same read through the runtime's `read_be_i32` and `read_value`, attributes in a
/// fixed order.
fn runtime_read_row8(ty: &Type, raw: &[u8]) -> Result<Row8, BoxError> {
    let Kind::Composite(fields) = ty.kind() else {
        return Err("not a composite".into());
    };
    let mut buf = raw;
    if read_be_i32(&mut buf)? != 8 || fields.len() != 8 {
        return Err("invalid field count".into());
    }
    let oid = |i: usize, buf: &mut &[u8]| -> Result<&Type, BoxError> {
        if read_be_i32(buf)? as u32 != fields[i].type_().oid() {
            return Err("unexpected OID".into());
        }
        Ok(fields[i].type_())
    };
    Ok(Row8 {
        id: read_value(oid(0, &mut buf)?, &mut buf)?,
        count: read_value(oid(1, &mut buf)?, &mut buf)?,
        small: read_value(oid(2, &mut buf)?, &mut buf)?,
        score: read_value(oid(3, &mut buf)?, &mut buf)?,
        ratio: read_value(oid(4, &mut buf)?, &mut buf)?,
        active: read_value(oid(5, &mut buf)?, &mut buf)?,
        name: read_value(oid(6, &mut buf)?, &mut buf)?,
        mood: read_value(oid(7, &mut buf)?, &mut buf)?,
    })
}

#[cfg(not(feature = "base"))]
fn hand_write_int4_array(items: &[i32], elem_oid: u32, out: &mut BytesMut) {
    out.reserve(20 + 8 * items.len());
    out.extend_from_slice(&1i32.to_be_bytes());
    out.extend_from_slice(&0i32.to_be_bytes());
    out.extend_from_slice(&elem_oid.to_be_bytes());
    out.extend_from_slice(&(items.len() as i32).to_be_bytes());
    out.extend_from_slice(&1i32.to_be_bytes());
    for v in items {
        out.extend_from_slice(&4i32.to_be_bytes());
        out.extend_from_slice(&v.to_be_bytes());
    }
}

#[cfg(not(feature = "base"))]
fn hand_array_header(raw: &[u8], elem_oid: u32) -> Result<(usize, &[u8]), BoxError> {
    let mut buf = raw;
    let ndim = hand_read_i32(&mut buf)?;
    let flags = hand_read_i32(&mut buf)?;
    let oid = hand_read_i32(&mut buf)? as u32;
    if flags != 0 && flags != 1 {
        return Err("flags".into());
    }
    if oid != elem_oid {
        return Err("oid".into());
    }
    match ndim {
        0 => Ok((0, buf)),
        1 => {
            let len = hand_read_i32(&mut buf)?;
            let _lower = hand_read_i32(&mut buf)?;
            if len < 0 || len as usize > buf.len() / 4 {
                return Err("length".into());
            }
            Ok((len as usize, buf))
        }
        _ => Err("dimensions".into()),
    }
}

#[cfg(not(feature = "base"))]
fn hand_read_int4_array(raw: &[u8], elem_oid: u32) -> Result<Vec<i32>, BoxError> {
    let (len, mut buf) = hand_array_header(raw, elem_oid)?;
    let mut out = Vec::with_capacity(len);
    for _ in 0..len {
        out.push(hand_read_int4_value(&mut buf)?);
    }
    if !buf.is_empty() {
        return Err("trailing".into());
    }
    Ok(out)
}

#[cfg(not(feature = "base"))]
fn hand_read_text_array(raw: &[u8], elem_oid: u32) -> Result<Vec<String>, BoxError> {
    let (len, mut buf) = hand_array_header(raw, elem_oid)?;
    let mut out = Vec::with_capacity(len);
    for _ in 0..len {
        let raw = hand_read_raw(&mut buf)?.ok_or("null")?;
        out.push(String::from(std::str::from_utf8(raw)?));
    }
    if !buf.is_empty() {
        return Err("trailing".into());
    }
    Ok(out)
}

/// A built-in description, for the accessors' yardstick.
struct HandStatic {
    #[allow(dead_code)]
    name: &'static str,
    oid: u32,
}

/// A description with the same fields as a `Type`, for the accessors' yardstick.
#[derive(PartialEq)]
struct HandType {
    name: String,
    oid: u32,
    kind: Kind,
    schema: String,
}

// ---------------------------------------------------------------------------------------
// Cases

const N: usize = 256;

fn main() {
    let mut args: Vec<String> = std::env::args().skip(1).collect();
    let mut count = None;
    if args.first().map(String::as_str) == Some("--count") {
        let usage = "usage: --count ours|hand CALLS [FILTER]";
        let contender = match args.get(1).map(String::as_str) {
            Some("ours") => Contender::Ours,
            Some("hand") => Contender::Hand,
            _ => panic!("{usage}"),
        };
        let iters = args.get(2).and_then(|n| n.parse().ok()).expect(usage);
        count = Some((contender, iters));
        args.drain(..3);
    }
    let mut report = Report {
        filter: args.into_iter().next(),
        rows: Vec::new(),
        count,
    };
    if count.is_none() {
        println!(
            "{:<58} {:>10} {:>10} {:>8}",
            "case (each call: a batch)", "ours ns", "hand ns", "ratio"
        );
    }

    runtime_functions(&mut report);
    accessors(&mut report);
    #[cfg(not(feature = "base"))]
    arrays(&mut report);
    codecs(&mut report);
    #[cfg(feature = "values")]
    values::run(&mut report);
    #[cfg(feature = "values-net")]
    values_net::cases(&mut report);
    if count.is_none() {
        allocation_counts();
    }
}

fn runtime_functions(r: &mut Report) {
    let mut hand_out = BytesMut::with_capacity(1 << 16);
    let ints: Vec<u8> = (0..N as i32).flat_map(i32::to_be_bytes).collect();
    r.compare(
        "read_be_i32 x256",
        || {
            let mut buf = black_box(&ints[..]);
            let mut sum = 0i32;
            while let Ok(v) = read_be_i32(&mut buf) {
                sum = sum.wrapping_add(v);
            }
            black_box(sum);
        },
        || {
            let mut buf = black_box(&ints[..]);
            let mut sum = 0i32;
            while let Ok(v) = hand_read_i32(&mut buf) {
                sum = sum.wrapping_add(v);
            }
            black_box(sum);
        },
    );

    let values: Vec<u8> = (0..N as i32)
        .flat_map(|v| [4i32.to_be_bytes(), v.to_be_bytes()])
        .flatten()
        .collect();
    r.compare(
        "read_value::<i32> x256",
        || {
            let mut buf = black_box(&values[..]);
            let mut sum = 0i32;
            for _ in 0..N {
                let v: i32 = read_value(&Type::INT4, &mut buf).unwrap();
                sum = sum.wrapping_add(v);
            }
            black_box(sum);
        },
        || {
            let mut buf = black_box(&values[..]);
            let mut sum = 0i32;
            for _ in 0..N {
                sum = sum.wrapping_add(hand_read_int4_value(&mut buf).unwrap());
            }
            black_box(sum);
        },
    );

    let texts: Vec<u8> = (0..N)
        .flat_map(|i| {
            let s = format!("text {i}");
            let mut v = (s.len() as i32).to_be_bytes().to_vec();
            v.extend_from_slice(s.as_bytes());
            v
        })
        .collect();
    r.compare(
        "read_value::<&str> x256",
        || {
            let mut buf = black_box(&texts[..]);
            let mut sum = 0usize;
            for _ in 0..N {
                let v: &str = read_value(&Type::TEXT, &mut buf).unwrap();
                sum += v.len();
            }
            black_box(sum);
        },
        || {
            let mut buf = black_box(&texts[..]);
            let mut sum = 0usize;
            for _ in 0..N {
                let raw = hand_read_raw(&mut buf).unwrap().unwrap();
                sum += std::str::from_utf8(raw).unwrap().len();
            }
            black_box(sum);
        },
    );

    let mut out = BytesMut::with_capacity(64 * N);
    let nums: Vec<i64> = (0..N as i64).collect();
    r.compare(
        "i64::to_sql x256",
        || {
            out.clear();
            for v in black_box(&nums) {
                v.to_sql(&Type::INT8, &mut out).unwrap();
            }
            black_box(&out);
        },
        || {
            hand_out.clear();
            for v in black_box(&nums) {
                hand_out.extend_from_slice(&v.to_be_bytes());
            }
            black_box(&hand_out);
        },
    );
    let words: Vec<String> = (0..N).map(|i| format!("word {i}")).collect();
    let mut out2 = BytesMut::with_capacity(64 * N);
    r.compare(
        "String::to_sql x256",
        || {
            out2.clear();
            for v in black_box(&words) {
                v.to_sql(&Type::TEXT, &mut out2).unwrap();
            }
            black_box(&out2);
        },
        || {
            hand_out.clear();
            for v in black_box(&words) {
                hand_out.extend_from_slice(v.as_bytes());
            }
            black_box(&hand_out);
        },
    );
    let eights: Vec<[u8; 8]> = (0..N as i64).map(i64::to_be_bytes).collect();
    r.compare(
        "i64::from_sql x256",
        || {
            let mut sum = 0i64;
            for raw in black_box(&eights) {
                sum = sum.wrapping_add(i64::from_sql(&Type::INT8, raw).unwrap());
            }
            black_box(sum);
        },
        || {
            let mut sum = 0i64;
            for raw in black_box(&eights) {
                let bytes: [u8; 8] = raw[..].try_into().map_err(|_| "size").unwrap();
                sum = sum.wrapping_add(i64::from_be_bytes(bytes));
            }
            black_box(sum);
        },
    );
    r.compare(
        "String::from_sql x256",
        || {
            for w in black_box(&words) {
                black_box(String::from_sql(&Type::TEXT, w.as_bytes()).unwrap());
            }
        },
        || {
            for w in black_box(&words) {
                black_box(String::from(std::str::from_utf8(w.as_bytes()).unwrap()));
            }
        },
    );
    let bools: Vec<[u8; 1]> = (0..N).map(|i| [(i % 2) as u8]).collect();
    r.compare(
        "bool::from_sql x256",
        || {
            let mut n = 0;
            for raw in black_box(&bools) {
                n += bool::from_sql(&Type::BOOL, raw).unwrap() as u32;
            }
            black_box(n);
        },
        || {
            let mut n = 0;
            for raw in black_box(&bools) {
                let [b]: [u8; 1] = raw[..].try_into().map_err(|_| "size").unwrap();
                n += (b != 0) as u32;
            }
            black_box(n);
        },
    );

    // Checked writes against the same write after one acceptance check up front.
    let row_ty = row8_type();
    let rows: Vec<Row8> = (0..16).map(row8).collect();
    let mut out3 = BytesMut::with_capacity(128 * 16);
    assert!(<Row8 as ToSql>::accepts(&row_ty));
    r.compare(
        "to_sql_checked, composite of 8 (vs to_sql) x16",
        || {
            out3.clear();
            for row in black_box(&rows) {
                row.to_sql_checked(&row_ty, &mut out3).unwrap();
            }
            black_box(&out3);
        },
        || {
            hand_out.clear();
            for row in black_box(&rows) {
                row.to_sql(&row_ty, &mut hand_out).unwrap();
            }
            black_box(&hand_out);
        },
    );
    let dyn_rows: Vec<&dyn ToSql> = rows.iter().map(|r| r as &dyn ToSql).collect();
    r.compare(
        "to_sql_checked via &dyn, composite of 8 (vs to_sql) x16",
        || {
            out3.clear();
            for row in black_box(&dyn_rows) {
                row.to_sql_checked(&row_ty, &mut out3).unwrap();
            }
            black_box(&out3);
        },
        || {
            hand_out.clear();
            for row in black_box(&rows) {
                row.to_sql(&row_ty, &mut hand_out).unwrap();
            }
            black_box(&hand_out);
        },
    );
    r.compare(
        "to_sql_checked, i64 (vs to_sql) x256",
        || {
            out.clear();
            for v in black_box(&nums) {
                v.to_sql_checked(&Type::INT8, &mut out).unwrap();
            }
            black_box(&out);
        },
        || {
            hand_out.clear();
            for v in black_box(&nums) {
                v.to_sql(&Type::INT8, &mut hand_out).unwrap();
            }
            black_box(&hand_out);
        },
    );
    let raws: Vec<Vec<u8>> = rows
        .iter()
        .map(|row| {
            let mut b = BytesMut::new();
            row.to_sql(&row_ty, &mut b).unwrap();
            b.to_vec()
        })
        .collect();
    r.compare(
        "from_sql_checked, composite of 8 (vs from_sql) x16",
        || {
            for raw in black_box(&raws) {
                black_box(from_sql_checked::<Row8>(&row_ty, Some(raw)).unwrap());
            }
        },
        || {
            for raw in black_box(&raws) {
                black_box(Row8::from_sql(&row_ty, raw).unwrap());
            }
        },
    );
}

fn accessors(r: &mut Report) {
    let types: Vec<Type> = (0..N)
        .map(|i| Type::new(format!("t{i}"), i as u32, Kind::Simple, "public".into()))
        .collect();
    let hand: Vec<std::sync::Arc<HandType>> = (0..N)
        .map(|i| {
            std::sync::Arc::new(HandType {
                name: format!("t{i}"),
                oid: i as u32,
                kind: Kind::Simple,
                schema: "public".into(),
            })
        })
        .collect();
    r.compare(
        "Type::oid + name().len() + kind() x256",
        || {
            let mut sum = 0usize;
            for t in black_box(&types) {
                sum += t.oid() as usize + t.name().len();
                sum += matches!(t.kind(), Kind::Simple) as usize;
            }
            black_box(sum);
        },
        || {
            let mut sum = 0usize;
            for t in black_box(&hand) {
                sum += t.oid as usize + t.name.len();
                sum += matches!(t.kind, Kind::Simple) as usize;
            }
            black_box(sum);
        },
    );
    let builtins = [Type::INT4, Type::TEXT, Type::BOOL, Type::FLOAT8];
    static HAND_BUILTINS: [HandStatic; 4] = [
        HandStatic {
            name: "int4",
            oid: 23,
        },
        HandStatic {
            name: "text",
            oid: 25,
        },
        HandStatic {
            name: "bool",
            oid: 16,
        },
        HandStatic {
            name: "float8",
            oid: 701,
        },
    ];
    let hand_builtins: [&HandStatic; 4] = [
        &HAND_BUILTINS[0],
        &HAND_BUILTINS[1],
        &HAND_BUILTINS[2],
        &HAND_BUILTINS[3],
    ];
    r.compare(
        "Type::oid of built-ins x256",
        || {
            let mut sum = 0u32;
            for _ in 0..N / 4 {
                for t in black_box(&builtins) {
                    sum = sum.wrapping_add(t.oid());
                }
            }
            black_box(sum);
        },
        || {
            let mut sum = 0u32;
            for _ in 0..N / 4 {
                for t in black_box(&hand_builtins) {
                    sum = sum.wrapping_add(t.oid);
                }
            }
            black_box(sum);
        },
    );
    // Equal descriptions made apart, compared field by field.
    let twins: Vec<Type> = types
        .iter()
        .map(|t| Type::new(t.name().into(), t.oid(), Kind::Simple, "public".into()))
        .collect();
    let hand_twins: Vec<std::sync::Arc<HandType>> = hand
        .iter()
        .map(|t| {
            std::sync::Arc::new(HandType {
                name: t.name.clone(),
                oid: t.oid,
                kind: Kind::Simple,
                schema: "public".into(),
            })
        })
        .collect();
    r.compare(
        "Type == Type (equal, built apart) x256",
        || {
            let mut n = 0;
            for (a, b) in black_box(&types).iter().zip(black_box(&twins)) {
                n += (a == b) as u32;
            }
            black_box(n);
        },
        || {
            let mut n = 0;
            for (a, b) in black_box(&hand).iter().zip(black_box(&hand_twins)) {
                n += (**a == **b) as u32;
            }
            black_box(n);
        },
    );
}

#[cfg(not(feature = "base"))]
fn arrays(r: &mut Report) {
    let mut hand_out = BytesMut::with_capacity(1 << 16);
    let ints: Vec<i32> = (0..1000).collect();
    let mut out = BytesMut::with_capacity(16 * 1024);
    r.compare(
        "Vec<i32>::to_sql, 1000 elements",
        || {
            out.clear();
            black_box(&ints)
                .to_sql(&Type::INT4_ARRAY, &mut out)
                .unwrap();
            black_box(&out);
        },
        || {
            hand_out.clear();
            hand_write_int4_array(black_box(&ints), Type::INT4.oid(), &mut hand_out);
            black_box(&hand_out);
        },
    );
    let mut raw = BytesMut::new();
    ints.to_sql(&Type::INT4_ARRAY, &mut raw).unwrap();
    r.compare(
        "Vec<i32>::from_sql, 1000 elements",
        || {
            black_box(Vec::<i32>::from_sql(&Type::INT4_ARRAY, black_box(&raw)).unwrap());
        },
        || {
            black_box(hand_read_int4_array(black_box(&raw), Type::INT4.oid()).unwrap());
        },
    );
    let words: Vec<String> = (0..100).map(|i| format!("word {i}")).collect();
    let mut text_raw = BytesMut::new();
    words.to_sql(&Type::TEXT_ARRAY, &mut text_raw).unwrap();
    r.compare(
        "Vec<String>::from_sql, 100 elements",
        || {
            black_box(Vec::<String>::from_sql(&Type::TEXT_ARRAY, black_box(&text_raw)).unwrap());
        },
        || {
            black_box(hand_read_text_array(black_box(&text_raw), Type::TEXT.oid()).unwrap());
        },
    );
    let moods_ty = custom("_mood", Kind::Array(mood_type()));
    let moods: Vec<Mood> = (0..100).map(|i| MOODS[i % 4]).collect();
    r.compare(
        "Vec<Mood>::to_sql_checked, 100 elements (vs hand)",
        || {
            out.clear();
            black_box(&moods)
                .to_sql_checked(&moods_ty, &mut out)
                .unwrap();
            black_box(&out);
        },
        || {
            hand_out.clear();
            let Kind::Array(elem) = moods_ty.kind() else {
                unreachable!()
            };
            hand_out.extend_from_slice(&1i32.to_be_bytes());
            hand_out.extend_from_slice(&0i32.to_be_bytes());
            hand_out.extend_from_slice(&elem.oid().to_be_bytes());
            hand_out.extend_from_slice(&(moods.len() as i32).to_be_bytes());
            hand_out.extend_from_slice(&1i32.to_be_bytes());
            for m in black_box(&moods) {
                let label = hand_mood_label(*m);
                hand_out.extend_from_slice(&(label.len() as i32).to_be_bytes());
                hand_out.extend_from_slice(label.as_bytes());
            }
            black_box(&hand_out);
        },
    );
}

fn codecs(r: &mut Report) {
    let mut hand_out = BytesMut::with_capacity(1 << 16);
    let ty = row8_type();
    let rows: Vec<Row8> = (0..16).map(row8).collect();
    let mut out = BytesMut::with_capacity(128 * 16);
    // The three writers make the same bytes.
    for row in &rows {
        let mut a = BytesMut::new();
        let mut b = BytesMut::new();
        let mut c = BytesMut::new();
        row.to_sql(&ty, &mut a).unwrap();
        hand_write_row8(row, &ty, &mut b).unwrap();
        runtime_write_row8(row, &ty, &mut c).unwrap();
        assert_eq!((&a, &a), (&b, &c));
        assert_eq!(Row8::from_sql(&ty, &a).unwrap(), *row);
        assert_eq!(hand_read_row8(&ty, &a).unwrap(), *row);
        assert_eq!(runtime_read_row8(&ty, &a).unwrap(), *row);
    }
    r.compare(
        "derived Row8::to_sql (8 mixed fields) x16",
        || {
            out.clear();
            for row in black_box(&rows) {
                row.to_sql(&ty, &mut out).unwrap();
            }
            black_box(&out);
        },
        || {
            hand_out.clear();
            for row in black_box(&rows) {
                hand_write_row8(row, &ty, &mut hand_out).unwrap();
            }
            black_box(&hand_out);
        },
    );
    r.compare(
        "derived Row8::to_sql_checked x16",
        || {
            out.clear();
            for row in black_box(&rows) {
                row.to_sql_checked(&ty, &mut out).unwrap();
            }
            black_box(&out);
        },
        || {
            hand_out.clear();
            for row in black_box(&rows) {
                hand_write_row8(row, &ty, &mut hand_out).unwrap();
            }
            black_box(&hand_out);
        },
    );
    r.compare(
        "runtime-based fixed-order Row8 writer (vs hand) x16",
        || {
            out.clear();
            for row in black_box(&rows) {
                runtime_write_row8(row, &ty, &mut out).unwrap();
            }
            black_box(&out);
        },
        || {
            hand_out.clear();
            for row in black_box(&rows) {
                hand_write_row8(row, &ty, &mut hand_out).unwrap();
            }
            black_box(&hand_out);
        },
    );
    let raws: Vec<Vec<u8>> = rows
        .iter()
        .map(|row| {
            let mut b = BytesMut::new();
            row.to_sql(&ty, &mut b).unwrap();
            b.to_vec()
        })
        .collect();
    r.compare(
        "derived Row8::from_sql x16",
        || {
            for raw in black_box(&raws) {
                black_box(Row8::from_sql(&ty, raw).unwrap());
            }
        },
        || {
            for raw in black_box(&raws) {
                black_box(hand_read_row8(&ty, raw).unwrap());
            }
        },
    );
    r.compare(
        "runtime-based fixed-order Row8 reader (vs hand) x16",
        || {
            for raw in black_box(&raws) {
                black_box(runtime_read_row8(&ty, raw).unwrap());
            }
        },
        || {
            for raw in black_box(&raws) {
                black_box(hand_read_row8(&ty, raw).unwrap());
            }
        },
    );
    let mood_ty = mood_type();
    let moods: Vec<Mood> = (0..N).map(|i| MOODS[i % 4]).collect();
    r.compare(
        "derived Mood::to_sql x256",
        || {
            out.clear();
            for m in black_box(&moods) {
                m.to_sql(&mood_ty, &mut out).unwrap();
            }
            black_box(&out);
        },
        || {
            hand_out.clear();
            for m in black_box(&moods) {
                hand_out.extend_from_slice(hand_mood_label(*m).as_bytes());
            }
            black_box(&hand_out);
        },
    );
    let labels: Vec<&str> = moods.iter().map(|m| hand_mood_label(*m)).collect();
    r.compare(
        "derived Mood::from_sql x256",
        || {
            let mut n = 0usize;
            for l in black_box(&labels) {
                n += Mood::from_sql(&mood_ty, l.as_bytes()).unwrap() as usize;
            }
            black_box(n);
        },
        || {
            let mut n = 0usize;
            for l in black_box(&labels) {
                n += hand_mood_read(l.as_bytes()).unwrap() as usize;
            }
            black_box(n);
        },
    );
}

fn allocation_counts() {
    println!();
    println!("allocations (counting global allocator; buffers reused and cleared)");
    let mut out = BytesMut::with_capacity(1 << 16);
    let fixed_ty = fixed_type();
    let fixed = Fixed {
        a: 1,
        b: 2,
        c: 3,
        d: 4.0,
        e: true,
    };
    fixed.to_sql_checked(&fixed_ty, &mut out).unwrap();
    let n = allocations(|| {
        for _ in 0..1000 {
            out.clear();
            fixed.to_sql_checked(&fixed_ty, &mut out).unwrap();
        }
    });
    println!(
        "  encode, composite of 5 fixed-width fields (to_sql_checked): {:.2} per value",
        n as f64 / 1000.0
    );
    let ty = row8_type();
    let row = row8(7);
    let n = allocations(|| {
        for _ in 0..1000 {
            out.clear();
            row.to_sql_checked(&ty, &mut out).unwrap();
        }
    });
    println!(
        "  encode, Row8 (to_sql_checked):                            {:.2} per value",
        n as f64 / 1000.0
    );
    let mut raw = BytesMut::new();
    row.to_sql(&ty, &mut raw).unwrap();
    let n = allocations(|| {
        for _ in 0..1000 {
            black_box(from_sql_checked::<Row8>(&ty, Some(&raw)).unwrap());
        }
    });
    println!(
        "  decode, Row8 (from_sql_checked; its one String):          {:.2} per value",
        n as f64 / 1000.0
    );
    #[cfg(not(feature = "base"))]
    {
        let ints: Vec<i32> = (0..1000).collect();
        let n = allocations(|| {
            out.clear();
            ints.to_sql_checked(&Type::INT4_ARRAY, &mut out).unwrap();
        });
        println!(
            "  encode, Vec<i32> of 1000 (to_sql_checked):                {:.4} per element",
            n as f64 / 1000.0
        );
        let moods_ty = custom("_mood", Kind::Array(mood_type()));
        let moods: Vec<Option<Mood>> = (0..1000)
            .map(|i| (i % 3 != 0).then_some(MOODS[i % 4]))
            .collect();
        let n = allocations(|| {
            out.clear();
            moods.to_sql_checked(&moods_ty, &mut out).unwrap();
        });
        println!(
            "  encode, Vec<Option<Mood>> of 1000 (to_sql_checked):       {:.4} per element",
            n as f64 / 1000.0
        );
        let mut raw = BytesMut::new();
        ints.to_sql(&Type::INT4_ARRAY, &mut raw).unwrap();
        let n = allocations(|| {
            black_box(from_sql_checked::<Vec<i32>>(&Type::INT4_ARRAY, Some(&raw)).unwrap());
        });
        println!("  decode, Vec<i32> of 1000: {n} in all (the Vec)");
    }
}
