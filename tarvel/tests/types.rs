//! Derived types as parameters and results, resolved by the connection's type cache.

mod common;

use tarvel::{ColumnErrorKind, Error, FromSql, Kind, ToSql};

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Happy,
    VerySad,
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "email")]
struct Email(String);

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "person")]
struct Person {
    id: i32,
    mood: Mood,
    email: Option<Email>,
    tags: Vec<String>,
}

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(transparent)]
struct UserId(i32);

const SCHEMA: &str = "CREATE TYPE mood AS ENUM ('happy', 'very_sad');
    CREATE DOMAIN email AS text CHECK (VALUE LIKE '%@%');
    CREATE TYPE person AS (id int4, mood mood, email email, tags text[]);";

fn ann() -> Person {
    Person {
        id: 1,
        mood: Mood::VerySad,
        email: Some(Email("ann@example.com".into())),
        tags: vec!["a".into(), "b c".into()],
    }
}

#[test]
fn derived_values_travel_as_parameters_and_results() {
    let Some(mut c) = common::client("types_roundtrip") else {
        return;
    };
    c.batch_execute(SCHEMA).unwrap();
    c.batch_execute("CREATE TABLE people (p person, moods mood[], e email)")
        .unwrap();

    let people = vec![Some(ann()), None];
    let moods = vec![Mood::Happy, Mood::VerySad];
    let n = c
        .execute(
            "INSERT INTO people VALUES ($1, $2, $3), (NULL, NULL, NULL)",
            &[&ann(), &moods, &Email("b@x".into())],
        )
        .unwrap();
    assert_eq!(n, 2);

    let rows = c
        .query("SELECT p, moods, e FROM people ORDER BY p NULLS LAST", &[])
        .unwrap();
    assert_eq!(rows.len(), 2);
    assert_eq!(rows[0].get::<_, Person>("p").unwrap(), ann());
    assert_eq!(rows[0].get::<_, Vec<Mood>>(1).unwrap(), moods);
    assert_eq!(rows[0].get::<_, Email>("e").unwrap(), Email("b@x".into()));
    assert_eq!(rows[1].get::<_, Option<Person>>("p").unwrap(), None);
    assert_eq!(rows[1].get::<_, Option<Vec<Mood>>>(1).unwrap(), None);

    // Arrays of composites with NULL elements, and what the server makes of them.
    let row = c
        .query_one(
            "SELECT $1::person[] AS ps, ($1::person[])[1].mood::text AS m",
            &[&people],
        )
        .unwrap();
    assert_eq!(row.get::<_, Vec<Option<Person>>>("ps").unwrap(), people);
    assert_eq!(row.get::<_, String>("m").unwrap(), "very_sad");

    // The server is the judge of what was sent: a comparison on its side.
    let same: bool = c
        .query_one(
            "SELECT $1::person = ROW(1, 'very_sad', 'ann@example.com', '{a,\"b c\"}')::person",
            &[&ann()],
        )
        .unwrap()
        .get(0)
        .unwrap();
    assert!(same);

    // A transparent wrapper converts as its field, alone and in arrays.
    let row = c
        .query_one(
            "SELECT $1::int4 + 1, $2::int4[]",
            &[&UserId(41), &vec![UserId(1), UserId(2)]],
        )
        .unwrap();
    assert_eq!(row.get::<_, UserId>(0).unwrap(), UserId(42));
    assert_eq!(
        row.get::<_, Vec<UserId>>(1).unwrap(),
        [UserId(1), UserId(2)]
    );

    // The statement exposes the types the server described.
    let s = c
        .prepare("SELECT $1::mood[] AS moods, $2::person AS p")
        .unwrap();
    assert_eq!(s.params()[0].name(), "_mood");
    assert!(matches!(s.params()[1].kind(), Kind::Composite(_)));
    assert_eq!(s.columns()[0].name(), "moods");
    assert_eq!(s.columns()[1].type_().name(), "person");
}

#[test]
fn a_type_created_after_connecting_resolves_itself() {
    let Some(mut c) = common::client("types_late") else {
        return;
    };
    assert_eq!(
        c.query_one("SELECT 1::int4", &[])
            .unwrap()
            .get::<_, i32>(0)
            .unwrap(),
        1
    );
    let jit = |c: &mut tarvel::Client| -> String {
        c.query_one("SHOW jit", &[]).unwrap().get(0).unwrap()
    };
    let jit_before = jit(&mut c);
    c.batch_execute("CREATE TYPE mood AS ENUM ('happy', 'very_sad')")
        .unwrap();
    let row = c
        .query_one("SELECT $1::mood AS m", &[&Mood::Happy])
        .unwrap();
    assert_eq!(row.get::<_, Mood>("m").unwrap(), Mood::Happy);
    // The lookup turned JIT off for itself alone.
    assert_eq!(jit(&mut c), jit_before);
}

#[test]
fn a_type_altered_after_caching_is_refused_readably_until_the_cache_is_cleared() {
    let Some(mut c) = common::client("types_altered") else {
        return;
    };
    c.batch_execute("CREATE TYPE mood AS ENUM ('happy', 'very_sad', 'angry')")
        .unwrap();
    // The cached description has three labels, which the Rust enum does not match: the
    // refusal shows the database's labels.
    let err = c.query_one("SELECT $1::mood", &[&Mood::Happy]).unwrap_err();
    let text = err.to_string();
    assert!(matches!(err, Error::Param(_)), "{err:?}");
    for part in ["$1", "Mood", "`mood`", "'happy', 'very_sad', 'angry'"] {
        assert!(text.contains(part), "{part} in {text}");
    }
    // The connection stays usable after a refused parameter: nothing was sent.
    assert_eq!(
        c.query_one("SELECT 2::int4", &[])
            .unwrap()
            .get::<_, i32>(0)
            .unwrap(),
        2
    );

    // The schema changes to fit, but the cache still holds the old description.
    c.batch_execute("DROP TYPE mood; CREATE TYPE mood AS ENUM ('happy', 'very_sad')")
        .unwrap();
    c.clear_type_cache();
    let row = c.query_one("SELECT $1::mood", &[&Mood::VerySad]).unwrap();
    assert_eq!(row.get::<_, Mood>(0).unwrap(), Mood::VerySad);

    // A composite's refusal lists its attributes with their types; a domain's its base.
    c.batch_execute("CREATE TYPE person AS (id int8, name text); CREATE DOMAIN email AS int4")
        .unwrap();
    let err = c
        .query_one("SELECT NULL::person", &[])
        .unwrap()
        .get::<_, Person>(0)
        .unwrap_err();
    assert!(err.to_string().contains("(id int8, name text)"), "{err}");
    let err = c
        .query_one("SELECT $1::email", &[&Email("x".into())])
        .unwrap_err();
    assert!(err.to_string().contains("domain over `int4`"), "{err}");
}

#[test]
fn row_get_names_the_column_and_both_types() {
    let Some(mut c) = common::client("types_get") else {
        return;
    };
    let row = c
        .query_one("SELECT 1::int4 AS n, NULL::text AS t", &[])
        .unwrap();
    let cases: Vec<(Error, ColumnErrorKind, &[&str])> = vec![
        (
            row.get::<_, String>("n").unwrap_err(),
            ColumnErrorKind::WrongType,
            &["`n`", "int4", "String"],
        ),
        (
            row.get::<_, String>("t").unwrap_err(),
            ColumnErrorKind::WasNull,
            &["`t`", "NULL", "Option"],
        ),
        (
            row.get::<_, i32>("nope").unwrap_err(),
            ColumnErrorKind::NotFound,
            &["`nope`"],
        ),
        (
            row.get::<_, i32>(7).unwrap_err(),
            ColumnErrorKind::NotFound,
            &["index 7"],
        ),
    ];
    for (err, kind, parts) in cases {
        let Error::Column(column) = &err else {
            panic!("{err:?}")
        };
        assert_eq!(column.kind, kind);
        for part in parts {
            assert!(err.to_string().contains(part), "{part} in {err}");
        }
    }
    assert_eq!(row.get::<_, Option<String>>("t").unwrap(), None);
    assert_eq!(row.get::<_, Option<i32>>(0).unwrap(), Some(1));
}

#[test]
fn ranges_and_deep_nesting_are_described() {
    let Some(mut c) = common::client("types_nested") else {
        return;
    };
    c.batch_execute(
        "CREATE TYPE floatrange AS RANGE (subtype = float8);
         CREATE TYPE mood AS ENUM ('happy', 'very_sad');
         CREATE TYPE inner_t AS (m mood, r floatrange);
         CREATE DOMAIN inners AS inner_t[];
         CREATE TYPE outer_t AS (i inners, n int4);",
    )
    .unwrap();
    let s = c.prepare("SELECT $1::floatrange, NULL::outer_t[]").unwrap();
    assert_eq!(s.params()[0].kind(), &Kind::Range(tarvel::Type::FLOAT8));
    // outer_t[] -> outer_t -> inners (a domain) -> inner_t[] -> inner_t -> mood, floatrange
    let Kind::Array(outer) = s.columns()[1].type_().kind() else {
        panic!("an array")
    };
    let Kind::Composite(fields) = outer.kind() else {
        panic!("a composite")
    };
    let Kind::Domain(inners) = fields[0].type_().kind() else {
        panic!("a domain")
    };
    let Kind::Array(inner) = inners.kind() else {
        panic!("an array")
    };
    let Kind::Composite(fields) = inner.kind() else {
        panic!("a composite")
    };
    assert_eq!(
        fields[0].type_().kind(),
        &Kind::Enum(vec!["happy".into(), "very_sad".into()])
    );
    assert!(matches!(fields[1].type_().kind(), Kind::Range(_)));
}
