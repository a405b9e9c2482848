//! Ranges and multiranges against a real server, value by value: `int4range` and `int8range`
//! empty, unbounded and canonicalised (`[1,3]` is read back as `[1,4)`), their multiranges
//! merged and sorted, a user's range type over a domain (the domain's CHECK holding for each
//! bound), a domain over a range type, and the server's refusals (a lower bound above the
//! upper one) surfacing as errors that land nothing.

mod checks;

use std::ops::Bound::{self, Excluded, Included, Unbounded};

use checks::{case, check, check_refused, check_writes};
use tarvel_server_tests::Server;
use tarvel_types::{FromSql, Kind, Multirange, Range, ToSql, Type};

fn range<T>(lower: Bound<T>, upper: Bound<T>) -> Range<T> {
    Range::new(lower, upper)
}

#[test]
fn integer_ranges_match_the_server_value_by_value() {
    let Some(server) = Server::connect("ranges") else {
        return;
    };
    check(
        &server,
        "int4s",
        "int4range",
        &Type::INT4RANGE,
        &[
            case("'[1,4)'", range(Included(1), Excluded(4)), "[1,4)"),
            case("'[1,3]'", range(Included(1), Excluded(4)), "[1,4)"),
            case("'(0,3)'", range(Included(1), Excluded(3)), "[1,3)"),
            case("'empty'", Range::Empty, "empty"),
            case("'[3,3)'", Range::Empty, "empty"),
            case("'[,5)'", range(Unbounded, Excluded(5)), "(,5)"),
            case("'[-7,)'", range(Included(-7), Unbounded), "[-7,)"),
            case("'(,)'", range(Unbounded, Unbounded), "(,)"),
            case(
                "int4range(-2147483648, 2147483647)",
                range(Included(i32::MIN), Excluded(i32::MAX)),
                "[-2147483648,2147483647)",
            ),
        ],
        true,
    );
    check(
        &server,
        "int8s",
        "int8range",
        &Type::INT8RANGE,
        &[
            case(
                "'[-9223372036854775808,0]'",
                range(Included(i64::MIN), Excluded(1)),
                "[-9223372036854775808,1)",
            ),
            case(
                "'(,9223372036854775806]'",
                range(Unbounded, Excluded(i64::MAX)),
                "(,9223372036854775807)",
            ),
            case("'empty'", Range::Empty, "empty"),
        ],
        true,
    );
    // Written in forms the server turns into its canonical one.
    check_writes(
        &server,
        "int4s",
        &Type::INT4RANGE,
        &[
            (
                range(Included(1), Included(3)),
                "[1,4)",
                range(Included(1), Excluded(4)),
            ),
            (
                range(Excluded(1), Included(3)),
                "[2,4)",
                range(Included(2), Excluded(4)),
            ),
            (range(Excluded(1), Excluded(2)), "empty", Range::Empty),
            (range(Included(5), Excluded(5)), "empty", Range::Empty),
            (
                range(Unbounded, Included(0)),
                "(,1)",
                range(Unbounded, Excluded(1)),
            ),
        ],
    );
    check(
        &server,
        "int4range_arrays",
        "int4range[]",
        &Type::INT4RANGE_ARRAY,
        &[case(
            r#"'{"[1,3]",empty,NULL}'"#,
            vec![
                Some(range(Included(1), Excluded(4))),
                Some(Range::Empty),
                None,
            ],
            r#"{"[1,4)",empty,NULL}"#,
        )],
        true,
    );
    check_refused(
        &server,
        "int4s",
        &Type::INT4RANGE,
        &range(Included(5), Excluded(1)),
        "range lower bound must be less than or equal to range upper bound",
    );

    check(
        &server,
        "int4multis",
        "int4multirange",
        &Type::INT4MULTIRANGE,
        &[
            case("'{}'", Multirange(vec![]), "{}"),
            case(
                "'{[1,3], [5,7)}'",
                Multirange(vec![
                    range(Included(1), Excluded(4)),
                    range(Included(5), Excluded(7)),
                ]),
                "{[1,4),[5,7)}",
            ),
            case(
                "'{(,0), [10,)}'",
                Multirange(vec![
                    range(Unbounded, Excluded(0)),
                    range(Included(10), Unbounded),
                ]),
                "{(,0),[10,)}",
            ),
        ],
        true,
    );
    check_writes(
        &server,
        "int4multis",
        &Type::INT4MULTIRANGE,
        &[(
            Multirange(vec![
                range(Included(5), Excluded(7)),
                range(Included(1), Included(2)),
                Range::Empty,
                range(Included(2), Excluded(4)),
            ]),
            "{[1,4),[5,7)}",
            Multirange(vec![
                range(Included(1), Excluded(4)),
                range(Included(5), Excluded(7)),
            ]),
        )],
    );
}

/// A derived domain over `int4`, the subtype of a range type of the user's.
#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "posint")]
struct PosInt(i32);

#[test]
fn a_user_range_type_over_floats_keeps_its_bounds() {
    let Some(server) = Server::connect("ranges_floats") else {
        return;
    };
    server.exec("CREATE TYPE floatrange AS RANGE (subtype = float8);");
    let floatrange = server.type_("floatrange");
    // A continuous subtype has no canonical form: inclusive bounds stay inclusive.
    check(
        &server,
        "floats",
        "floatrange",
        &floatrange,
        &[
            case(
                "'[1.5,2.5]'",
                range(Included(1.5), Included(2.5)),
                "[1.5,2.5]",
            ),
            case("'(-0.1,)'", range(Excluded(-0.1), Unbounded), "(-0.1,)"),
            case(
                "'[-Infinity,Infinity)'",
                range(Included(f64::NEG_INFINITY), Excluded(f64::INFINITY)),
                "[-Infinity,Infinity)",
            ),
            case("'[1,1]'", range(Included(1.0), Included(1.0)), "[1,1]"),
            case("'[1,1)'", Range::Empty, "empty"),
        ],
        true,
    );
    let floatmulti = server.type_("floatmultirange");
    check(
        &server,
        "floatmultis",
        "floatmultirange",
        &floatmulti,
        &[case(
            "'{[1,2], [2,3)}'",
            Multirange(vec![range(Included(1.0), Excluded(3.0))]),
            "{[1,3)}",
        )],
        true,
    );
}

#[test]
fn ranges_of_a_domain_and_domains_of_ranges_match_the_server() {
    let Some(server) = Server::connect("ranges_domains") else {
        return;
    };
    server.exec(
        "CREATE DOMAIN posint AS int4 CHECK (VALUE > 0);
         CREATE TYPE posrange AS RANGE (subtype = posint);
         CREATE DOMAIN small AS int4range CHECK (upper(VALUE) <= 100);",
    );
    let posrange = server.type_("posrange");
    match posrange.kind() {
        Kind::Range(subtype) => assert_eq!(subtype.name(), "posint"),
        kind => panic!("not a range: {kind:?}"),
    }
    // A range type over a domain of a discrete type has no canonical form of its own.
    check(
        &server,
        "pos",
        "posrange",
        &posrange,
        &[
            case(
                "'[1,3]'",
                range(Included(PosInt(1)), Included(PosInt(3))),
                "[1,3]",
            ),
            case("'(2,)'", range(Excluded(PosInt(2)), Unbounded), "(2,)"),
            case("'empty'", Range::Empty, "empty"),
        ],
        true,
    );
    // The multirange type the server made for it, found through the catalog.
    let posmulti = server.type_("posmultirange");
    assert_eq!(posmulti.kind(), &Kind::Multirange(posrange.clone()));
    check(
        &server,
        "posmultis",
        "posmultirange",
        &posmulti,
        &[case(
            "'{[1,3], [2,5), (7,8)}'",
            Multirange(vec![
                range(Included(PosInt(1)), Excluded(PosInt(5))),
                range(Excluded(PosInt(7)), Excluded(PosInt(8))),
            ]),
            "{[1,5),(7,8)}",
        )],
        true,
    );
    // Each bound goes through the domain's receive, so its CHECK holds.
    check_refused(
        &server,
        "pos",
        &posrange,
        &range(Included(PosInt(0)), Excluded(PosInt(3))),
        r#"value for domain posint violates check constraint "posint_check""#,
    );
    // `i32` is no `posint`: the element type must take the range's subtype.
    assert!(!<Range<i32> as ToSql>::accepts(&posrange));

    let small = server.type_("small");
    check(
        &server,
        "smalls",
        "small",
        &small,
        &[case(
            "'[1,100)'",
            range(Included(1), Excluded(100)),
            "[1,100)",
        )],
        true,
    );
    check_refused(
        &server,
        "smalls",
        &small,
        &range(Included(1), Excluded(1000)),
        r#"value for domain small violates check constraint "small_check""#,
    );
}

#[test]
fn date_time_and_numeric_ranges_match_the_server() {
    use chrono::{NaiveDate, NaiveDateTime};
    use rust_decimal::Decimal;
    use tarvel_types::MaybeInfinite;
    let Some(server) = Server::connect("ranges_time") else {
        return;
    };
    let date = |y, m, d| NaiveDate::from_ymd_opt(y, m, d).unwrap();
    check(
        &server,
        "dates",
        "daterange",
        &Type::DATERANGE,
        &[
            // Dates are discrete: an inclusive upper bound becomes the next day, exclusive.
            case(
                "'[2000-01-01,2000-01-31]'",
                range(Included(date(2000, 1, 1)), Excluded(date(2000, 2, 1))),
                "[2000-01-01,2000-02-01)",
            ),
            case(
                "'(1969-12-31,)'",
                range(Included(date(1970, 1, 1)), Unbounded),
                "[1970-01-01,)",
            ),
            case(
                "'[0044-03-15 BC,0044-03-16 BC)'",
                range(Included(date(-43, 3, 15)), Excluded(date(-43, 3, 16))),
                // Quoted by the server, as a bound with a space.
                r#"["0044-03-15 BC","0044-03-16 BC")"#,
            ),
        ],
        true,
    );
    // `infinity` is a bound of its own, not the absence of one: only `MaybeInfinite` reads it.
    check(
        &server,
        "infinite_dates",
        "daterange",
        &Type::DATERANGE,
        &[
            case(
                "'[2000-01-01,infinity)'",
                range(
                    Included(MaybeInfinite::Value(date(2000, 1, 1))),
                    Excluded(MaybeInfinite::PosInfinity),
                ),
                "[2000-01-01,infinity)",
            ),
            case(
                "'(-infinity,)'",
                range(Excluded(MaybeInfinite::NegInfinity), Unbounded),
                "(-infinity,)",
            ),
        ],
        true,
    );
    server.exec("INSERT INTO infinite_dates VALUES (50, '[2000-01-01,infinity)');");
    let err = server.copy_out(
        "SELECT v FROM infinite_dates WHERE n = 50",
        &[&Type::DATERANGE],
        |row| row.get::<Range<NaiveDate>>(0).unwrap_err().to_string(),
    );
    assert!(err[0].contains("infinity"), "{}", err[0]);

    let ts = |text: &str| NaiveDateTime::parse_from_str(text, "%Y-%m-%d %H:%M:%S%.f").unwrap();
    check(
        &server,
        "timestamps",
        "tsrange",
        &Type::TSRANGE,
        &[case(
            "'[2000-01-01 00:00:00,2000-01-01 12:30:00.000001]'",
            range(
                Included(ts("2000-01-01 00:00:00")),
                Included(ts("2000-01-01 12:30:00.000001")),
            ),
            r#"["2000-01-01 00:00:00","2000-01-01 12:30:00.000001"]"#,
        )],
        true,
    );
    server.exec("SET timezone = 'UTC';");
    let utc = |text: &str| ts(text).and_utc();
    check(
        &server,
        "timestamptzs",
        "tstzrange",
        &Type::TSTZRANGE,
        &[case(
            "'(1999-12-31 23:00:00-01,)'",
            range(Excluded(utc("2000-01-01 00:00:00")), Unbounded),
            r#"("2000-01-01 00:00:00+00",)"#,
        )],
        true,
    );
    check(
        &server,
        "numerics",
        "numrange",
        &Type::NUMRANGE,
        &[case(
            "'[1.50,2.25)'",
            range(
                Included("1.50".parse::<Decimal>().unwrap()),
                Excluded("2.25".parse().unwrap()),
            ),
            "[1.50,2.25)",
        )],
        true,
    );
    check(
        &server,
        "datemultis",
        "datemultirange",
        &Type::DATEMULTIRANGE,
        &[case(
            "'{[2000-01-01,2000-01-10), [2000-01-05,2000-01-20]}'",
            Multirange(vec![range(
                Included(date(2000, 1, 1)),
                Excluded(date(2000, 1, 21)),
            )]),
            "{[2000-01-01,2000-01-21)}",
        )],
        true,
    );
}
