//! `numeric` with rust_decimal and bigdecimal: both write the same bytes (the server's digits of
//! base 10000, weight, sign and display scale), read them back exactly, and refuse what they
//! cannot hold (NaN and the infinities, which `Numeric` reads; more digits than `Decimal` has;
//! malformed bytes) with a `ValueError`.

use std::str::FromStr;

use bigdecimal::BigDecimal;
use rust_decimal::Decimal;
use tarvel_types::{BytesMut, FromSql, Numeric, ToSql, Type, ValueError};

type BoxError = Box<dyn std::error::Error + Sync + Send>;

fn numeric(weight: i16, sign: u16, scale: u16, digits: &[u16]) -> Vec<u8> {
    let mut raw = (digits.len() as i16).to_be_bytes().to_vec();
    raw.extend(weight.to_be_bytes());
    raw.extend(sign.to_be_bytes());
    raw.extend(scale.to_be_bytes());
    for d in digits {
        raw.extend(d.to_be_bytes());
    }
    raw
}

fn write(value: &dyn ToSql) -> Result<Vec<u8>, BoxError> {
    let mut out = BytesMut::new();
    value.to_sql_checked(&Type::NUMERIC, &mut out)?;
    Ok(out.to_vec())
}

fn read<T: for<'a> FromSql<'a>>(raw: &[u8]) -> Result<T, BoxError> {
    tarvel_types::from_sql_checked(&Type::NUMERIC, Some(raw))
}

fn value_error(err: BoxError) -> ValueError {
    match err.downcast::<ValueError>() {
        Ok(err) => *err,
        Err(err) => panic!("not a ValueError: {err}"),
    }
}

const NEG: u16 = 0x4000;

/// Text, and the bytes the server sends for it.
fn cases() -> Vec<(&'static str, Vec<u8>)> {
    vec![
        ("0", numeric(0, 0, 0, &[])),
        ("0.00", numeric(0, 0, 2, &[])),
        ("1", numeric(0, 0, 0, &[1])),
        ("1.5", numeric(0, 0, 1, &[1, 5000])),
        ("1.00", numeric(0, 0, 2, &[1])),
        ("-12345.678", numeric(1, NEG, 3, &[1, 2345, 6780])),
        ("0.0001", numeric(-1, 0, 4, &[1])),
        ("-0.00012", numeric(-1, NEG, 5, &[1, 2000])),
        ("10000", numeric(1, 0, 0, &[1])),
        ("100000000.5", numeric(2, 0, 1, &[1, 0, 0, 5000])),
        (
            "79228162514264337593543950335",
            numeric(7, 0, 0, &[7, 9228, 1625, 1426, 4337, 5935, 4395, 335]),
        ),
        (
            "-0.0000000000000000000000000001",
            numeric(-7, NEG, 28, &[1]),
        ),
        (
            "7922816251426433.7593543950335",
            numeric(3, 0, 13, &[7922, 8162, 5142, 6433, 7593, 5439, 5033, 5000]),
        ),
    ]
}

#[test]
fn both_crates_write_the_servers_digits_and_read_them_back() {
    for (text, raw) in cases() {
        let decimal = Decimal::from_str(text).unwrap();
        assert_eq!(write(&decimal).unwrap(), raw, "{text} from Decimal");
        let back: Decimal = read(&raw).unwrap();
        assert_eq!((back, back.scale()), (decimal, decimal.scale()), "{text}");
        let big = BigDecimal::from_str(text).unwrap();
        assert_eq!(write(&big).unwrap(), raw, "{text} from BigDecimal");
        let back: BigDecimal = read(&raw).unwrap();
        assert_eq!(back.to_string(), big.to_string(), "{text}");
        assert_eq!(
            read::<Numeric<Decimal>>(&raw).unwrap(),
            Numeric::Value(decimal)
        );
    }
}

#[test]
fn what_only_bigdecimal_holds() {
    // 1,000 digits, and the largest display scale.
    let thousand = format!("{}.{}", "9".repeat(500), "1".repeat(500));
    let big = BigDecimal::from_str(&thousand).unwrap();
    let raw = write(&big).unwrap();
    assert_eq!(read::<BigDecimal>(&raw).unwrap().to_string(), thousand);
    let err = value_error(read::<Decimal>(&raw).unwrap_err());
    assert!(
        matches!(
            err,
            ValueError::OutOfRange {
                target: "rust_decimal::Decimal",
                ..
            }
        ),
        "{err:?}"
    );
    let smallest = format!("0.{}1", "0".repeat(16382));
    let big = BigDecimal::from_str(&smallest).unwrap();
    let raw = write(&big).unwrap();
    assert_eq!(&raw[..8], &numeric(-4096, 0, 16383, &[1000])[..8]);
    assert_eq!(read::<BigDecimal>(&raw).unwrap(), big);
    assert!(read::<Decimal>(&raw).is_err());
    // A display scale beyond Decimal's 28 whose digits there are zeros reads at scale 28.
    let one = read::<Decimal>(&numeric(0, 0, 30, &[1])).unwrap();
    assert_eq!((one, one.scale()), (Decimal::ONE, 28));
    assert_eq!(
        read::<BigDecimal>(&numeric(0, 0, 30, &[1]))
            .unwrap()
            .to_string(),
        format!("1.{}", "0".repeat(30))
    );
    // A negative scale is a power of ten.
    let e8 = BigDecimal::new(1.into(), -8);
    assert_eq!(write(&e8).unwrap(), numeric(2, 0, 0, &[1]));
    // Beyond the server's limits.
    for huge in [
        BigDecimal::new(1.into(), 16_384),
        BigDecimal::new(1.into(), -131_072),
        BigDecimal::new(1.into(), i64::MIN),
    ] {
        let err = value_error(write(&huge).unwrap_err());
        assert!(matches!(err, ValueError::OutOfRange { .. }), "{err:?}");
    }
    // Zeros beyond the scale limit are dropped rather than refused.
    let zeros = BigDecimal::new(10_000.into(), 16_387);
    assert_eq!(write(&zeros).unwrap(), numeric(-4096, 0, 16383, &[10]));
}

#[test]
fn negative_zero_is_zero() {
    let mut zero = Decimal::new(0, 2);
    zero.set_sign_negative(true);
    assert_eq!(write(&zero).unwrap(), numeric(0, 0, 2, &[]));
    // The server never sends one, but a negative sign with no digits is zero.
    let read_zero: Decimal = read(&numeric(0, NEG, 1, &[])).unwrap();
    assert!(read_zero.is_zero());
    let big: BigDecimal = read(&numeric(0, NEG, 1, &[])).unwrap();
    assert!(
        big.as_bigint_and_scale() == (Default::default(), 1),
        "{big:?}"
    );
}

#[test]
fn nan_and_the_infinities_are_refused_or_wrapped() {
    for (sign, text, wrapped) in [
        (0xC000, "NaN", Numeric::NaN),
        (0xD000, "Infinity", Numeric::PosInfinity),
        (0xF000, "-Infinity", Numeric::NegInfinity),
    ] {
        let raw = numeric(0, sign, 0, &[]);
        for err in [
            read::<Decimal>(&raw).unwrap_err(),
            read::<BigDecimal>(&raw).unwrap_err(),
        ] {
            let err = value_error(err);
            assert!(
                matches!(err, ValueError::NotFinite { value, .. } if value == text),
                "{err:?}"
            );
            assert!(err.to_string().contains("tarvel_types::Numeric"), "{err}");
        }
        assert_eq!(read::<Numeric<BigDecimal>>(&raw).unwrap(), wrapped.clone());
        let wrapped: Numeric<Decimal> = match wrapped {
            Numeric::NaN => Numeric::NaN,
            Numeric::PosInfinity => Numeric::PosInfinity,
            _ => Numeric::NegInfinity,
        };
        assert_eq!(write(&wrapped).unwrap(), raw);
    }
}

#[test]
fn malformed_bytes_are_refused() {
    let mut short = numeric(0, 0, 0, &[1, 2]);
    short.pop();
    let mut negative_count = numeric(0, 0, 0, &[]);
    negative_count[..2].copy_from_slice(&(-1i16).to_be_bytes());
    for (raw, words) in [
        (vec![0, 0, 0, 0, 0, 0, 0], "unexpected end"),
        (short, "2 digits in 3 bytes"),
        (negative_count, "-1 digits"),
        (numeric(0, 0, 0, &[10_000]), "the digit 10000"),
        (numeric(0, 0x1234, 0, &[1]), "the sign 0x1234"),
        (numeric(0, 0, 0x4000, &[1]), "the display scale 0x4000"),
        // 1.5 shown with no digits after the point.
        (numeric(0, 0, 0, &[1, 5000]), "beyond its display scale"),
    ] {
        for err in [
            read::<Decimal>(&raw).unwrap_err(),
            read::<BigDecimal>(&raw).unwrap_err(),
        ] {
            assert!(err.to_string().contains(words), "{words}: {err}");
        }
    }
    // A digit far beyond the point, and one far before it.
    assert!(read::<Decimal>(&numeric(i16::MIN, 0, 0x3FFF, &[1])).is_err());
    assert!(read::<Decimal>(&numeric(i16::MAX, 0, 0, &[1])).is_err());
    let largest: BigDecimal = read(&numeric(i16::MAX, 0, 0, &[1])).unwrap();
    assert_eq!(largest, BigDecimal::new(1.into(), -131_068));
    assert!(!<Decimal as FromSql>::accepts(&Type::FLOAT8));
    assert!(<Vec<Numeric<BigDecimal>> as ToSql>::accepts(
        &Type::NUMERIC_ARRAY
    ));
}
