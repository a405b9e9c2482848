//! The committed table of built-in types (`Type`'s constants and `Type::from_oid`) against the
//! server's own `pg_type`, in both directions: every base, pseudo, range and multirange type of
//! `pg_catalog` and every array of one is known by its oid, with the server's name and kind (an
//! array's element, a range's subtype, a multirange's range), and every type the table knows is
//! such a type of the server. The catalog query describes each of them as its constant.
//!
//! After a change of server version, `bash scripts/pg.sh run python3
//! tarvel-types/tools/gen_builtin_types.py` writes the table anew.

use std::collections::BTreeMap;

use tarvel_server_tests::Server;
use tarvel_types::{Kind, Type};

/// The oids below which the server keeps its built-in objects (`FirstNormalObjectId`).
const FIRST_NORMAL_OID: u32 = 16384;

struct Row {
    name: String,
    typtype: String,
    array_of: u32,
    subtype: u32,
    range_of: u32,
    /// The name as SQL writes it (`integer[]`, `"char"`).
    sql_name: String,
}

#[test]
fn the_built_in_table_is_the_servers() {
    let Some(server) = Server::connect("builtins") else {
        return;
    };
    // An array is the type its element names as its array type (`typarray`): `int2vector`
    // and `oidvector`, arrays in category only, are base types.
    let rows = server.query(
        "SELECT t.oid, t.typname, t.typtype,
                coalesce((SELECT e.oid FROM pg_type e
                          WHERE e.oid = t.typelem AND e.typarray = t.oid AND t.typtype = 'b'), 0),
                coalesce(r.rngsubtype, 0), coalesce(m.rngtypid, 0), t.oid::regtype::text
         FROM pg_type t
         LEFT JOIN pg_range r ON r.rngtypid = t.oid
         LEFT JOIN pg_range m ON m.rngmultitypid = t.oid
         WHERE t.typnamespace = 'pg_catalog'::regnamespace",
    );
    let field = |row: &[Option<String>], i: usize| row[i].clone().expect("no NULL");
    let oid = |row: &[Option<String>], i: usize| -> u32 { field(row, i).parse().unwrap() };
    let all: BTreeMap<u32, Row> = rows
        .iter()
        .map(|r| {
            let row = Row {
                name: field(r, 1),
                typtype: field(r, 2),
                array_of: oid(r, 3),
                subtype: oid(r, 4),
                range_of: oid(r, 5),
                sql_name: field(r, 6),
            };
            (oid(r, 0), row)
        })
        .collect();
    let is_kept = |row: &Row| {
        matches!(row.typtype.as_str(), "p" | "r" | "m") || (row.typtype == "b" && row.array_of == 0)
    };
    // What the table must say of each type of the server it holds: the catalog's own row
    // types (`pg_class`, ...) and their arrays are left out.
    let mut expected: BTreeMap<u32, (String, Kind)> = BTreeMap::new();
    for (&oid, row) in &all {
        let of = |oid: u32| Type::from_oid(oid).unwrap_or_else(|| panic!("no built-in oid {oid}"));
        let kind = match row.typtype.as_str() {
            _ if row.array_of != 0 => {
                if !is_kept(&all[&row.array_of]) {
                    continue;
                }
                Kind::Array(of(row.array_of))
            }
            "b" => Kind::Simple,
            "p" => Kind::Pseudo,
            "r" => Kind::Range(of(row.subtype)),
            "m" => Kind::Multirange(of(row.range_of)),
            _ => continue,
        };
        expected.insert(oid, (row.name.clone(), kind));
    }
    assert!(expected.len() > 150, "{} types", expected.len());

    // The server's types in the table...
    for (&oid, (name, kind)) in &expected {
        let ty = Type::from_oid(oid).unwrap_or_else(|| panic!("`{name}` (oid {oid}) is missing"));
        assert_eq!(
            (ty.name(), ty.kind(), ty.schema()),
            (name.as_str(), kind, "pg_catalog"),
            "oid {oid}"
        );
    }
    // ... and nothing else in it.
    let known: Vec<u32> = (0..FIRST_NORMAL_OID)
        .filter(|&oid| Type::from_oid(oid).is_some())
        .collect();
    let extra: Vec<u32> = known
        .iter()
        .copied()
        .filter(|oid| !expected.contains_key(oid))
        .collect();
    assert_eq!(
        extra, [0u32; 0],
        "types the server does not have as built-ins"
    );
    assert_eq!(known.len(), expected.len());
    for oid in [FIRST_NORMAL_OID, 100_000, u32::MAX] {
        assert_eq!(Type::from_oid(oid), None);
    }

    // The catalog query, asked for every one of them by name, describes each as its constant.
    let names: Vec<&str> = expected
        .keys()
        .map(|oid| all[oid].sql_name.as_str())
        .collect();
    let catalog = server.describe(&names);
    for (name, oid) in names.iter().zip(expected.keys()) {
        assert_eq!(
            catalog.get(name).unwrap_or_else(|e| panic!("{e}")),
            &Type::from_oid(*oid).unwrap(),
            "{name}"
        );
    }
}
