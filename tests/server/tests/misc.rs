//! `money`, `pg_lsn`, `tid`, `xid`, `xid8`, `cid`, the `reg*` oid aliases, `name`, and the
//! extension types `citext` and `hstore` (created in the test's schema, found by name) against
//! a real server, value by value.

mod checks;

use std::collections::{BTreeMap, HashMap};

use checks::{case, check, check_refused};
use tarvel_server_tests::Server;
use tarvel_types::{FromSql, Money, PgLsn, Tid, ToSql, Type};

#[test]
fn money_lsn_tid_and_transaction_ids_match_the_server_value_by_value() {
    let Some(server) = Server::connect("misc") else {
        return;
    };
    // The test server runs with lc_monetary C: two fraction digits, `$`, `,` between
    // thousands.
    server.exec("SET lc_monetary = 'C';");
    check(
        &server,
        "moneys",
        "money",
        &Type::MONEY,
        &[
            case("'12.34'", Money(1234), "$12.34"),
            case("'-1.5'", Money(-150), "-$1.50"),
            case("0", Money(0), "$0.00"),
            case(
                "'92233720368547758.07'",
                Money(i64::MAX),
                "$92,233,720,368,547,758.07",
            ),
            case(
                "'-92233720368547758.08'",
                Money(i64::MIN),
                "-$92,233,720,368,547,758.08",
            ),
        ],
        true,
    );
    check(
        &server,
        "lsns",
        "pg_lsn",
        &Type::PG_LSN,
        &[
            case("'16/B374D848'", PgLsn(0x16_B374_D848), "16/B374D848"),
            case("'0/0'", PgLsn(0), "0/0"),
            case("'FFFFFFFF/FFFFFFFF'", PgLsn(u64::MAX), "FFFFFFFF/FFFFFFFF"),
        ],
        true,
    );
    for c in ["16/B374D848", "0/0", "FFFFFFFF/FFFFFFFF"] {
        assert_eq!(c.parse::<PgLsn>().unwrap().to_string(), c);
    }
    check(
        &server,
        "tids",
        "tid",
        &Type::TID,
        &[
            case(
                "'(0,1)'",
                Tid {
                    block: 0,
                    offset: 1,
                },
                "(0,1)",
            ),
            case(
                "'(4294967295,65535)'",
                Tid {
                    block: u32::MAX,
                    offset: u16::MAX,
                },
                "(4294967295,65535)",
            ),
        ],
        true,
    );
    check(
        &server,
        "xid8s",
        "xid8",
        &Type::XID8,
        &[
            case("'0'", 0u64, "0"),
            case("'18446744073709551615'", u64::MAX, "18446744073709551615"),
        ],
        true,
    );
    for (table, sql, ty) in [("xids", "xid", &Type::XID), ("cids", "cid", &Type::CID)] {
        check(
            &server,
            table,
            sql,
            ty,
            &[
                case("'7'", 7u32, "7"),
                case("'4294967295'", u32::MAX, "4294967295"),
            ],
            true,
        );
    }
}

#[test]
fn oid_aliases_read_and_write_as_oids() {
    let Some(server) = Server::connect("misc_oids") else {
        return;
    };
    let cases: [(&str, &Type, &str); 7] = [
        ("'pg_class'::regclass", &Type::REGCLASS, "pg_class"),
        ("'int4'::regtype", &Type::REGTYPE, "integer"),
        ("'now'::regproc", &Type::REGPROC, "now"),
        (
            "'abs(int4)'::regprocedure",
            &Type::REGPROCEDURE,
            "abs(integer)",
        ),
        (
            "'pg_catalog'::regnamespace",
            &Type::REGNAMESPACE,
            "pg_catalog",
        ),
        ("'english'::regconfig", &Type::REGCONFIG, "english"),
        ("'postgres'::regrole", &Type::REGROLE, "postgres"),
    ];
    for (i, (literal, ty, text)) in cases.into_iter().enumerate() {
        let oid: u32 = server.query(&format!("SELECT {literal}::oid"))[0][0]
            .as_deref()
            .unwrap()
            .parse()
            .unwrap();
        let sql = ty.name();
        let table = format!("t{i}");
        server.exec(&format!(
            "CREATE TABLE {table} (n int4, v {sql}); INSERT INTO {table} VALUES (0, {literal});"
        ));
        let read = server.copy_out(&format!("SELECT v FROM {table}"), &[ty], |row| {
            row.get::<u32>(0).unwrap()
        });
        assert_eq!(read, [oid], "{literal}");
        server.copy_in(
            &format!("{table} (n, v)"),
            &[&Type::INT4, ty],
            &[vec![&1i32, &read[0]]],
        );
        assert_eq!(
            server.query(&format!("SELECT v::text FROM {table} ORDER BY n")),
            [[Some(text.to_string())], [Some(text.to_string())]],
            "{literal}"
        );
    }
    // An oid that names no table is printed as the number.
    server.exec("CREATE TABLE dangling (n int4, v regclass);");
    server.copy_in(
        "dangling (n, v)",
        &[&Type::INT4, &Type::REGCLASS],
        &[vec![&0i32, &4_000_000_000u32]],
    );
    assert_eq!(
        server.query("SELECT v::text FROM dangling"),
        [[Some("4000000000".to_string())]]
    );
}

#[test]
fn citext_and_hstore_are_found_by_name() {
    let Some(server) = Server::connect("misc_extensions") else {
        return;
    };
    server.exec(
        "CREATE EXTENSION citext SCHEMA misc_extensions;
         CREATE EXTENSION hstore SCHEMA misc_extensions;",
    );
    let citext = server.type_("citext");
    assert_eq!(citext.schema(), "misc_extensions");
    check(
        &server,
        "names",
        "name",
        &Type::NAME,
        &[case("'pg_class'", "pg_class".to_string(), "pg_class")],
        true,
    );
    check(
        &server,
        "citexts",
        "citext",
        &citext,
        &[
            case("'HeLLo'", "HeLLo".to_string(), "HeLLo"),
            case("'straße ✓'", "straße ✓".to_string(), "straße ✓"),
            case("''", String::new(), ""),
        ],
        true,
    );
    // Written by us, compared by the server without regard to case.
    server.copy_in(
        "citexts (n, v)",
        &[&Type::INT4, &citext],
        &[vec![&50i32, &"MiXeD"]],
    );
    assert_eq!(
        server.query("SELECT n FROM citexts WHERE v = 'mixed'"),
        [[Some("50".to_string())]]
    );

    let hstore = server.type_("hstore");
    let map = |pairs: &[(&str, Option<&str>)]| -> HashMap<String, Option<String>> {
        pairs
            .iter()
            .map(|(k, v)| (k.to_string(), v.map(str::to_string)))
            .collect()
    };
    check(
        &server,
        "hstores",
        "hstore",
        &hstore,
        &[
            case("''", map(&[]), ""),
            case(r#"'a=>1'"#, map(&[("a", Some("1"))]), r#""a"=>"1""#),
            // The server keeps its keys sorted by length, then bytes.
            case(
                r#"'bb=>NULL, a=>"x y", c=>""'"#,
                map(&[("bb", None), ("a", Some("x y")), ("c", Some(""))]),
                r#""a"=>"x y", "c"=>"", "bb"=>NULL"#,
            ),
            case(
                r#"'"qu\"ote"=>"back\\slash", "é"=>"∞"'"#,
                map(&[("qu\"ote", Some("back\\slash")), ("é", Some("∞"))]),
                r#""é"=>"∞", "qu\"ote"=>"back\\slash""#,
            ),
        ],
        // A `HashMap`'s pairs come out in no fixed order.
        false,
    );
    // A key given twice is kept once.
    server.exec(r#"INSERT INTO hstores VALUES (77, 'k=>1, k=>2');"#);
    let read = server.copy_out("SELECT v FROM hstores WHERE n = 77", &[&hstore], |row| {
        row.get::<BTreeMap<String, Option<String>>>(0).unwrap()
    });
    assert_eq!(read[0].len(), 1);
    // In key order, a `BTreeMap` writes the server's own bytes when the keys are of one length.
    let sorted: BTreeMap<String, Option<String>> = [
        ("a".to_string(), Some("1".to_string())),
        ("b".to_string(), None),
    ]
    .into();
    server.exec(r#"INSERT INTO hstores VALUES (78, 'b=>NULL, a=>1');"#);
    let raw = server.copy_out_raw("SELECT v FROM hstores WHERE n = 78", &[&hstore]);
    assert_eq!(raw[0][0], server.write(&sorted, &hstore));
    assert!(<HashMap<String, Option<String>> as FromSql>::accepts(
        &hstore
    ));
    assert!(!<HashMap<String, Option<String>> as ToSql>::accepts(
        &citext
    ));
    check_refused(
        &server,
        "hstores",
        &hstore,
        &map(&[("k", Some("\u{0}"))]),
        "invalid byte sequence",
    );
}
