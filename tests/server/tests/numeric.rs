//! `numeric` of rust_decimal and bigdecimal against a real server: the server prints what each
//! writes as written, sends its own value of that text as the very bytes, and both read back
//! equal; zero at several scales, negative zero (written as zero), a number of 1,000 digits, the
//! largest scale, 131,072 digits before the point, NaN and the infinities (through `Numeric`,
//! refused by the plain types), and the server's refusal of a value its column cannot hold,
//! which lands nothing.

mod values;

use std::str::FromStr;

use bigdecimal::BigDecimal;
use rust_decimal::Decimal;
use tarvel_server_tests::Server;
use tarvel_types::{Numeric, ToSql, Type};
use values::{refused, round_trip, round_trip_normalized};

const COMMON: &[&str] = &[
    "0",
    "0.00",
    "1",
    "1.5",
    "-12345.678",
    "0.0001",
    "-0.00012",
    "10000",
    "100000000.5",
    "79228162514264337593543950335",
    "-0.0000000000000000000000000001",
    "7922816251426433.7593543950335",
];

#[test]
fn both_crates_against_the_server() {
    let Some(server) = Server::connect("numerics") else {
        return;
    };
    let ty = &Type::NUMERIC;
    let mut decimals: Vec<(&str, Decimal)> = COMMON
        .iter()
        .map(|t| (*t, Decimal::from_str(t).unwrap()))
        .collect();
    let mut negative_zero = Decimal::new(0, 3);
    negative_zero.set_sign_negative(true);
    decimals.push(("0.000", negative_zero));
    round_trip(&server, "decimals", "numeric", ty, &decimals);

    let thousand = format!("-{}.{}", "9".repeat(600), "1".repeat(400));
    let smallest = format!("0.{}1", "0".repeat(16_382));
    let widest = format!("1{}.{}", "0".repeat(131_071), "0".repeat(16_383));
    let mut texts: Vec<&str> = COMMON.to_vec();
    texts.extend([thousand.as_str(), smallest.as_str(), widest.as_str()]);
    let bigs: Vec<(&str, BigDecimal)> = texts
        .iter()
        .map(|t| (*t, BigDecimal::from_str(t).unwrap()))
        .collect();
    round_trip(&server, "bigs", "numeric", ty, &bigs);

    let special = [
        ("NaN", Numeric::NaN),
        ("Infinity", Numeric::PosInfinity),
        ("-Infinity", Numeric::NegInfinity),
        ("3.14", Numeric::Value(Decimal::new(314, 2))),
    ];
    // The server sends its infinities with a display scale of 32, bits of its own header form
    // (it ignores the scale of what it reads there, as the readers here do), so their bytes
    // differ from ours in that one field.
    round_trip_normalized(&server, "special", "numeric", ty, &special);
    let sent = server.copy_out_raw(
        "SELECT 'Infinity'::numeric, '-Infinity'::numeric",
        &[ty, ty],
    );
    assert_eq!(
        sent,
        [[0xD000u16, 0xF000].map(|sign| {
            let [a, b] = sign.to_be_bytes();
            Some(vec![0, 0, 0, 0, a, b, 0, 32])
        })]
    );
    let special = [
        ("-Infinity", Numeric::NegInfinity),
        ("NaN", Numeric::NaN),
        (
            "-0.5",
            Numeric::Value(BigDecimal::from_str("-0.5").unwrap()),
        ),
    ];
    round_trip_normalized(&server, "special_big", "numeric", ty, &special);

    for (expr, words) in [
        (
            "'NaN'::numeric",
            "the numeric value NaN cannot be read into `rust_decimal::Decimal`",
        ),
        (
            "'-Infinity'::numeric",
            "the numeric value -Infinity cannot be read",
        ),
        (
            "'79228162514264337593543950336'::numeric",
            "is out of the range of rust_decimal::Decimal",
        ),
        (
            "'1e-29'::numeric",
            "is out of the range of rust_decimal::Decimal",
        ),
    ] {
        let err = refused::<Decimal>(&server, expr, ty);
        assert!(err.contains(words), "{words}: {err}");
    }
    let err = refused::<BigDecimal>(&server, "'Infinity'::numeric", ty);
    assert!(err.contains("tarvel_types::Numeric"), "{err}");

    // A value its column cannot hold is the server's to refuse; nothing of the batch lands.
    server.exec("CREATE TABLE prices (n int4, p numeric(5, 2))");
    let (ok, bad) = (Decimal::new(15, 1), Decimal::new(123_456, 1));
    let rows: Vec<Vec<&dyn ToSql>> = vec![vec![&1i32, &ok], vec![&2i32, &bad]];
    let err = server
        .try_copy_in("prices (n, p)", &[&Type::INT4, ty], &rows)
        .unwrap_err();
    assert!(err.contains("numeric field overflow"), "{err}");
    assert_eq!(
        server.query("SELECT count(*) FROM prices"),
        [[Some("0".to_string())]]
    );
    server.copy_in("prices (n, p)", &[&Type::INT4, ty], &rows[..1]);
    assert_eq!(
        server.query("SELECT p::text FROM prices"),
        [[Some("1.50".to_string())]]
    );
}
