//! Types described by the catalog query, judged by the server: an enum whose sort order is not
//! its creation order and whose labels need quoting, a domain over it, a composite with a dropped
//! attribute and a quoted attribute name, a composite of the domain of the enum, an array of that
//! composite, a domain over an array, a range and a pseudo-type, and built-in types by their
//! constants. Each description equals the one written here from the SQL that made the type, and
//! derived types that accept them carry values both ways.

use tarvel_server_tests::Server;
use tarvel_types::{Field, FromSql, Kind, ToSql, Type};

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Ecstatic,
    Happy,
    VerySad,
    #[tarvel(name = r#"a "quoted", {braced} \ label"#)]
    Odd,
}

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "dmood")]
struct DMood(Mood);

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "place")]
struct Place {
    #[tarvel(name = "Zip Code")]
    zip: Option<String>,
    n: i32,
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "visit")]
struct Visit {
    n: i64,
    at: Option<Place>,
    feeling: DMood,
}

const ODD: &str = r#"a "quoted", {braced} \ label"#;

#[test]
fn described_types_are_the_servers() {
    let Some(server) = Server::connect("catalog") else {
        return;
    };
    server.exec(
        r#"
        CREATE TYPE mood AS ENUM ('happy', 'very_sad', 'a "quoted", {braced} \ label');
        ALTER TYPE mood ADD VALUE 'ecstatic' BEFORE 'happy';
        CREATE DOMAIN dmood AS mood;
        CREATE TYPE place AS (old int8, "Zip Code" text, n int4);
        ALTER TYPE place DROP ATTRIBUTE old;
        CREATE TYPE visit AS (feeling dmood, at place, n int8);
        CREATE DOMAIN tags AS text[];
        CREATE TABLE visits (i int4, v visit);
        INSERT INTO visits VALUES
            (1, ROW('ecstatic', ROW('12 345', 7), 1)),
            (2, ROW('a "quoted", {braced} \ label', NULL, -2)),
            (3, ROW('very_sad', ROW(NULL, 0), 3));
        "#,
    );
    let catalog = server.describe(&[
        "visit[]",
        "visit",
        "integer",
        "int4[]",
        "tags",
        "int4range",
        "record",
        "nope",
    ]);
    let oid = |name: &str| -> u32 {
        server.query(&format!("SELECT '{name}'::regtype::oid"))[0][0]
            .as_deref()
            .unwrap()
            .parse()
            .unwrap()
    };
    let ours = |name: &str, kind: Kind| Type::new(name.into(), oid(name), kind, "catalog".into());
    let field = |name: &str, ty: &Type| Field::new(name.into(), ty.clone());

    let labels = ["ecstatic", "happy", "very_sad", ODD];
    let mood = ours("mood", Kind::Enum(labels.map(String::from).to_vec()));
    let dmood = ours("dmood", Kind::Domain(mood.clone()));
    let place = ours(
        "place",
        Kind::Composite(vec![
            field("Zip Code", &Type::TEXT),
            field("n", &Type::INT4),
        ]),
    );
    let visit = ours(
        "visit",
        Kind::Composite(vec![
            field("feeling", &dmood),
            field("at", &place),
            field("n", &Type::INT8),
        ]),
    );
    let visits = Type::new(
        "_visit".into(),
        oid("visit[]"),
        Kind::Array(visit.clone()),
        "catalog".into(),
    );
    let int4s = Type::new(
        "_int4".into(),
        1007,
        Kind::Array(Type::INT4),
        "pg_catalog".into(),
    );
    assert_eq!(catalog.get("visit").unwrap(), &visit);
    assert_eq!(catalog.get("visit[]").unwrap(), &visits);
    assert_eq!(catalog.get("integer").unwrap(), &Type::INT4);
    assert_eq!(catalog.get("int4[]").unwrap(), &int4s);
    assert_eq!(catalog.get("int4[]").unwrap(), &Type::INT4_ARRAY);
    assert_eq!(
        catalog.get("tags").unwrap(),
        &ours("tags", Kind::Domain(Type::TEXT_ARRAY))
    );
    let builtin =
        |name: &str, oid: u32, kind: Kind| Type::new(name.into(), oid, kind, "pg_catalog".into());
    assert_eq!(
        catalog.get("int4range").unwrap(),
        &builtin("int4range", 3904, Kind::Range(Type::INT4))
    );
    assert_eq!(
        catalog.get("record").unwrap(),
        &builtin("record", 2249, Kind::Pseudo)
    );
    // Everything referred to is described too, and nothing else.
    for ty in [&mood, &dmood, &place, &Type::TEXT, &Type::INT8] {
        assert_eq!(catalog.by_oid(ty.oid()), Some(ty));
    }
    assert_eq!(catalog.types().count(), 13);
    let err = catalog.get("nope").unwrap_err().to_string();
    assert!(err.contains("no type named `nope` was described"), "{err}");

    assert!(<Visit as ToSql>::accepts(&visit));
    assert!(<Visit as FromSql>::accepts(&visit));
    assert!(!<Place as FromSql>::accepts(&visit));

    let expected = [
        Visit {
            n: 1,
            at: Some(Place {
                zip: Some("12 345".into()),
                n: 7,
            }),
            feeling: DMood(Mood::Ecstatic),
        },
        Visit {
            n: -2,
            at: None,
            feeling: DMood(Mood::Odd),
        },
        Visit {
            n: 3,
            at: Some(Place { zip: None, n: 0 }),
            feeling: DMood(Mood::VerySad),
        },
    ];
    let sent = server.copy_out(
        "SELECT i, v FROM visits ORDER BY i",
        &[&Type::INT4, &visit],
        |row| {
            let read: Visit = row.get(1).unwrap_or_else(|e| panic!("{e}"));
            (read, row.raw(1).unwrap().map(<[u8]>::to_vec))
        },
    );
    assert_eq!(sent.len(), expected.len());
    for ((read, raw), value) in sent.iter().zip(&expected) {
        assert_eq!(read, value);
        assert_eq!(
            &server.write(value, &visit),
            raw,
            "{value:?} as the server sends it"
        );
    }

    // Ours, numbered after the server's, land equal to the server's own.
    let numbers = [11, 12, 13];
    let rows: Vec<Vec<&dyn ToSql>> = numbers
        .iter()
        .zip(&expected)
        .map(|(i, v)| vec![i as &dyn ToSql, v])
        .collect();
    server.copy_in("visits (i, v)", &[&Type::INT4, &visit], &rows);
    assert_eq!(
        server
            .query("SELECT count(*) FROM visits a JOIN visits b ON b.i = a.i + 10 WHERE a.v = b.v"),
        [[Some("3".to_string())]]
    );
}

#[test]
fn multiranges_are_described_and_poison_nothing() {
    let Some(server) = Server::connect("catalog_multiranges") else {
        return;
    };
    server.exec(
        "CREATE TYPE mood AS ENUM ('happy');
         CREATE TYPE floatrange AS RANGE (subtype = float8, multirange_type_name = floats);
         CREATE TYPE withmr AS (spans floats, n int4multirange);",
    );
    let catalog = server.describe(&["mood", "withmr", "floats[]"]);
    assert_eq!(
        catalog.get("mood").unwrap().kind(),
        &Kind::Enum(vec!["happy".into()])
    );
    let range = catalog.by_oid(oid_of(&server, "floatrange")).unwrap();
    assert_eq!(range.kind(), &Kind::Range(Type::FLOAT8));
    let floats = catalog.by_oid(oid_of(&server, "floats")).unwrap();
    assert_eq!(floats.kind(), &Kind::Multirange(range.clone()));
    assert_eq!(
        catalog.get("floats[]").unwrap().kind(),
        &Kind::Array(floats.clone())
    );
    let Kind::Composite(fields) = catalog.get("withmr").unwrap().kind() else {
        panic!("a composite");
    };
    assert_eq!(fields[0].type_(), floats);
    assert_eq!(fields[1].type_(), &Type::INT4MULTIRANGE);
}

fn oid_of(server: &Server, name: &str) -> u32 {
    server.query(&format!("SELECT '{name}'::regtype::oid"))[0][0]
        .as_deref()
        .unwrap()
        .parse()
        .unwrap()
}
