//! Which database types each Rust type converts to and from.
//!
//! A Rust type [accepts](crate::ToSql::accepts) the database types listed beside it; a
//! checked conversion refuses any other with a [`WrongType`](crate::WrongType) error. "write"
//! marks a type that has only [`ToSql`](crate::ToSql); every other row has both traits.
//!
//! # Without a feature
//!
//! | Rust type | database types |
//! |---|---|
//! | `bool` | `bool` |
//! | `i8` | `"char"` |
//! | `i16` | `int2` (`smallint`) |
//! | `i32` | `int4` (`integer`) |
//! | `i64` | `int8` (`bigint`) |
//! | `u32` | `oid`, its aliases `regclass`, `regtype`, `regproc`, `regprocedure`, `regoper`, `regoperator`, `regconfig`, `regdictionary`, `regnamespace`, `regrole`, `regcollation` (as the oid); `xid`, `cid` |
//! | `u64` | `xid8` |
//! | `f32` | `float4` (`real`) |
//! | `f64` | `float8` (`double precision`) |
//! | `&str`, `String`, `Box<str>`, `Cow<str>`, `Arc<str>`, `Rc<str>` | `text`, `varchar`, `bpchar` (`char(n)`), `name`, `unknown`; the extension type `citext` (found by name, in any schema) |
//! | `&[u8]`, `Vec<u8>`, `Box<[u8]>`, `Cow<[u8]>`; `[u8; N]` (write) | `bytea` |
//! | `Vec<T>`; `&[T]` and `[T; N]` (write) | an array whose element type `T` accepts; a `Vec` of `Vec`s (or of Rust arrays) is a multi-dimensional array of the innermost `T` |
//! | [`Array<T>`](crate::Array) | an array whose element type `T` accepts, any number of dimensions, lower bounds kept |
//! | `Option<T>` | what `T` accepts; `None` is NULL |
//! | `&T` (write), `Box<T>`, `Arc<T>`, `Rc<T>` | what `T` accepts |
//! | `u8` | none: it only makes `Vec<u8>` and `&[u8]` byte strings |
//! | [`SystemTime`](std::time::SystemTime) | `timestamp`, `timestamptz` |
//! | [`Interval`](crate::Interval) | `interval` |
//! | [`TimeTz<i64, i32>`](crate::TimeTz) | `timetz` (microseconds since midnight, seconds east of UTC) |
//! | [`MaybeInfinite<T>`](crate::MaybeInfinite) | `date`, `timestamp`, `timestamptz` where `T` accepts them, with `infinity` and `-infinity` |
//! | [`Numeric<T>`](crate::Numeric) | `numeric` where `T` accepts it, with `NaN`, `Infinity` and `-Infinity` |
//! | [`std::net::IpAddr`] | `inet`, `cidr` of the full prefix (`/32`, `/128`); a shorter one is refused when read |
//! | [`Inet`](crate::Inet), [`Cidr`](crate::Cidr) | `inet`, `cidr` (a `Cidr` has no bits right of its mask) |
//! | [`MacAddr`](crate::MacAddr), [`MacAddr8`](crate::MacAddr8) | `macaddr`, `macaddr8` |
//! | [`Range<T>`](crate::Range) | a range type whose subtype `T` accepts (`int4range`, `daterange`, a user's range type, a domain over one) |
//! | [`Multirange<T>`](crate::Multirange) | a multirange type whose ranges' subtype `T` accepts |
//! | [`BitString`](crate::BitString) | `bit`, `varbit` |
//! | [`Point`](crate::Point), [`Line`](crate::Line), [`LineSegment`](crate::LineSegment), [`PgBox`](crate::PgBox), [`Path`](crate::Path), [`Polygon`](crate::Polygon), [`Circle`](crate::Circle) | `point`, `line`, `lseg`, `box`, `path`, `polygon`, `circle` |
//! | [`Money`](crate::Money) | `money` (in the currency's smallest unit) |
//! | [`PgLsn`](crate::PgLsn), [`Tid`](crate::Tid) | `pg_lsn`, `tid` |
//! | `HashMap<String, Option<String>>`, `BTreeMap<String, Option<String>>` | the extension type `hstore` (found by name, in any schema) |
//!
//! With the `derive` feature, `#[derive(ToSql, FromSql)]` makes:
//!
//! | Rust item | database types |
//! |---|---|
//! | enum of fieldless variants | an enum type of the item's name, with the variants' labels |
//! | `#[tarvel(transparent)]` tuple struct of one field | what the field accepts |
//! | tuple struct of one field | a domain of the item's name over a type the field accepts |
//! | struct with named fields | a composite type of the item's name with the fields' attributes |
//!
//! Every type above travels in arrays of it too (`Vec<Mood>` for `mood[]`).
//!
//! # With a feature
//!
//! Each cargo feature is named after the crate whose types it converts, and is off by default:
//!
//! | feature | database types | Rust types |
//! |---|---|---|
//! | `chrono` | `date`, `time`, `timestamp`, `timestamptz`, `timetz`, `interval` | `NaiveDate`, `NaiveTime`, `NaiveDateTime`; `DateTime<Utc>`, `DateTime<FixedOffset>`, `DateTime<Local>` (`timestamptz`); `TimeTz<NaiveTime, FixedOffset>` (`timetz`); `TimeDelta` (an `interval` without months and days) |
//! | `time` | the same | `Date`, `Time`, `PrimitiveDateTime`; `OffsetDateTime` (`timestamptz`); `TimeTz<Time, UtcOffset>`; `Duration` (without months and days) |
//! | `jiff` | the same | `civil::Date`, `civil::Time`, `civil::DateTime`; `Timestamp`, `Zoned` (`timestamptz`, read in UTC); `TimeTz<civil::Time, tz::Offset>`; `SignedDuration` (without months and days), `Span` (units of one sign) |
//! | `rust_decimal` | `numeric` | `Decimal` (NaN and the infinities refused; read them through `Numeric<Decimal>`) |
//! | `bigdecimal` | `numeric` | `BigDecimal` (the same) |
//! | `uuid` | `uuid` | `Uuid` |
//! | `serde_json` | `json`, `jsonb` | `serde_json::Value`, and a `Json<T>` wrapper for any serde type (`jsonb`'s version byte checked) |
//! | `ipnetwork` | `inet`, `cidr` | `IpNetwork` (a network with host bits is refused by the server as a `cidr`) |
//! | `bit-vec` | `bit`, `varbit` | `BitVec` |
//! | `geo-types` | `point`, `lseg`, `box`, `path`, `polygon` | `Point<f64>`, `Line<f64>`, `Rect<f64>`, `LineString<f64>` (written as an open path; a closed one read closed), `Polygon<f64>` (its exterior; interior rings refused) |
//!
//! The items of each family say exactly which of the crate's types they cover, and what values
//! they refuse.
//!
//! ```
//! use tarvel_types::{FromSql, ToSql, Type};
//!
//! assert!(<i64 as ToSql>::accepts(&Type::INT8));
//! assert!(!<i64 as ToSql>::accepts(&Type::INT4));
//! assert!(<Vec<Option<String>> as FromSql>::accepts(&Type::VARCHAR_ARRAY));
//! assert!(<Vec<u8> as FromSql>::accepts(&Type::BYTEA));
//! assert!(<[[f64; 2]; 3] as ToSql>::accepts(&Type::FLOAT8_ARRAY));
//! ```
