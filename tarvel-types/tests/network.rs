//! `inet`, `cidr`, `macaddr` and `macaddr8` without a server: what malformed bytes are refused
//! with, what the own types refuse to be built from, and which types each Rust type takes.

mod common;

use std::net::IpAddr;

use common::{assert_accepts, write};
use tarvel_types::{Cidr, FromSql, Inet, MacAddr, MacAddr8, NetworkError, Type};

fn ip(text: &str) -> IpAddr {
    text.parse().unwrap()
}

#[test]
fn malformed_network_bytes_are_refused_with_what_is_wrong() {
    let cases: [(&[u8], &str); 6] = [
        (&[], "too short"),
        (
            &[2, 32, 0, 4, 10, 0, 0],
            "invalid inet or cidr value: 3 address bytes, where its header says 4",
        ),
        (&[4, 32, 0, 4, 10, 0, 0, 1], "address family 4"),
        (&[2, 33, 0, 4, 10, 0, 0, 1], "prefix length 33"),
        (
            &[
                3, 129, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
            ],
            "prefix length 129",
        ),
        (&[2, 32, 0, 16, 10, 0, 0, 1], "address length 16"),
    ];
    for (raw, message) in cases {
        let err = Inet::from_sql(&Type::INET, raw).unwrap_err().to_string();
        assert!(err.contains(message), "{raw:?}: {err}");
    }
    // Bytes past the address.
    let err = Inet::from_sql(&Type::INET, &[2, 32, 0, 4, 10, 0, 0, 1, 0]).unwrap_err();
    assert!(err.to_string().contains("5 address bytes"), "{err}");
    // The cidr flag is set as the column's type says, and not checked, as the server does
    // not check it.
    assert_eq!(
        write(&ip("10.0.0.1"), &Type::CIDR).unwrap().1,
        [2, 32, 1, 4, 10, 0, 0, 1]
    );
    assert_eq!(
        write(&ip("10.0.0.1"), &Type::INET).unwrap().1,
        [2, 32, 0, 4, 10, 0, 0, 1]
    );
    // The cidr flag is not checked, as the server does not check it.
    assert_eq!(
        Inet::from_sql(&Type::INET, &[2, 8, 1, 4, 10, 0, 0, 0]).unwrap(),
        Inet::new(ip("10.0.0.0"), 8).unwrap()
    );
}

#[test]
fn networks_refuse_what_the_server_refuses() {
    assert_eq!(
        Inet::new(ip("10.0.0.1"), 33),
        Err(NetworkError::PrefixTooLong {
            addr: ip("10.0.0.1"),
            prefix: 33
        })
    );
    assert_eq!(
        Cidr::new(ip("::1"), 64),
        Err(NetworkError::HostBits {
            addr: ip("::1"),
            prefix: 64
        })
    );
    // Every prefix of an address whose bits run to the end: only the full one has no host bits.
    for prefix in 0..=32 {
        assert_eq!(
            Cidr::new(ip("255.255.255.255"), prefix).is_ok(),
            prefix == 32,
            "/{prefix}"
        );
        assert!(Cidr::new(ip("0.0.0.0"), prefix).is_ok());
    }
    for prefix in [0, 1, 63, 64, 127] {
        assert!(
            Cidr::new(ip("ffff::"), prefix).is_ok() == (prefix >= 16),
            "/{prefix}"
        );
    }
    let inet = Inet::new(ip("2001:db8::ff"), 120).unwrap();
    assert_eq!(inet.network(), Cidr::new(ip("2001:db8::"), 120).unwrap());
    assert_eq!(Inet::from(inet.network()).to_string(), "2001:db8::/120");
}

#[test]
fn mac_addresses_print_and_widen_as_the_server_does() {
    assert_eq!(
        MacAddr([0xab, 0, 1, 0xcd, 0xef, 0x10]).to_string(),
        "ab:00:01:cd:ef:10"
    );
    // Six bytes are read as the server reads them into a macaddr8.
    assert_eq!(
        MacAddr8::from_sql(&Type::MACADDR8, &[1, 2, 3, 4, 5, 6]).unwrap(),
        MacAddr8([1, 2, 3, 0xff, 0xfe, 4, 5, 6])
    );
    for len in [0, 5, 7, 9] {
        assert!(
            MacAddr8::from_sql(&Type::MACADDR8, &vec![0; len]).is_err(),
            "{len}"
        );
        assert!(
            MacAddr::from_sql(&Type::MACADDR, &vec![0; len]).is_err(),
            "{len}"
        );
    }
}

#[test]
fn each_network_type_takes_inet_and_cidr_and_no_other() {
    let network = [
        (Type::INET, true),
        (Type::CIDR, true),
        (Type::TEXT, false),
        (Type::MACADDR, false),
        (Type::INET_ARRAY, false),
    ];
    assert_accepts::<IpAddr>(&network);
    assert_accepts::<Inet>(&network);
    assert_accepts::<Cidr>(&network);
    #[cfg(feature = "ipnetwork")]
    assert_accepts::<ipnetwork::IpNetwork>(&network);
    assert_accepts::<MacAddr>(&[(Type::MACADDR, true), (Type::MACADDR8, false)]);
    assert_accepts::<MacAddr8>(&[(Type::MACADDR8, true), (Type::MACADDR, false)]);
}
