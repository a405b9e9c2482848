//! `inet` and `cidr` as [`IpAddr`], [`Inet`], [`Cidr`] (and ipnetwork's `IpNetwork`),
//! `macaddr` and `macaddr8` as [`MacAddr`] and [`MacAddr8`].
//!
//! The binary form of `inet` and `cidr`: the address family (2 for IPv4, 3 for IPv6), the
//! prefix length in bits, a flag that is 1 for `cidr`, the address's length in bytes (4 or
//! 16), then the address.

use std::fmt;
use std::net::{IpAddr, Ipv4Addr, Ipv6Addr};

use bytes::BytesMut;

use super::fixed;
use crate::error::BoxError;
use crate::from_sql::FromSql;
use crate::to_sql::{IsNull, ToSql};
use crate::types::Type;
use crate::value_error::invalid;

/// The server's address families.
const FAMILY_V4: u8 = 2;
const FAMILY_V6: u8 = 3;

#[inline]
fn is_network(ty: &Type) -> bool {
    ty.oid() == Type::INET.oid() || ty.oid() == Type::CIDR.oid()
}

/// The length of an address's prefix when it covers the whole address.
#[inline]
fn full_prefix(addr: &IpAddr) -> u8 {
    match addr {
        IpAddr::V4(_) => 32,
        IpAddr::V6(_) => 128,
    }
}

/// Writes an address and its prefix, which must not be longer than the address.
#[inline]
fn write_network(ty: &Type, addr: &IpAddr, prefix: u8, out: &mut BytesMut) {
    let is_cidr = u8::from(ty.oid() == Type::CIDR.oid());
    match addr {
        IpAddr::V4(a) => {
            let mut bytes = [FAMILY_V4, prefix, is_cidr, 4, 0, 0, 0, 0];
            bytes[4..].copy_from_slice(&a.octets());
            out.extend_from_slice(&bytes);
        }
        IpAddr::V6(a) => {
            let mut bytes = [0; 20];
            bytes[..4].copy_from_slice(&[FAMILY_V6, prefix, is_cidr, 16]);
            bytes[4..].copy_from_slice(&a.octets());
            out.extend_from_slice(&bytes);
        }
    }
}

/// Reads an address and its prefix, checking the family, the address's length and the
/// prefix's; the `cidr` flag is not checked, as the server does not check it.
#[inline]
fn read_network(raw: &[u8]) -> Result<(IpAddr, u8), BoxError> {
    match *raw {
        [FAMILY_V4, prefix @ 0..=32, _, 4, a, b, c, d] => {
            return Ok((IpAddr::V4(Ipv4Addr::new(a, b, c, d)), prefix));
        }
        [FAMILY_V6, prefix, _, 16, ref addr @ ..] if prefix <= 128 => {
            if let Ok(addr) = <[u8; 16]>::try_from(addr) {
                return Ok((IpAddr::V6(Ipv6Addr::from(addr)), prefix));
            }
        }
        _ => {}
    }
    Err(invalid_network(raw))
}

#[cold]
#[inline(never)]
fn invalid_network(raw: &[u8]) -> BoxError {
    let what = "inet or cidr";
    match *raw {
        [family, ..] if family != FAMILY_V4 && family != FAMILY_V6 => {
            invalid(what, format_args!("address family {family}"))
        }
        [family, _, _, len, ..]
            if (family, len) != (FAMILY_V4, 4) && (family, len) != (FAMILY_V6, 16) =>
        {
            invalid(what, format_args!("address length {len}"))
        }
        [_, prefix, _, len, ref addr @ ..] if addr.len() == usize::from(len) => {
            invalid(what, format_args!("prefix length {prefix}"))
        }
        [_, _, _, len, ref addr @ ..] => invalid(
            what,
            format_args!("{} address bytes, where its header says {len}", addr.len()),
        ),
        _ => invalid(what, format_args!("{} bytes are too short", raw.len())),
    }
}

/// The error of reading `raw` as a plain address: a malformed value, or one with a prefix
/// shorter than the address.
#[cold]
#[inline(never)]
fn not_an_address(raw: &[u8]) -> BoxError {
    match read_network(raw) {
        Ok((addr, prefix)) => Box::new(NetworkError::NotAnAddress { addr, prefix }),
        Err(e) => e,
    }
}

/// Whether `addr` has no bits set past its first `prefix` bits.
#[inline]
fn host_bits_clear(addr: &IpAddr, prefix: u8) -> bool {
    match addr {
        IpAddr::V4(a) => u32::from(*a).checked_shl(u32::from(prefix)).unwrap_or(0) == 0,
        IpAddr::V6(a) => u128::from(*a).checked_shl(u32::from(prefix)).unwrap_or(0) == 0,
    }
}

/// `addr` with every bit past its first `prefix` bits cleared.
#[inline]
fn mask(addr: &IpAddr, prefix: u8) -> IpAddr {
    match addr {
        IpAddr::V4(a) => {
            let keep = u32::MAX.checked_shl(32 - u32::from(prefix)).unwrap_or(0);
            IpAddr::V4(Ipv4Addr::from(u32::from(*a) & keep))
        }
        IpAddr::V6(a) => {
            let keep = u128::MAX.checked_shl(128 - u32::from(prefix)).unwrap_or(0);
            IpAddr::V6(Ipv6Addr::from(u128::from(*a) & keep))
        }
    }
}

/// The error of building an [`Inet`] or a [`Cidr`] from parts that the server would refuse.
#[derive(Debug, Clone, PartialEq, Eq)]
#[non_exhaustive]
pub enum NetworkError {
    /// The prefix is longer than the address (32 bits for IPv4, 128 for IPv6).
    PrefixTooLong {
        /// The address.
        addr: IpAddr,
        /// The prefix length asked for.
        prefix: u8,
    },
    /// A `cidr` has bits set past its prefix (the server refuses it: "Value has bits set to
    /// right of mask").
    HostBits {
        /// The address.
        addr: IpAddr,
        /// The prefix length.
        prefix: u8,
    },
    /// The network has a prefix shorter than the address, which an `IpAddr` cannot hold.
    NotAnAddress {
        /// The address.
        addr: IpAddr,
        /// The prefix length.
        prefix: u8,
    },
}

impl fmt::Display for NetworkError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        match self {
            NetworkError::PrefixTooLong { addr, prefix } => write!(
                f,
                "invalid network {addr}/{prefix}: the prefix is longer than the address's {} bits",
                full_prefix(addr)
            ),
            NetworkError::HostBits { addr, prefix } => write!(
                f,
                "invalid cidr {addr}/{prefix}: bits are set to the right of the mask"
            ),
            NetworkError::NotAnAddress { addr, prefix } => write!(
                f,
                "the network {addr}/{prefix} has a prefix shorter than its address, which an \
                 `IpAddr` cannot hold: read it as `Inet` (or `Cidr`)"
            ),
        }
    }
}

impl std::error::Error for NetworkError {}

/// An `inet`: a host address with the length of its network's prefix, such as
/// `192.168.0.1/24`. With the full prefix (32 bits for IPv4, 128 for IPv6) it is a plain
/// address; [`IpAddr`] reads and writes those.
///
/// ```
/// use std::net::IpAddr;
///
/// use tarvel_types::Inet;
///
/// let inet = Inet::new("192.168.0.1".parse::<IpAddr>().unwrap(), 24).unwrap();
/// assert_eq!(inet.to_string(), "192.168.0.1/24");
/// assert_eq!(inet.network().to_string(), "192.168.0.0/24");
/// // The full prefix prints as the server prints it: the address alone.
/// assert_eq!(Inet::from("::1".parse::<IpAddr>().unwrap()).to_string(), "::1");
/// assert!(Inet::new("10.0.0.1".parse::<IpAddr>().unwrap(), 33).is_err());
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub struct Inet {
    addr: IpAddr,
    prefix: u8,
}

impl Inet {
    /// Makes an `inet` of `addr` with a prefix of `prefix` bits, which must not be longer
    /// than the address.
    pub fn new(addr: IpAddr, prefix: u8) -> Result<Inet, NetworkError> {
        if prefix > full_prefix(&addr) {
            return Err(NetworkError::PrefixTooLong { addr, prefix });
        }
        Ok(Inet { addr, prefix })
    }

    /// The address.
    #[inline]
    pub fn addr(&self) -> IpAddr {
        self.addr
    }

    /// The length of the network's prefix, in bits.
    #[inline]
    pub fn prefix(&self) -> u8 {
        self.prefix
    }

    /// The network the address is in: the address with its host bits cleared.
    pub fn network(&self) -> Cidr {
        Cidr {
            addr: mask(&self.addr, self.prefix),
            prefix: self.prefix,
        }
    }
}

impl From<IpAddr> for Inet {
    /// The address with the full prefix.
    #[inline]
    fn from(addr: IpAddr) -> Inet {
        Inet {
            addr,
            prefix: full_prefix(&addr),
        }
    }
}

impl From<Cidr> for Inet {
    #[inline]
    fn from(cidr: Cidr) -> Inet {
        Inet {
            addr: cidr.addr,
            prefix: cidr.prefix,
        }
    }
}

impl fmt::Display for Inet {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        if self.prefix == full_prefix(&self.addr) {
            write!(f, "{}", self.addr)
        } else {
            write!(f, "{}/{}", self.addr, self.prefix)
        }
    }
}

/// A `cidr`: a network, its address with no bits set past the prefix, such as
/// `10.1.0.0/16`. Building one with host bits fails, as the server refuses it.
///
/// ```
/// use std::net::IpAddr;
///
/// use tarvel_types::Cidr;
///
/// let net: IpAddr = "10.1.0.0".parse().unwrap();
/// assert_eq!(Cidr::new(net, 16).unwrap().to_string(), "10.1.0.0/16");
/// let err = Cidr::new("10.1.2.3".parse().unwrap(), 16).unwrap_err();
/// assert_eq!(err.to_string(), "invalid cidr 10.1.2.3/16: bits are set to the right of the mask");
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq, PartialOrd, Ord, Hash)]
pub struct Cidr {
    addr: IpAddr,
    prefix: u8,
}

impl Cidr {
    /// Makes the network `addr/prefix`; the prefix must not be longer than the address,
    /// and no bit of the address past the prefix may be set.
    pub fn new(addr: IpAddr, prefix: u8) -> Result<Cidr, NetworkError> {
        if prefix > full_prefix(&addr) {
            return Err(NetworkError::PrefixTooLong { addr, prefix });
        }
        if !host_bits_clear(&addr, prefix) {
            return Err(NetworkError::HostBits { addr, prefix });
        }
        Ok(Cidr { addr, prefix })
    }

    /// The network's address.
    #[inline]
    pub fn addr(&self) -> IpAddr {
        self.addr
    }

    /// The length of the prefix, in bits.
    #[inline]
    pub fn prefix(&self) -> u8 {
        self.prefix
    }
}

impl fmt::Display for Cidr {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{}/{}", self.addr, self.prefix)
    }
}

/// `inet` and `cidr` of the full prefix (`/32`, `/128`): a value with a shorter prefix is
/// refused when read (read it as [`Inet`] or [`Cidr`]); written, the address has the full
/// prefix.
///
/// ```
/// use std::net::IpAddr;
///
/// use tarvel_types::{BytesMut, FromSql, ToSql, Type};
///
/// let addr: IpAddr = "10.0.0.1".parse().unwrap();
/// let mut out = BytesMut::new();
/// addr.to_sql_checked(&Type::INET, &mut out).unwrap();
/// assert_eq!(&out[..], [2, 32, 0, 4, 10, 0, 0, 1]);
/// assert_eq!(IpAddr::from_sql(&Type::INET, &out).unwrap(), addr);
/// // 10.0.0.1/8
/// let err = IpAddr::from_sql(&Type::INET, &[2, 8, 0, 4, 10, 0, 0, 1]).unwrap_err();
/// assert!(err.to_string().contains("read it as `Inet`"));
/// ```
impl ToSql for IpAddr {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        write_network(ty, self, full_prefix(self), out);
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_network(ty)
    }

    crate::to_sql_checked!();
}

/// See the `ToSql` implementation.
impl<'a> FromSql<'a> for IpAddr {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        // Each family with its full prefix returns on its own path: built through the
        // `(address, prefix)` pair, the two families' values were merged in memory and read
        // back in other widths (measured: twice as slow).
        match *raw {
            [FAMILY_V4, 32, _, 4, a, b, c, d] => Ok(IpAddr::V4(Ipv4Addr::new(a, b, c, d))),
            [FAMILY_V6, 128, _, 16, ref addr @ ..] => match <[u8; 16]>::try_from(addr) {
                Ok(addr) => Ok(IpAddr::V6(Ipv6Addr::from(addr))),
                Err(_) => Err(not_an_address(raw)),
            },
            _ => Err(not_an_address(raw)),
        }
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_network(ty)
    }
}

/// `inet` and `cidr`; written as a `cidr`, an address with bits past its prefix is refused
/// by the server.
impl ToSql for Inet {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        write_network(ty, &self.addr, self.prefix, out);
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_network(ty)
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for Inet {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let (addr, prefix) = read_network(raw)?;
        Ok(Inet { addr, prefix })
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_network(ty)
    }
}

/// `cidr` and `inet`; an `inet` read with bits past its prefix is refused.
impl ToSql for Cidr {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        write_network(ty, &self.addr, self.prefix, out);
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_network(ty)
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for Cidr {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let (addr, prefix) = read_network(raw)?;
        Ok(Cidr::new(addr, prefix)?)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_network(ty)
    }
}

/// `inet` and `cidr` as ipnetwork's networks (feature `ipnetwork`); like [`Inet`], a
/// network with host bits is refused by the server as a `cidr`.
#[cfg(feature = "ipnetwork")]
impl ToSql for ipnetwork::IpNetwork {
    #[inline]
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        write_network(ty, &self.ip(), self.prefix(), out);
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_network(ty)
    }

    crate::to_sql_checked!();
}

#[cfg(feature = "ipnetwork")]
impl<'a> FromSql<'a> for ipnetwork::IpNetwork {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        let (addr, prefix) = read_network(raw)?;
        Ok(ipnetwork::IpNetwork::new(addr, prefix)?)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        is_network(ty)
    }
}

/// A `macaddr`, a 6-byte (EUI-48) hardware address, printed as the server prints it:
/// `08:00:2b:01:02:03`.
///
/// ```
/// use tarvel_types::{BytesMut, FromSql, MacAddr, ToSql, Type};
///
/// let mac = MacAddr([0x08, 0x00, 0x2b, 0x01, 0x02, 0x03]);
/// assert_eq!(mac.to_string(), "08:00:2b:01:02:03");
/// let mut out = BytesMut::new();
/// mac.to_sql_checked(&Type::MACADDR, &mut out).unwrap();
/// assert_eq!(MacAddr::from_sql(&Type::MACADDR, &out).unwrap(), mac);
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq, PartialOrd, Ord, Hash, Default)]
pub struct MacAddr(pub [u8; 6]);

/// A `macaddr8`, an 8-byte (EUI-64) hardware address, printed as the server prints it:
/// `08:00:2b:01:02:03:04:05`. A [`MacAddr`] converts to one as the server converts a
/// `macaddr`, with `ff:fe` in the middle.
///
/// ```
/// use tarvel_types::{MacAddr, MacAddr8};
///
/// let mac = MacAddr8::from(MacAddr([0x08, 0x00, 0x2b, 0x01, 0x02, 0x03]));
/// assert_eq!(mac.to_string(), "08:00:2b:ff:fe:01:02:03");
/// ```
#[derive(Debug, Clone, Copy, PartialEq, Eq, PartialOrd, Ord, Hash, Default)]
pub struct MacAddr8(pub [u8; 8]);

impl From<MacAddr> for MacAddr8 {
    #[inline]
    fn from(MacAddr(m): MacAddr) -> MacAddr8 {
        MacAddr8([m[0], m[1], m[2], 0xff, 0xfe, m[3], m[4], m[5]])
    }
}

fn write_mac(bytes: &[u8], f: &mut fmt::Formatter<'_>) -> fmt::Result {
    for (i, b) in bytes.iter().enumerate() {
        if i > 0 {
            f.write_str(":")?;
        }
        write!(f, "{b:02x}")?;
    }
    Ok(())
}

impl fmt::Display for MacAddr {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write_mac(&self.0, f)
    }
}

impl fmt::Display for MacAddr8 {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write_mac(&self.0, f)
    }
}

impl ToSql for MacAddr {
    #[inline]
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(&self.0);
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::MACADDR.oid()
    }

    crate::to_sql_checked!();
}

impl<'a> FromSql<'a> for MacAddr {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        fixed(raw).map(MacAddr)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::MACADDR.oid()
    }
}

impl ToSql for MacAddr8 {
    #[inline]
    fn to_sql(&self, _: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        out.extend_from_slice(&self.0);
        Ok(IsNull::No)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::MACADDR8.oid()
    }

    crate::to_sql_checked!();
}

/// Reads 8 bytes, or 6 as the server reads them (an EUI-48 address, widened with `ff:fe`).
impl<'a> FromSql<'a> for MacAddr8 {
    #[inline]
    fn from_sql(_: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        if let Ok(six) = <[u8; 6]>::try_from(raw) {
            return Ok(MacAddr(six).into());
        }
        fixed(raw).map(MacAddr8)
    }

    #[inline]
    fn accepts(ty: &Type) -> bool {
        ty.oid() == Type::MACADDR8.oid()
    }
}
