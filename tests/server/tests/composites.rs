//! Derived composites against a real server: a row type with an enum, a domain, a transparent
//! wrapper, NULL attributes and a nested row type (itself with a dropped attribute and renamed
//! fields), declared in another order than the struct's fields. The server's values decode to the
//! structs, the structs encode to the very bytes the server sends, and the server reads them back.

use tarvel_server_tests::Server;
use tarvel_types::{FromSql, Kind, ToSql, Type};

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Happy,
    VerySad,
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "nickname")]
struct Nickname(String);

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(transparent)]
struct UserId(i32);

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "place", rename_all = "UPPERCASE")]
struct Place {
    code: Option<String>,
    n: i32,
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "person")]
struct Person {
    home: Option<Place>,
    nick: Option<Nickname>,
    #[tarvel(name = "mood")]
    feeling: Mood,
    name: String,
    id: UserId,
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "nothing")]
struct Nothing {}

fn person(id: i32, name: &str, feeling: Mood, nick: Option<&str>, home: Option<Place>) -> Person {
    Person {
        home,
        nick: nick.map(|nick| Nickname(nick.into())),
        feeling,
        name: name.into(),
        id: UserId(id),
    }
}

fn place(n: i32, code: Option<&str>) -> Place {
    Place {
        code: code.map(String::from),
        n,
    }
}

#[test]
fn composites_travel_in_the_servers_attribute_order() {
    let Some(server) = Server::connect("composites") else {
        return;
    };
    server.exec(
        r#"
        CREATE TYPE mood AS ENUM ('happy', 'very_sad');
        CREATE DOMAIN nickname AS text CHECK (VALUE <> '');
        CREATE TYPE place AS ("N" int4, old int8, "CODE" text);
        ALTER TYPE place DROP ATTRIBUTE old;
        CREATE TYPE person AS (id int4, name text, mood mood, nick nickname, home place);
        CREATE TABLE people (n int4, v person);
        CREATE TABLE copies (LIKE people);
        INSERT INTO people VALUES
            (1, '(1,ann,very_sad,,"(2,x)")'),
            (2, '(2,"o''neil, ""q""",happy,annie,)'),
            (3, '(3,"",happy,,"(5,)")'),
            (4, NULL);
        "#,
    );
    // The catalog as the server keeps it: the dropped attribute is gone.
    let ty = server.type_("person");
    let place_ty = server.type_("place");
    let names = |ty: &Type| -> Vec<String> {
        match ty.kind() {
            Kind::Composite(fields) => fields.iter().map(|f| f.name().to_string()).collect(),
            kind => panic!("not a composite: {kind:?}"),
        }
    };
    assert_eq!(names(&ty), ["id", "name", "mood", "nick", "home"]);
    assert_eq!(names(&place_ty), ["N", "CODE"]);
    for t in [&ty, &place_ty] {
        assert!(<Option<Person> as ToSql>::accepts(t) == (t == &ty), "{t:?}");
        assert!(
            <Option<Person> as FromSql>::accepts(t) == (t == &ty),
            "{t:?}"
        );
        assert!(<Place as ToSql>::accepts(t) == (t == &place_ty), "{t:?}");
        assert!(<Place as FromSql>::accepts(t) == (t == &place_ty), "{t:?}");
    }

    let people = [
        (
            Some(person(
                1,
                "ann",
                Mood::VerySad,
                None,
                Some(place(2, Some("x"))),
            )),
            r#"(1,ann,very_sad,,"(2,x)")"#,
        ),
        (
            Some(person(2, "o'neil, \"q\"", Mood::Happy, Some("annie"), None)),
            r#"(2,"o'neil, ""q""",happy,annie,)"#,
        ),
        (
            Some(person(3, "", Mood::Happy, None, Some(place(5, None)))),
            r#"(3,"",happy,,"(5,)")"#,
        ),
        (None, ""),
    ];

    let sent = server.copy_out("SELECT v FROM people ORDER BY n", &[&ty], |row| {
        let value: Option<Person> = row.get(0).unwrap_or_else(|e| panic!("{e}"));
        (value, row.raw(0).unwrap().map(<[u8]>::to_vec))
    });
    assert_eq!(sent.len(), people.len());
    for ((read, raw), (value, _)) in sent.iter().zip(&people) {
        assert_eq!(read, value);
        assert_eq!(
            &server.write(value, &ty),
            raw,
            "{value:?} as the server sends it"
        );
    }

    let numbers: Vec<i32> = (1..=people.len() as i32).collect();
    let rows: Vec<Vec<&dyn ToSql>> = numbers
        .iter()
        .zip(&people)
        .map(|(n, (value, _))| vec![n as &dyn ToSql, value])
        .collect();
    server.copy_in("copies (n, v)", &[&Type::INT4, &ty], &rows);
    let expected: Vec<Vec<Option<String>>> = people
        .iter()
        .map(|(value, text)| vec![value.as_ref().map(|_| text.to_string())])
        .collect();
    assert_eq!(
        server.query("SELECT v::text FROM copies ORDER BY n"),
        expected
    );
    // And the server finds them equal to its own.
    assert_eq!(
        server.query(
            "SELECT count(*) FROM people p JOIN copies c USING (n)
             WHERE p.v IS NOT DISTINCT FROM c.v"
        ),
        [[Some("4".to_string())]]
    );
}

#[test]
fn a_composite_without_attributes_is_a_bare_count() {
    let Some(server) = Server::connect("empty_composite") else {
        return;
    };
    server.exec("CREATE TYPE nothing AS (); CREATE TABLE nothings (v nothing);");
    let ty = server.type_("nothing");
    assert_eq!(ty.kind(), &Kind::Composite(vec![]));

    let sent = server.copy_out_raw("SELECT '()'::nothing", &[&ty]);
    assert_eq!(sent, [[Some(vec![0, 0, 0, 0])]]);
    let read = server.copy_out("SELECT '()'::nothing", &[&ty], |row| {
        row.get::<Nothing>(0).unwrap_or_else(|e| panic!("{e}"))
    });
    assert_eq!(read, [Nothing {}]);
    assert_eq!(server.write(&Nothing {}, &ty), sent[0][0]);

    server.copy_in("nothings (v)", &[&ty], &[vec![&Nothing {}]]);
    assert_eq!(
        server.query("SELECT v::text FROM nothings"),
        [[Some("()".to_string())]]
    );
}
