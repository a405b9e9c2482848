//! `inet`, `cidr`, `macaddr` and `macaddr8` against a real server, value by value, with the
//! expected text from PostgreSQL's documentation of the network address types: IPv4 and IPv6
//! with and without prefixes, a `cidr` with host bits (refused, nothing lands), an `inet` with
//! a prefix read as a plain address (refused), a 6-byte `macaddr8`.

mod checks;

use std::net::IpAddr;

use checks::{case, check, check_refused};
use tarvel_server_tests::Server;
use tarvel_types::{Cidr, Inet, MacAddr, MacAddr8, Type};

fn ip(text: &str) -> IpAddr {
    text.parse().unwrap()
}

fn inet(addr: &str, prefix: u8) -> Inet {
    Inet::new(ip(addr), prefix).unwrap()
}

fn cidr(addr: &str, prefix: u8) -> Cidr {
    Cidr::new(ip(addr), prefix).unwrap()
}

#[test]
fn addresses_and_networks_match_the_server_value_by_value() {
    let Some(server) = Server::connect("network") else {
        return;
    };
    check(
        &server,
        "inets",
        "inet",
        &Type::INET,
        &[
            case(
                "'192.168.100.128/25'",
                inet("192.168.100.128", 25),
                "192.168.100.128/25",
            ),
            case("'10.1.2.3'", inet("10.1.2.3", 32), "10.1.2.3/32"),
            case("'0.0.0.0/0'", inet("0.0.0.0", 0), "0.0.0.0/0"),
            case(
                "'255.255.255.255'",
                inet("255.255.255.255", 32),
                "255.255.255.255/32",
            ),
            case(
                "'2001:4f8:3:ba:2e0:81ff:fe22:d1f1/128'",
                inet("2001:4f8:3:ba:2e0:81ff:fe22:d1f1", 128),
                "2001:4f8:3:ba:2e0:81ff:fe22:d1f1/128",
            ),
            case(
                "'2001:4f8:3:ba::7/64'",
                inet("2001:4f8:3:ba::7", 64),
                "2001:4f8:3:ba::7/64",
            ),
            case(
                "'::ffff:1.2.3.0/120'",
                inet("::ffff:1.2.3.0", 120),
                "::ffff:1.2.3.0/120",
            ),
            case("'::1'", inet("::1", 128), "::1/128"),
            case("'::/0'", inet("::", 0), "::/0"),
        ],
        true,
    );
    // The documentation's table of cidr inputs, as the server abbreviates and prints them.
    check(
        &server,
        "cidrs",
        "cidr",
        &Type::CIDR,
        &[
            case(
                "'192.168.100.128/25'",
                cidr("192.168.100.128", 25),
                "192.168.100.128/25",
            ),
            case("'192.168/24'", cidr("192.168.0.0", 24), "192.168.0.0/24"),
            case("'192.168/25'", cidr("192.168.0.0", 25), "192.168.0.0/25"),
            case("'128.1'", cidr("128.1.0.0", 16), "128.1.0.0/16"),
            case("'10'", cidr("10.0.0.0", 8), "10.0.0.0/8"),
            case("'10.1.2.3/32'", cidr("10.1.2.3", 32), "10.1.2.3/32"),
            case(
                "'2001:4f8:3:ba::/64'",
                cidr("2001:4f8:3:ba::", 64),
                "2001:4f8:3:ba::/64",
            ),
            case(
                "'2001:4f8:3:ba:2e0:81ff:fe22:d1f1/128'",
                cidr("2001:4f8:3:ba:2e0:81ff:fe22:d1f1", 128),
                "2001:4f8:3:ba:2e0:81ff:fe22:d1f1/128",
            ),
            case(
                "'::ffff:1.2.3.0/120'",
                cidr("::ffff:1.2.3.0", 120),
                "::ffff:1.2.3.0/120",
            ),
            case(
                "'::ffff:1.2.3.0/128'",
                cidr("::ffff:1.2.3.0", 128),
                "::ffff:1.2.3.0/128",
            ),
        ],
        true,
    );
    // Full-prefix addresses as `IpAddr`, in both types (`text()` of either shows the prefix).
    for (table, sql, ty) in [
        ("addrs", "inet", &Type::INET),
        ("addr_nets", "cidr", &Type::CIDR),
    ] {
        check(
            &server,
            table,
            sql,
            ty,
            &[
                case("'10.1.2.3'", ip("10.1.2.3"), "10.1.2.3/32"),
                case("'::1'", ip("::1"), "::1/128"),
                case("'fe80::1:2'", ip("fe80::1:2"), "fe80::1:2/128"),
            ],
            true,
        );
    }

    // Arrays of them, with NULLs; the array's text has each element's own output, which
    // leaves out a full prefix.
    check(
        &server,
        "inet_arrays",
        "inet[]",
        &Type::INET_ARRAY,
        &[case(
            "'{10.0.0.1/8,NULL,::1}'",
            vec![Some(inet("10.0.0.1", 8)), None, Some(inet("::1", 128))],
            "{10.0.0.1/8,NULL,::1}",
        )],
        true,
    );

    // A cidr with bits right of its mask: the server refuses it, nothing lands.
    check_refused(
        &server,
        "cidrs",
        &Type::CIDR,
        &inet("192.168.1.2", 24),
        r#"invalid external "cidr" value"#,
    );
    // An inet with a prefix is no plain address; the error says what reads it.
    server.exec("INSERT INTO inets VALUES (100, '10.1.2.3/8');");
    let read = server.copy_out("SELECT v FROM inets WHERE n = 100", &[&Type::INET], |row| {
        (
            row.get::<IpAddr>(0).map_err(|e| e.to_string()),
            row.get::<Cidr>(0).map_err(|e| e.to_string()),
        )
    });
    let (as_addr, as_cidr) = &read[0];
    let as_addr = as_addr.as_ref().unwrap_err();
    assert!(
        as_addr.contains("10.1.2.3/8") && as_addr.contains("read it as `Inet`"),
        "{as_addr}"
    );
    let as_cidr = as_cidr.as_ref().unwrap_err();
    assert!(
        as_cidr.contains("bits are set to the right of the mask"),
        "{as_cidr}"
    );
}

#[test]
fn ipnetwork_networks_match_the_server() {
    use ipnetwork::IpNetwork;
    let Some(server) = Server::connect("network_ipnetwork") else {
        return;
    };
    let net = |addr: &str, prefix| IpNetwork::new(ip(addr), prefix).unwrap();
    check(
        &server,
        "nets",
        "inet",
        &Type::INET,
        &[
            case(
                "'192.168.100.128/25'",
                net("192.168.100.128", 25),
                "192.168.100.128/25",
            ),
            case("'10.1.2.3'", net("10.1.2.3", 32), "10.1.2.3/32"),
            case(
                "'2001:4f8:3:ba::7/64'",
                net("2001:4f8:3:ba::7", 64),
                "2001:4f8:3:ba::7/64",
            ),
        ],
        true,
    );
}

#[test]
fn mac_addresses_match_the_server_value_by_value() {
    let Some(server) = Server::connect("network_mac") else {
        return;
    };
    let mac = MacAddr([0x08, 0x00, 0x2b, 0x01, 0x02, 0x03]);
    check(
        &server,
        "macs",
        "macaddr",
        &Type::MACADDR,
        &[
            case("'08:00:2b:01:02:03'", mac, "08:00:2b:01:02:03"),
            case("'08-00-2B-01-02-03'", mac, "08:00:2b:01:02:03"),
            case("'0800.2b01.0203'", mac, "08:00:2b:01:02:03"),
            case(
                "'ff:ff:ff:ff:ff:ff'",
                MacAddr([0xff; 6]),
                "ff:ff:ff:ff:ff:ff",
            ),
            case("'00:00:00:00:00:00'", MacAddr([0; 6]), "00:00:00:00:00:00"),
        ],
        true,
    );
    let mac8 = MacAddr8([0x08, 0x00, 0x2b, 0x01, 0x02, 0x03, 0x04, 0x05]);
    check(
        &server,
        "mac8s",
        "macaddr8",
        &Type::MACADDR8,
        &[
            case("'08:00:2b:01:02:03:04:05'", mac8, "08:00:2b:01:02:03:04:05"),
            case("'08002b0102030405'", mac8, "08:00:2b:01:02:03:04:05"),
            // A 6-byte address, widened with ff:fe as the documentation describes.
            case(
                "'08:00:2b:01:02:03'",
                MacAddr8::from(mac),
                "08:00:2b:ff:fe:01:02:03",
            ),
            case(
                "'08:00:2b:01:02:03'::macaddr::macaddr8",
                MacAddr8::from(mac),
                "08:00:2b:ff:fe:01:02:03",
            ),
        ],
        true,
    );
}
