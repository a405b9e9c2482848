//! Hostile bytes for the decoders of the network, range, bit-string, geometry and other value
//! types: a fixed-seed run of random and mutated inputs, the same on every run. Each decoder
//! must give a value or an error, never panic, and allocate no more than the bytes can back
//! (a count of 2^31 ranges in 10 bytes reserves nothing for them).

use std::alloc::{GlobalAlloc, Layout, System};
use std::cell::Cell;
use std::collections::{BTreeMap, HashMap};
use std::net::IpAddr;
use std::ops::Bound;
use std::panic::{catch_unwind, AssertUnwindSafe};

use tarvel_types::{
    BitString, BytesMut, Cidr, Circle, FromSql, FromSqlOwned, Inet, Kind, Line, LineSegment,
    MacAddr, MacAddr8, Money, Multirange, Path, PgBox, PgLsn, Point, Polygon, Range, Tid, ToSql,
    Type,
};

/// Counts the bytes each thread allocates, so that a decoder's allocations are measured
/// apart from those of the other tests running beside it.
struct Counting;

thread_local! {
    static ALLOCATED: Cell<usize> = const { Cell::new(0) };
}

fn count(bytes: usize) {
    let _ = ALLOCATED.try_with(|n| n.set(n.get().saturating_add(bytes)));
}

unsafe impl GlobalAlloc for Counting {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        count(layout.size());
        System.alloc(layout)
    }

    unsafe fn alloc_zeroed(&self, layout: Layout) -> *mut u8 {
        count(layout.size());
        System.alloc_zeroed(layout)
    }

    unsafe fn realloc(&self, ptr: *mut u8, layout: Layout, new_size: usize) -> *mut u8 {
        count(new_size);
        System.realloc(ptr, layout, new_size)
    }

    unsafe fn dealloc(&self, ptr: *mut u8, layout: Layout) {
        System.dealloc(ptr, layout)
    }
}

#[global_allocator]
static GLOBAL: Counting = Counting;

/// The bytes that `f` allocates on this thread.
fn allocated_by(f: impl FnOnce()) -> usize {
    let before = ALLOCATED.with(Cell::get);
    f();
    ALLOCATED.with(Cell::get) - before
}

/// xorshift64*: a small generator whose sequence the seed fixes.
struct Rng(u64);

impl Rng {
    fn next(&mut self) -> u64 {
        self.0 ^= self.0 >> 12;
        self.0 ^= self.0 << 25;
        self.0 ^= self.0 >> 27;
        self.0.wrapping_mul(0x2545_f491_4f6c_dd1d)
    }

    fn below(&mut self, n: usize) -> usize {
        (self.next() % n as u64) as usize
    }
}

/// Numbers that hostile lengths and counts are made of.
const SPECIAL: [i32; 9] = [-2, -1, 0, 1, 5, 16, 0x7fff_ffff, i32::MIN, 0x4000_0000];

/// An input made from `seeds`: random bytes, or a seed truncated, extended, with bytes flipped,
/// or with a 4-byte length or count overwritten by a hostile number.
fn input(rng: &mut Rng, seeds: &[Vec<u8>]) -> Vec<u8> {
    let seed = &seeds[rng.below(seeds.len())];
    let mut bytes = seed.clone();
    match rng.below(6) {
        0 => {
            let len = rng.below(48);
            bytes = (0..len).map(|_| rng.next() as u8).collect();
        }
        1 => bytes.truncate(rng.below(seed.len() + 1)),
        2 => bytes.extend((0..1 + rng.below(8)).map(|_| rng.next() as u8)),
        3 | 4 if !bytes.is_empty() => {
            for _ in 0..1 + rng.below(3) {
                let at = rng.below(bytes.len());
                bytes[at] = rng.next() as u8;
            }
        }
        _ if bytes.len() >= 4 => {
            let at = rng.below(bytes.len() - 3);
            let n = SPECIAL[rng.below(SPECIAL.len())];
            bytes[at..at + 4].copy_from_slice(&n.to_be_bytes());
        }
        _ => {}
    }
    bytes
}

/// A decoder's run over some bytes of a type: whether it gave a value.
type Run = fn(&Type, &[u8]) -> bool;

/// A decoder under test: a name, the type it is told, and its run over some bytes.
struct Decoder {
    name: &'static str,
    ty: Type,
    run: Run,
    seeds: Vec<Vec<u8>>,
}

fn decode<T: FromSqlOwned>(ty: &Type, raw: &[u8]) -> bool {
    T::from_sql(ty, raw).is_ok()
}

/// Decodes, and when that succeeds, checks that the value written and read again writes the
/// same bytes: what a decoder takes, the encoder writes back in a form that stays put. (An
/// encoder may refuse what the server never sends, such as a date past the server's range.)
fn decode_stable<T: FromSqlOwned + ToSql>(ty: &Type, raw: &[u8]) -> bool {
    let Ok(value) = T::from_sql(ty, raw) else {
        return false;
    };
    let mut out = BytesMut::new();
    if value.to_sql_checked(ty, &mut out).is_err() {
        return true;
    }
    let once = out.to_vec();
    let again = T::from_sql(ty, &once).unwrap_or_else(|e| panic!("{once:02x?} read back: {e}"));
    assert_eq!(bytes_of(&again, ty), once, "written from {raw:02x?}");
    true
}

fn bytes_of<T: ToSql>(value: &T, ty: &Type) -> Vec<u8> {
    let mut out = BytesMut::new();
    value.to_sql_checked(ty, &mut out).unwrap();
    out.to_vec()
}

macro_rules! decoder {
    ($name:literal, $ty:expr, $rust:ty, [$($seed:expr),* $(,)?]) => {{
        let ty: Type = $ty;
        assert!(<$rust as FromSql>::accepts(&ty), "{} takes {}", $name, ty.name());
        let seeds: Vec<Vec<u8>> = vec![$(bytes_of::<$rust>(&$seed, &ty)),*];
        Decoder { name: $name, ty, run: decode_stable::<$rust>, seeds }
    }};
}

fn custom(name: &str, kind: Kind) -> Type {
    Type::new(name.into(), 70_000, kind, "public".into())
}

fn decoders() -> Vec<Decoder> {
    use Bound::{Excluded, Included, Unbounded};
    let ip: IpAddr = "2001:db8::1".parse().unwrap();
    let v4: IpAddr = "10.1.2.3".parse().unwrap();
    let textrange = custom("textrange", Kind::Range(Type::TEXT));
    let textmulti = custom("textmultirange", Kind::Multirange(textrange.clone()));
    let hstore = custom("hstore", Kind::Simple);
    let ints = Range::new(Included(1), Excluded(4));
    let words = Range::new(Included("a".to_string()), Unbounded);
    let p = Point { x: 1.0, y: -2.5 };
    let pairs: HashMap<String, Option<String>> =
        [("k".into(), Some("v".into())), ("n".into(), None)].into();
    let mut list = vec![
        decoder!("IpAddr", Type::INET, IpAddr, [ip, v4]),
        decoder!("Inet", Type::INET, Inet, [Inet::new(v4, 8).unwrap()]),
        decoder!("Cidr", Type::CIDR, Cidr, [Cidr::new(ip, 128).unwrap()]),
        decoder!("MacAddr", Type::MACADDR, MacAddr, [MacAddr([1; 6])]),
        decoder!("MacAddr8", Type::MACADDR8, MacAddr8, [MacAddr8([1; 8])]),
        decoder!(
            "Range<i32>",
            Type::INT4RANGE,
            Range<i32>,
            [ints.clone(), Range::Empty]
        ),
        decoder!(
            "Range<i64>",
            Type::INT8RANGE,
            Range<i64>,
            [Range::new(Unbounded, Included(9))]
        ),
        decoder!("Range<String>", textrange, Range<String>, [words.clone()]),
        decoder!(
            "Multirange<i32>",
            Type::INT4MULTIRANGE,
            Multirange<i32>,
            [Multirange(vec![ints.clone(), Range::Empty, ints])]
        ),
        decoder!(
            "Multirange<String>",
            textmulti,
            Multirange<String>,
            [Multirange(vec![words])]
        ),
        decoder!(
            "BitString",
            Type::VARBIT,
            BitString,
            ["101100111".parse().unwrap()]
        ),
        decoder!("Point", Type::POINT, Point, [p]),
        decoder!(
            "Line",
            Type::LINE,
            Line,
            [Line {
                a: 1.0,
                b: 2.0,
                c: 3.0
            }]
        ),
        decoder!(
            "LineSegment",
            Type::LSEG,
            LineSegment,
            [LineSegment { start: p, end: p }]
        ),
        decoder!("PgBox", Type::BOX, PgBox, [PgBox { high: p, low: p }]),
        decoder!(
            "Path",
            Type::PATH,
            Path,
            [Path {
                closed: true,
                points: vec![p, p, p]
            }]
        ),
        decoder!(
            "Polygon",
            Type::POLYGON,
            Polygon,
            [Polygon { points: vec![p, p] }]
        ),
        decoder!(
            "Circle",
            Type::CIRCLE,
            Circle,
            [Circle {
                center: p,
                radius: 2.0
            }]
        ),
        decoder!("Money", Type::MONEY, Money, [Money(-5)]),
        decoder!("PgLsn", Type::PG_LSN, PgLsn, [PgLsn(77)]),
        decoder!(
            "Tid",
            Type::TID,
            Tid,
            [Tid {
                block: 1,
                offset: 2
            }]
        ),
        decoder!("u64", Type::XID8, u64, [u64::MAX]),
        // A `HashMap` writes its pairs in no fixed order: decoded only.
        Decoder {
            run: decode::<HashMap<String, Option<String>>>,
            ..decoder!("HashMap", hstore.clone(), HashMap<String, Option<String>>, [pairs.clone()])
        },
        decoder!(
            "BTreeMap",
            hstore,
            BTreeMap<String, Option<String>>,
            [pairs.into_iter().collect::<BTreeMap<_, _>>()]
        ),
    ];
    #[cfg(feature = "chrono")]
    {
        use tarvel_types::MaybeInfinite;
        let day = chrono::NaiveDate::from_ymd_opt(2000, 1, 1).unwrap();
        let days = Range::new(
            Included(MaybeInfinite::Value(day)),
            Excluded(MaybeInfinite::PosInfinity),
        );
        list.push(decoder!(
            "Range<MaybeInfinite<NaiveDate>>",
            Type::DATERANGE,
            Range<MaybeInfinite<chrono::NaiveDate>>,
            [days]
        ));
        list.push(decoder!(
            "Multirange<NaiveDate>",
            Type::DATEMULTIRANGE,
            Multirange<chrono::NaiveDate>,
            [Multirange(vec![Range::new(Included(day), Unbounded)])]
        ));
    }
    #[cfg(feature = "ipnetwork")]
    list.push(decoder!(
        "IpNetwork",
        Type::CIDR,
        ipnetwork::IpNetwork,
        [ipnetwork::IpNetwork::new(v4, 8).unwrap()]
    ));
    #[cfg(feature = "bit-vec")]
    list.push(decoder!(
        "BitVec",
        Type::BIT,
        bit_vec::BitVec,
        [bit_vec::BitVec::from_elem(37, true)]
    ));
    #[cfg(feature = "geo-types")]
    {
        let line: geo_types::LineString<f64> = vec![(0.0, 0.0), (1.0, 1.0)].into();
        list.push(decoder!(
            "geo LineString",
            Type::PATH,
            geo_types::LineString<f64>,
            [line.clone()]
        ));
        list.push(decoder!(
            "geo Polygon",
            Type::POLYGON,
            geo_types::Polygon<f64>,
            [geo_types::Polygon::new(line, vec![])]
        ));
    }
    list
}

/// Inputs per decoder.
const RUNS: usize = 20_000;

#[test]
fn decoders_survive_hostile_bytes_within_their_means() {
    let mut rng = Rng(0x7a72_7665_6c00_0001);
    for decoder in decoders() {
        let mut accepted = 0;
        for _ in 0..RUNS {
            let raw = input(&mut rng, &decoder.seeds);
            let mut ok = false;
            let allocated = allocated_by(|| {
                let result = catch_unwind(AssertUnwindSafe(|| (decoder.run)(&decoder.ty, &raw)));
                ok = result.unwrap_or_else(|_| {
                    panic!("{} panicked on {raw:02x?}", decoder.name);
                });
            });
            // The most a value holds per byte of its wire form: a `HashMap` pair of 8 bytes
            // (two lengths) is two `String`s and a slot of the table, which grows by
            // doubling; an error message is a few hundred bytes.
            let bound = 32 * raw.len() + 1024;
            assert!(
                allocated <= bound,
                "{} allocated {allocated} bytes for {} bytes of input: {raw:02x?}",
                decoder.name,
                raw.len()
            );
            accepted += usize::from(ok);
        }
        // The mutations keep some inputs valid, so that the run reaches past the first check.
        assert!(accepted > 0, "{}: no input was accepted", decoder.name);
    }
}

#[test]
fn counts_the_bytes_cannot_hold_are_refused_before_anything_is_reserved() {
    let many: [u8; 10] = [0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 5, 1, 0];
    let hstore = custom("hstore", Kind::Simple);
    let cases: [(&str, Type, Run); 4] = [
        (
            "Multirange<i32>",
            Type::INT4MULTIRANGE,
            decode::<Multirange<i32>>,
        ),
        ("Polygon", Type::POLYGON, decode::<Polygon>),
        (
            "HashMap",
            hstore.clone(),
            decode::<HashMap<String, Option<String>>>,
        ),
        (
            "BTreeMap",
            hstore,
            decode::<BTreeMap<String, Option<String>>>,
        ),
    ];
    for (name, ty, run) in cases {
        let allocated = allocated_by(|| assert!(!run(&ty, &many), "{name}"));
        assert!(allocated < 1024, "{name} allocated {allocated} bytes");
    }
    // A path's count comes after its flag byte.
    let mut path = vec![0];
    path.extend_from_slice(&many[..9]);
    let allocated = allocated_by(|| assert!(!decode::<Path>(&Type::PATH, &path)));
    assert!(allocated < 1024, "Path allocated {allocated} bytes");
}
