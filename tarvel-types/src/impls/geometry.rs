//! The geometric types (`point`, `line`, `lseg`, `box`, `path`, `polygon`, `circle`) as
//! plain types of their own, and as geo-types' where one maps (feature `geo-types`).
//!
//! Every coordinate travels as a big-endian `float8`; a `path` is a flag byte (1 for
//! closed), the number of points and the points, a `polygon` the number of points and the
//! points.

use bytes::BytesMut;

use super::misc::{finish, put_len, take_f64, take_i32, take_u8};
use crate::error::{BoxError, WireError};
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;
use crate::value_error::invalid;

/// A `point`, `(x,y)`.
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, Point, ToSql, Type};
///
/// let p = Point { x: 1.5, y: -2.0 };
/// let mut out = BytesMut::new();
/// p.to_sql_checked(&Type::POINT, &mut out).unwrap();
/// assert_eq!(out.len(), 16);
/// assert_eq!(Point::from_sql(&Type::POINT, &out).unwrap(), p);
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Default)]
pub struct Point {
    /// The x coordinate.
    pub x: f64,
    /// The y coordinate.
    pub y: f64,
}

/// A `line`, the infinite line `a·x + b·y + c = 0`, printed by the server as `{a,b,c}`;
/// `a` and `b` must not both be 0 (the server refuses that).
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, Line, ToSql, Type};
///
/// // y = 2x + 1
/// let line = Line { a: 2.0, b: -1.0, c: 1.0 };
/// let mut out = BytesMut::new();
/// line.to_sql_checked(&Type::LINE, &mut out).unwrap();
/// assert_eq!(Line::from_sql(&Type::LINE, &out).unwrap(), line);
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Default)]
pub struct Line {
    /// The coefficient of x.
    pub a: f64,
    /// The coefficient of y.
    pub b: f64,
    /// The constant.
    pub c: f64,
}

/// An `lseg`, the line segment between two points, `[(x1,y1),(x2,y2)]`.
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, LineSegment, Point, ToSql, Type};
///
/// let seg = LineSegment { start: Point { x: 0.0, y: 0.0 }, end: Point { x: 3.0, y: 4.0 } };
/// let mut out = BytesMut::new();
/// seg.to_sql_checked(&Type::LSEG, &mut out).unwrap();
/// assert_eq!(LineSegment::from_sql(&Type::LSEG, &out).unwrap(), seg);
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Default)]
pub struct LineSegment {
    /// The first end point.
    pub start: Point,
    /// The second end point.
    pub end: Point,
}

/// A `box`, a rectangle given by two opposite corners, `(x1,y1),(x2,y2)`.
///
/// The server keeps the upper right corner as `high` and the lower left one as `low`,
/// whichever corners it is given: a box written with its corners the other way round is
/// read back with them sorted. (Named so as not to hide `std`'s `Box`.)
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, PgBox, Point, ToSql, Type};
///
/// let b = PgBox { high: Point { x: 2.0, y: 3.0 }, low: Point { x: 0.0, y: -1.0 } };
/// let mut out = BytesMut::new();
/// b.to_sql_checked(&Type::BOX, &mut out).unwrap();
/// assert_eq!(PgBox::from_sql(&Type::BOX, &out).unwrap(), b);
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Default)]
pub struct PgBox {
    /// The upper right corner.
    pub high: Point,
    /// The lower left corner.
    pub low: Point,
}

/// A `path`: points joined in order, open (`[(x1,y1),...]`) or closed, the last point
/// joined to the first (`((x1,y1),...)`). The server refuses a path without points.
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, Path, Point, ToSql, Type};
///
/// let path = Path { closed: false, points: vec![Point { x: 0.0, y: 0.0 }, Point { x: 1.0, y: 1.0 }] };
/// let mut out = BytesMut::new();
/// path.to_sql_checked(&Type::PATH, &mut out).unwrap();
/// assert_eq!(&out[..5], [0, 0, 0, 0, 2]); // open, two points
/// assert_eq!(Path::from_sql(&Type::PATH, &out).unwrap(), path);
/// ```
#[derive(Debug, Clone, PartialEq, Default)]
pub struct Path {
    /// Whether the last point is joined to the first.
    pub closed: bool,
    /// The points.
    pub points: Vec<Point>,
}

/// A `polygon`, given by its vertices, `((x1,y1),...)`. The server refuses a polygon
/// without points.
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, Point, Polygon, ToSql, Type};
///
/// let square = Polygon {
///     points: vec![
///         Point { x: 0.0, y: 0.0 },
///         Point { x: 0.0, y: 1.0 },
///         Point { x: 1.0, y: 1.0 },
///         Point { x: 1.0, y: 0.0 },
///     ],
/// };
/// let mut out = BytesMut::new();
/// square.to_sql_checked(&Type::POLYGON, &mut out).unwrap();
/// assert_eq!(Polygon::from_sql(&Type::POLYGON, &out).unwrap(), square);
/// ```
#[derive(Debug, Clone, PartialEq, Default)]
pub struct Polygon {
    /// The vertices, in order.
    pub points: Vec<Point>,
}

/// A `circle`, `<(x,y),r>`; the server refuses a negative radius.
///
/// ```
/// use tarvel_types::{BytesMut, Circle, FromSql, Point, ToSql, Type};
///
/// let c = Circle { center: Point { x: 1.0, y: 2.0 }, radius: 3.0 };
/// let mut out = BytesMut::new();
/// c.to_sql_checked(&Type::CIRCLE, &mut out).unwrap();
/// assert_eq!(Circle::from_sql(&Type::CIRCLE, &out).unwrap(), c);
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Default)]
pub struct Circle {
    /// The center.
    pub center: Point,
    /// The radius.
    pub radius: f64,
}

/// Writes numbers as consecutive big-endian `float8`s, in one copy.
#[inline]
fn put_floats<const N: usize>(values: [f64; N], out: &mut BytesMut) {
    let mut bytes = [[0u8; 8]; N];
    for (slot, v) in bytes.iter_mut().zip(values) {
        *slot = v.to_be_bytes();
    }
    out.extend_from_slice(bytes.as_flattened());
}

/// Reads exactly `N` consecutive big-endian `float8`s.
#[inline]
fn floats<const N: usize>(raw: &[u8]) -> Result<[f64; N], BoxError> {
    let mut buf = raw;
    let mut values = [0.0; N];
    for v in &mut values {
        *v = take_f64(&mut buf)?;
    }
    finish(buf)?;
    Ok(values)
}

/// Writes the number of points and the points.
#[inline]
fn put_points(points: &[Point], out: &mut BytesMut) -> Result<(), BoxError> {
    put_len(points.len(), out)?;
    out.reserve(16 * points.len());
    for p in points {
        put_floats([p.x, p.y], out);
    }
    Ok(())
}

/// Reads the number of points and the points, which must fill the rest of the bytes: one
/// check of the count against the bytes before anything is reserved for the points.
/// Always inlined: a call of its own measured a tenth of a path's reading.
#[inline(always)]
fn read_points<P>(
    buf: &[u8],
    what: &'static str,
    room: usize,
    point: impl Fn(f64, f64) -> P,
) -> Result<Vec<P>, BoxError> {
    let mut rest = buf;
    let count = take_i32(&mut rest)?;
    let n = match usize::try_from(count) {
        Ok(n) if rest.len() / 16 == n && rest.len() % 16 == 0 => n,
        _ => return Err(bad_points(count, rest.len(), what)),
    };
    // `room` more for the caller to add, so that it never reallocates.
    let mut points = Vec::with_capacity(n + room);
    points.extend(rest.chunks_exact(16).map(|xy| {
        let (x, y) = xy.split_at(8);
        point(
            f64::from_be_bytes(x.try_into().unwrap_or_default()),
            f64::from_be_bytes(y.try_into().unwrap_or_default()),
        )
    }));
    Ok(points)
}

/// Reads a path's flag and points, with `room` more for a closed path.
#[inline(always)]
fn read_path<P>(
    raw: &[u8],
    room: usize,
    point: impl Fn(f64, f64) -> P,
) -> Result<(bool, Vec<P>), BoxError> {
    let mut buf = raw;
    let closed = match take_u8(&mut buf)? {
        0 => false,
        1 => true,
        flag => {
            return Err(invalid(
                "path",
                format_args!("flag {flag}, expected 0 or 1"),
            ))
        }
    };
    let points = read_points(buf, "path", if closed { room } else { 0 }, point)?;
    Ok((closed, points))
}

#[cold]
#[inline(never)]
fn bad_points(count: i32, remaining: usize, what: &'static str) -> BoxError {
    if count < 0 {
        return invalid(what, format_args!("point count {count}"));
    }
    let needed = count as usize * 16;
    if needed > remaining {
        Box::new(WireError::UnexpectedEnd { needed, remaining })
    } else {
        Box::new(WireError::TrailingBytes(remaining - needed))
    }
}

/// The fixed-size types: each one database type and a list of `float8`s.
macro_rules! fixed_geometry {
    ($($rust:ty, $db:ident, $n:literal, |$v:ident| $to:expr, |$f:ident| $from:expr;)*) => {$(
        impl ToSql for $rust {
            #[inline]
            fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                let $v = self;
                put_floats::<$n>($to, out);
                Ok(IsNull::No)
            }

            #[inline]
            fn accepts(ty: &Type) -> bool {
                ty.oid() == Type::$db.oid()
            }

            crate::to_sql_checked!();
        }

        impl<'a> FromSql<'a> for $rust {
            #[inline]
            fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
                let $f: [f64; $n] = floats(raw)?;
                Ok($from)
            }

            #[inline]
            fn accepts(ty: &Type) -> bool {
                ty.oid() == Type::$db.oid()
            }
        }
    )*};
}

fixed_geometry! {
    Point, POINT, 2, |p| [p.x, p.y], |f| Point { x: f[0], y: f[1] };
    Line, LINE, 3, |l| [l.a, l.b, l.c], |f| Line { a: f[0], b: f[1], c: f[2] };
    LineSegment, LSEG, 4,
        |s| [s.start.x, s.start.y, s.end.x, s.end.y],
        |f| LineSegment { start: Point { x: f[0], y: f[1] }, end: Point { x: f[2], y: f[3] } };
    PgBox, BOX, 4,
        |b| [b.high.x, b.high.y, b.low.x, b.low.y],
        |f| PgBox { high: Point { x: f[0], y: f[1] }, low: Point { x: f[2], y: f[3] } };
    Circle, CIRCLE, 3,
        |c| [c.center.x, c.center.y, c.radius],
        |f| Circle { center: Point { x: f[0], y: f[1] }, radius: f[2] };
}

impl ToSql for Path {
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(&[u8::from(self.closed)]);
        put_points(&self.points, out)?;
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::PATH.oid()
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for Path {
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let (closed, points) = read_path(raw, 0, |x, y| Point { x, y })?;
        Ok(Path { closed, points })
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::PATH.oid()
    }
}

impl ToSql for Polygon {
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        put_points(&self.points, out)?;
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::POLYGON.oid()
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for Polygon {
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let points = read_points(raw, "polygon", 0, |x, y| Point { x, y })?;
        Ok(Polygon { points })
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::POLYGON.oid()
    }
}

#[cfg(feature = "geo-types")]
mod geo {
    //! geo-types' `Point` (`point`), `Rect` (`box`), `Line` (`lseg`), `LineString`
    //! (`path`) and `Polygon` (`polygon`, its exterior only).

    use geo_types::{Coord, LineString};

    use super::*;

    impl From<Point> for Coord<f64> {
        #[inline]
        fn from(p: Point) -> Coord<f64> {
            Coord { x: p.x, y: p.y }
        }
    }

    impl From<Coord<f64>> for Point {
        #[inline]
        fn from(c: Coord<f64>) -> Point {
            Point { x: c.x, y: c.y }
        }
    }

    /// Writes the coordinates of a line string as points.
    fn put_coords(coords: &[Coord<f64>], out: &mut BytesMut) -> Result<(), BoxError> {
        put_len(coords.len(), out)?;
        out.reserve(16 * coords.len());
        for c in coords {
            put_floats([c.x, c.y], out);
        }
        Ok(())
    }

    /// Coordinates closed by repeating the first one when it differs from the last, as
    /// geo-types closes its rings; the caller has made room for it.
    fn close(coords: &mut Vec<Coord<f64>>) {
        if let (Some(&first), Some(&last)) = (coords.first(), coords.last()) {
            if first != last {
                coords.push(first);
            }
        }
    }

    macro_rules! via {
        ($($geo:ty, $db:ident, |$v:ident| $to:expr, |$w:ident: $own:ty| $from:expr;)*) => {$(
            impl ToSql for $geo {
                #[inline]
                fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
                    let $v = self;
                    $to.to_sql(ty, out)
                }

                #[inline]
                fn accepts(ty: &Type) -> bool {
                    ty.oid() == Type::$db.oid()
                }

                crate::to_sql_checked!();
            }

            impl<'a> FromSql<'a> for $geo {
                #[inline]
                fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
                    let $w = <$own>::from_sql(ty, raw)?;
                    Ok($from)
                }

                #[inline]
                fn accepts(ty: &Type) -> bool {
                    ty.oid() == Type::$db.oid()
                }
            }
        )*};
    }

    via! {
        geo_types::Point<f64>, POINT, |p| Point { x: p.x(), y: p.y() },
            |p: Point| geo_types::Point::new(p.x, p.y);
        geo_types::Rect<f64>, BOX,
            |r| PgBox { high: r.max().into(), low: r.min().into() },
            |b: PgBox| geo_types::Rect::new(Coord::from(b.low), Coord::from(b.high));
        geo_types::Line<f64>, LSEG,
            |l| LineSegment { start: l.start.into(), end: l.end.into() },
            |s: LineSegment| geo_types::Line::new(Coord::from(s.start), Coord::from(s.end));
    }

    /// `path`: written as an open path of the line string's points; read, a closed path
    /// gets its first point repeated at the end, as a closed line string has it.
    impl ToSql for LineString<f64> {
        fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
            out.extend_from_slice(&[0]);
            put_coords(&self.0, out)?;
            Ok(IsNull::No)
        }

        #[inline]
        fn accepts(ty: &Type) -> bool {
            ty.oid() == Type::PATH.oid()
        }

        crate::to_sql_checked!();
    }

    impl<'a> FromSql<'a> for LineString<f64> {
        fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
            let (closed, mut coords) = read_path(raw, 1, |x, y| Coord { x, y })?;
            if closed {
                close(&mut coords);
            }
            Ok(LineString(coords))
        }

        #[inline]
        fn accepts(ty: &Type) -> bool {
            ty.oid() == Type::PATH.oid()
        }
    }

    /// `polygon`: the exterior ring, without its closing point (the server's polygon is
    /// closed by definition); a polygon with interior rings (holes) is refused, as the
    /// server's polygon has none.
    impl ToSql for geo_types::Polygon<f64> {
        fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
            if !self.interiors().is_empty() {
                return Err(
                    "a polygon with interior rings (holes) cannot be written as a \
                            database polygon, which has none"
                        .into(),
                );
            }
            // geo-types keeps the exterior closed, its last point a copy of the first (even
            // when a coordinate is NaN and the two compare unequal): that copy is left out.
            let ring = &self.exterior().0;
            let open = match ring.split_last() {
                Some((_, rest)) if !rest.is_empty() => rest,
                _ => ring,
            };
            put_coords(open, out)?;
            Ok(IsNull::No)
        }

        #[inline]
        fn accepts(ty: &Type) -> bool {
            ty.oid() == Type::POLYGON.oid()
        }

        crate::to_sql_checked!();
    }

    impl<'a> FromSql<'a> for geo_types::Polygon<f64> {
        fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
            // Room for the closing point, which `Polygon::new` adds.
            let coords = read_points(raw, "polygon", 1, |x, y| Coord { x, y })?;
            Ok(geo_types::Polygon::new(LineString(coords), Vec::new()))
        }

        #[inline]
        fn accepts(ty: &Type) -> bool {
            ty.oid() == Type::POLYGON.oid()
        }
    }
}
