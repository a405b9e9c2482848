//! The network, range, bit-string, geometry and other value types: each type's encoder and
//! decoder against a hand-written one that makes the same bytes or values with the same
//! checks, and the allocations of each.

use std::collections::HashMap;
use std::fmt::Debug;
use std::hint::black_box;
use std::net::{IpAddr, Ipv4Addr, Ipv6Addr};
use std::ops::Bound;

use bytes::BytesMut;
use tarvel_types::{
    BitString, FromSqlOwned, Inet, Kind, MacAddr, Multirange, Path, PgLsn, Point, Range, Tid,
    ToSql, Type,
};

use crate::{allocations, short, BoxError, Report};

/// Values per call.
const N: usize = 256;

/// One type's encoder and decoder against the hand-written pair; both are checked to agree
/// with ours first.
fn codec<T, W, D>(r: &mut Report, name: &str, ty: &Type, values: &[T], hand_write: W, hand_read: D)
where
    T: ToSql + FromSqlOwned + PartialEq + Debug,
    W: Fn(&T, &mut BytesMut),
    D: Fn(&[u8]) -> Result<T, BoxError>,
{
    let mut ours_out = BytesMut::with_capacity(1 << 16);
    let mut hand_out = BytesMut::with_capacity(1 << 16);
    let mut spans = Vec::new();
    for v in values {
        let start = ours_out.len();
        v.to_sql(ty, &mut ours_out).unwrap();
        hand_write(v, &mut hand_out);
        assert_eq!(
            ours_out, hand_out,
            "{name}: the hand-written encoder agrees"
        );
        spans.push(start..ours_out.len());
    }
    let raw = ours_out.to_vec();
    for (v, span) in values.iter().zip(&spans) {
        assert_eq!(&T::from_sql(ty, &raw[span.clone()]).unwrap(), v, "{name}");
        assert_eq!(
            &hand_read(&raw[span.clone()]).unwrap(),
            v,
            "{name}: the hand-written decoder agrees"
        );
    }

    r.compare(
        &format!("{name}::to_sql x{N}"),
        || {
            ours_out.clear();
            for v in black_box(values) {
                v.to_sql(ty, &mut ours_out).unwrap();
            }
            black_box(&ours_out);
        },
        || {
            hand_out.clear();
            for v in black_box(values) {
                hand_write(v, &mut hand_out);
            }
            black_box(&hand_out);
        },
    );
    r.compare(
        &format!("{name}::from_sql x{N}"),
        || {
            let raw = black_box(&raw[..]);
            for span in &spans {
                black_box(T::from_sql(ty, &raw[span.clone()]).unwrap());
            }
        },
        || {
            let raw = black_box(&raw[..]);
            for span in &spans {
                black_box(hand_read(&raw[span.clone()]).unwrap());
            }
        },
    );
}

// ---------------------------------------------------------------------------------------
// Hand-written encoders and decoders, each with the checks of the format.

fn hand_inet_write(addr: &IpAddr, prefix: u8, out: &mut BytesMut) {
    match addr {
        IpAddr::V4(a) => {
            out.extend_from_slice(&[2, prefix, 0, 4]);
            out.extend_from_slice(&a.octets());
        }
        IpAddr::V6(a) => {
            out.extend_from_slice(&[3, prefix, 0, 16]);
            out.extend_from_slice(&a.octets());
        }
    }
}

fn hand_inet_read(raw: &[u8]) -> Result<(IpAddr, u8), BoxError> {
    match raw {
        [2, prefix, _, 4, a, b, c, d] if *prefix <= 32 => {
            Ok((IpAddr::V4(Ipv4Addr::new(*a, *b, *c, *d)), *prefix))
        }
        [3, prefix, _, 16, rest @ ..] if *prefix <= 128 && rest.len() == 16 => {
            let octets: [u8; 16] = rest.try_into().unwrap();
            Ok((IpAddr::V6(Ipv6Addr::from(octets)), *prefix))
        }
        _ => Err(short()),
    }
}

fn hand_i32(buf: &mut &[u8]) -> Result<i32, BoxError> {
    crate::hand_read_i32(buf)
}

/// A length-prefixed value that must not be NULL.
fn hand_field<'a>(buf: &mut &'a [u8]) -> Result<&'a [u8], BoxError> {
    let len = hand_i32(buf)?;
    if len < 0 || buf.len() < len as usize {
        return Err(short());
    }
    let (head, rest) = buf.split_at(len as usize);
    *buf = rest;
    Ok(head)
}

fn hand_range_write(range: &Range<i32>, out: &mut BytesMut) {
    let (lower, upper) = match range {
        Range::Empty => {
            out.extend_from_slice(&[1]);
            return;
        }
        Range::Nonempty { lower, upper } => (lower, upper),
    };
    let flag = |b: &Bound<i32>, inc: u8, inf: u8| match b {
        Bound::Included(_) => inc,
        Bound::Excluded(_) => 0,
        Bound::Unbounded => inf,
    };
    out.extend_from_slice(&[flag(lower, 0x02, 0x08) | flag(upper, 0x04, 0x10)]);
    for b in [lower, upper] {
        if let Bound::Included(v) | Bound::Excluded(v) = b {
            out.extend_from_slice(&4i32.to_be_bytes());
            out.extend_from_slice(&v.to_be_bytes());
        }
    }
}

fn hand_range_read(raw: &[u8]) -> Result<Range<i32>, BoxError> {
    let (&flags, mut buf) = raw.split_first().ok_or_else(short)?;
    if flags & !0x1f != 0 {
        return Err(short());
    }
    if flags & 1 != 0 {
        return if buf.is_empty() {
            Ok(Range::Empty)
        } else {
            Err(short())
        };
    }
    let mut bound = |inf: u8, inc: u8| -> Result<Bound<i32>, BoxError> {
        if flags & inf != 0 {
            return Ok(Bound::Unbounded);
        }
        let v = i32::from_be_bytes(fixed(hand_field(&mut buf)?)?);
        Ok(if flags & inc != 0 {
            Bound::Included(v)
        } else {
            Bound::Excluded(v)
        })
    };
    let lower = bound(0x08, 0x02)?;
    let upper = bound(0x10, 0x04)?;
    if !buf.is_empty() {
        return Err(short());
    }
    Ok(Range::Nonempty { lower, upper })
}

fn hand_multirange_write(m: &Multirange<i32>, out: &mut BytesMut) {
    out.extend_from_slice(&hand_len(m.0.len()));
    for range in &m.0 {
        let base = out.len();
        out.extend_from_slice(&[0; 4]);
        hand_range_write(range, out);
        let len = (out.len() - base - 4) as i32;
        out[base..base + 4].copy_from_slice(&len.to_be_bytes());
    }
}

fn hand_multirange_read(raw: &[u8]) -> Result<Multirange<i32>, BoxError> {
    let mut buf = raw;
    let count = hand_i32(&mut buf)?;
    if count < 0 || count as usize > buf.len() / 5 {
        return Err(short());
    }
    let mut ranges = Vec::with_capacity(count as usize);
    for _ in 0..count {
        ranges.push(hand_range_read(hand_field(&mut buf)?)?);
    }
    if !buf.is_empty() {
        return Err(short());
    }
    Ok(Multirange(ranges))
}

fn hand_bits_write(bits: &BitString, out: &mut BytesMut) {
    out.extend_from_slice(&hand_len(bits.len()));
    out.extend_from_slice(bits.as_bytes());
}

fn hand_bits_read(raw: &[u8]) -> Result<BitString, BoxError> {
    let mut buf = raw;
    let len = hand_i32(&mut buf)?;
    if len < 0 || buf.len() != (len as usize).div_ceil(8) {
        return Err(short());
    }
    BitString::from_bytes(buf.to_vec(), len as usize).ok_or_else(short)
}

fn hand_path_write(path: &Path, out: &mut BytesMut) {
    out.extend_from_slice(&[u8::from(path.closed)]);
    out.extend_from_slice(&hand_len(path.points.len()));
    for p in &path.points {
        out.extend_from_slice(&p.x.to_be_bytes());
        out.extend_from_slice(&p.y.to_be_bytes());
    }
}

fn hand_path_read(raw: &[u8]) -> Result<Path, BoxError> {
    let (&closed, mut buf) = raw.split_first().ok_or_else(short)?;
    if closed > 1 {
        return Err(short());
    }
    let count = hand_i32(&mut buf)?;
    if count < 0 || buf.len() != count as usize * 16 {
        return Err(short());
    }
    let points = buf
        .chunks_exact(16)
        .map(|c| Point {
            x: f64::from_be_bytes(c[..8].try_into().unwrap()),
            y: f64::from_be_bytes(c[8..].try_into().unwrap()),
        })
        .collect();
    Ok(Path {
        closed: closed == 1,
        points,
    })
}

/// An `i32` length, checked as ours checks it.
fn hand_len(len: usize) -> [u8; 4] {
    i32::try_from(len).expect("too large").to_be_bytes()
}

fn hand_hstore_write(map: &HashMap<String, Option<String>>, out: &mut BytesMut) {
    out.extend_from_slice(&hand_len(map.len()));
    for (k, v) in map {
        out.extend_from_slice(&hand_len(k.len()));
        out.extend_from_slice(k.as_bytes());
        match v {
            Some(v) => {
                out.extend_from_slice(&hand_len(v.len()));
                out.extend_from_slice(v.as_bytes());
            }
            None => out.extend_from_slice(&(-1i32).to_be_bytes()),
        }
    }
}

fn hand_hstore_read(raw: &[u8]) -> Result<HashMap<String, Option<String>>, BoxError> {
    let mut buf = raw;
    let count = hand_i32(&mut buf)?;
    if count < 0 || count as usize > buf.len() / 8 {
        return Err(short());
    }
    let mut map = HashMap::with_capacity(count as usize);
    for _ in 0..count {
        let key = std::str::from_utf8(hand_field(&mut buf)?)?.to_owned();
        let len = hand_i32(&mut buf)?;
        let value = if len == -1 {
            None
        } else {
            if len < 0 || buf.len() < len as usize {
                return Err(short());
            }
            let (v, rest) = buf.split_at(len as usize);
            buf = rest;
            Some(std::str::from_utf8(v)?.to_owned())
        };
        map.insert(key, value);
    }
    if !buf.is_empty() {
        return Err(short());
    }
    Ok(map)
}

fn fixed<const W: usize>(raw: &[u8]) -> Result<[u8; W], BoxError> {
    match raw.try_into() {
        Ok(bytes) => Ok(bytes),
        Err(_) => Err(short()),
    }
}

// ---------------------------------------------------------------------------------------

pub(crate) fn cases(r: &mut Report) {
    use Bound::{Excluded, Included, Unbounded};
    let v4: Vec<IpAddr> = (0..N as u32)
        .map(|i| IpAddr::V4(Ipv4Addr::from(i * 7919)))
        .collect();
    codec(
        r,
        "IpAddr",
        &Type::INET,
        &v4,
        |a, out| hand_inet_write(a, 32, out),
        |raw| match hand_inet_read(raw)? {
            (a, 32) => Ok(a),
            _ => Err(short()),
        },
    );
    let v6: Vec<Inet> = (0..N as u128)
        .map(|i| Inet::new(IpAddr::V6(Ipv6Addr::from(i << 64 | i)), 64 + (i % 64) as u8).unwrap())
        .collect();
    codec(
        r,
        "Inet (IPv6)",
        &Type::INET,
        &v6,
        |a, out| hand_inet_write(&a.addr(), a.prefix(), out),
        |raw| {
            let (a, p) = hand_inet_read(raw)?;
            Ok(Inet::new(a, p)?)
        },
    );
    let macs: Vec<MacAddr> = (0..N)
        .map(|i| MacAddr([i as u8, 1, 2, 3, 4, (i >> 4) as u8]))
        .collect();
    codec(
        r,
        "MacAddr",
        &Type::MACADDR,
        &macs,
        |m, out| out.extend_from_slice(&m.0),
        |raw| Ok(MacAddr(fixed(raw)?)),
    );
    let ranges: Vec<Range<i32>> = (0..N as i32)
        .map(|i| match i % 4 {
            0 => Range::new(Included(i), Excluded(i + 10)),
            1 => Range::new(Unbounded, Excluded(i)),
            2 => Range::new(Included(-i), Unbounded),
            _ => Range::Empty,
        })
        .collect();
    codec(
        r,
        "Range<i32>",
        &Type::INT4RANGE,
        &ranges,
        hand_range_write,
        hand_range_read,
    );
    let multis: Vec<Multirange<i32>> = (0..N)
        .map(|i| Multirange(ranges[i % 64..i % 64 + 4].to_vec()))
        .collect();
    codec(
        r,
        "Multirange<i32> of 4",
        &Type::INT4MULTIRANGE,
        &multis,
        hand_multirange_write,
        hand_multirange_read,
    );
    let bits: Vec<BitString> = (0..N)
        .map(|i| (0..37 + i % 8).map(|b| (b * i) % 3 == 0).collect())
        .collect();
    codec(
        r,
        "BitString",
        &Type::VARBIT,
        &bits,
        hand_bits_write,
        hand_bits_read,
    );
    let points: Vec<Point> = (0..N)
        .map(|i| Point {
            x: i as f64,
            y: -(i as f64) / 3.0,
        })
        .collect();
    codec(
        r,
        "Point",
        &Type::POINT,
        &points,
        |p, out| {
            out.extend_from_slice(&p.x.to_be_bytes());
            out.extend_from_slice(&p.y.to_be_bytes());
        },
        |raw| {
            let b: [u8; 16] = fixed(raw)?;
            Ok(Point {
                x: f64::from_be_bytes(b[..8].try_into().unwrap()),
                y: f64::from_be_bytes(b[8..].try_into().unwrap()),
            })
        },
    );
    let paths: Vec<Path> = (0..N)
        .map(|i| Path {
            closed: i % 2 == 0,
            points: points[i % 128..i % 128 + 8].to_vec(),
        })
        .collect();
    codec(
        r,
        "Path of 8",
        &Type::PATH,
        &paths,
        hand_path_write,
        hand_path_read,
    );
    let lsns: Vec<PgLsn> = (0..N as u64).map(|i| PgLsn(i << 33 | i)).collect();
    codec(
        r,
        "PgLsn",
        &Type::PG_LSN,
        &lsns,
        |l, out| out.extend_from_slice(&l.0.to_be_bytes()),
        |raw| Ok(PgLsn(u64::from_be_bytes(fixed(raw)?))),
    );
    let tids: Vec<Tid> = (0..N as u32)
        .map(|i| Tid {
            block: i * 3,
            offset: i as u16,
        })
        .collect();
    codec(
        r,
        "Tid",
        &Type::TID,
        &tids,
        |t, out| {
            out.extend_from_slice(&t.block.to_be_bytes());
            out.extend_from_slice(&t.offset.to_be_bytes());
        },
        |raw| {
            let b: [u8; 6] = fixed(raw)?;
            Ok(Tid {
                block: u32::from_be_bytes(b[..4].try_into().unwrap()),
                offset: u16::from_be_bytes(b[4..].try_into().unwrap()),
            })
        },
    );
    let hstore = Type::new("hstore".into(), 90_001, Kind::Simple, "public".into());
    let maps: Vec<HashMap<String, Option<String>>> = (0..N / 4)
        .map(|i| {
            (0..4)
                .map(|k| (format!("key{k}"), (k != 2).then(|| format!("value {i}"))))
                .collect()
        })
        .collect();
    codec(
        r,
        "HashMap hstore of 4",
        &hstore,
        &maps,
        hand_hstore_write,
        hand_hstore_read,
    );

    crates(r, &v6, &bits, &paths);

    if r.count.is_none() {
        allocation_counts(&ranges, &multis, &bits, &paths, &maps, &hstore);
    }
}

/// The types of ipnetwork, bit-vec and geo-types, on the same values as the own types.
fn crates(r: &mut Report, v6: &[Inet], bits: &[BitString], paths: &[Path]) {
    use bit_vec::BitVec;
    use ipnetwork::IpNetwork;
    let nets: Vec<IpNetwork> = v6
        .iter()
        .map(|i| IpNetwork::new(i.addr(), i.prefix()).unwrap())
        .collect();
    codec(
        r,
        "IpNetwork (IPv6)",
        &Type::INET,
        &nets,
        |n, out| hand_inet_write(&n.ip(), n.prefix(), out),
        |raw| {
            let (a, p) = hand_inet_read(raw)?;
            IpNetwork::new(a, p).map_err(|_| short())
        },
    );
    let vecs: Vec<BitVec> = bits.iter().map(|b| b.iter().collect()).collect();
    codec(
        r,
        "BitVec",
        &Type::VARBIT,
        &vecs,
        |b, out| {
            out.extend_from_slice(&hand_len(b.len()));
            out.extend_from_slice(&b.to_bytes());
        },
        |raw| {
            let mut buf = raw;
            let len = hand_i32(&mut buf)?;
            if len < 0 || buf.len() != (len as usize).div_ceil(8) {
                return Err(short());
            }
            let mut b = BitVec::from_bytes(buf);
            b.truncate(len as usize);
            Ok(b)
        },
    );
    let lines: Vec<geo_types::LineString<f64>> = paths
        .iter()
        .map(|p| p.points.iter().map(|p| (p.x, p.y)).collect())
        .collect();
    codec(
        r,
        "geo LineString of 8",
        &Type::PATH,
        &lines,
        |l, out| {
            out.extend_from_slice(&[0]);
            out.extend_from_slice(&hand_len(l.0.len()));
            for c in &l.0 {
                out.extend_from_slice(&c.x.to_be_bytes());
                out.extend_from_slice(&c.y.to_be_bytes());
            }
        },
        |raw| {
            let path = hand_path_read(raw)?;
            let mut coords: Vec<geo_types::Coord<f64>> = Vec::with_capacity(path.points.len() + 1);
            coords.extend(
                path.points
                    .iter()
                    .map(|p| geo_types::coord! { x: p.x, y: p.y }),
            );
            if path.closed && coords.first() != coords.last() {
                coords.push(coords[0]);
            }
            Ok(geo_types::LineString(coords))
        },
    );
}

fn allocation_counts(
    ranges: &[Range<i32>],
    multis: &[Multirange<i32>],
    bits: &[BitString],
    paths: &[Path],
    maps: &[HashMap<String, Option<String>>],
    hstore: &Type,
) {
    println!();
    println!("allocations, value types (buffers reused; per value)");
    fn per<T: ToSql + FromSqlOwned>(name: &str, ty: &Type, values: &[T], owns: &str) {
        let mut out = BytesMut::with_capacity(1 << 20);
        let encode = allocations(|| {
            out.clear();
            for v in values {
                v.to_sql_checked(ty, &mut out).unwrap();
            }
        });
        let raws: Vec<Vec<u8>> = values
            .iter()
            .map(|v| {
                let mut b = BytesMut::new();
                v.to_sql(ty, &mut b).unwrap();
                b.to_vec()
            })
            .collect();
        let decode = allocations(|| {
            for raw in &raws {
                black_box(T::from_sql(ty, raw).unwrap());
            }
        });
        let n = values.len() as f64;
        println!(
            "  {name:<28} encode {:.2}, decode {:.2} ({owns})",
            encode as f64 / n,
            decode as f64 / n
        );
    }
    per("Range<i32>", &Type::INT4RANGE, ranges, "none");
    per(
        "Multirange<i32> of 4",
        &Type::INT4MULTIRANGE,
        multis,
        "its Vec",
    );
    per("BitString", &Type::VARBIT, bits, "its bytes");
    per("Path of 8", &Type::PATH, paths, "its points");
    per(
        "HashMap hstore of 4",
        hstore,
        maps,
        "the table, 4 keys, 3 values",
    );
}
