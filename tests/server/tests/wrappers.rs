//! Derived domains and transparent wrappers against a real server: which of the server's types
//! they accept, the bytes of the server's values both ways, and the server's reading of ours,
//! domain constraints included.

use tarvel_server_tests::Server;
use tarvel_types::{FromSql, FromSqlOwned, Kind, ToSql, Type};

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "nickname")]
struct Nickname(String);

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "score")]
struct Score(i32);

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(transparent)]
struct UserId(i32);

type Player = (i32, Option<Nickname>, Option<Score>, Option<UserId>);

fn accepts<T: ToSql + FromSqlOwned>(ty: &Type) -> [bool; 2] {
    [<T as ToSql>::accepts(ty), <T as FromSql>::accepts(ty)]
}

#[test]
fn domains_and_transparent_wrappers_travel_as_their_fields() {
    let Some(server) = Server::connect("wrappers") else {
        return;
    };
    server.exec(
        "CREATE DOMAIN nickname AS text CHECK (VALUE <> '');
         CREATE DOMAIN score AS int4 CHECK (VALUE >= 0);
         CREATE TABLE players (n int4, nick nickname, score score, id int4);
         CREATE TABLE copies (LIKE players);
         INSERT INTO players VALUES
             (1, 'ann', 42, 7), (2, 'Zoë, \"z\"', 0, -1), (3, NULL, NULL, NULL);",
    );
    let nickname = server.type_("nickname");
    let score = server.type_("score");
    let int4 = server.type_("int4");
    let text = server.type_("text");
    assert_eq!(nickname.kind(), &Kind::Domain(Type::TEXT));
    assert_eq!(score.kind(), &Kind::Domain(Type::INT4));
    assert_eq!((&int4, &text), (&Type::INT4, &Type::TEXT));

    // Per type, for Nickname, Score and UserId: [ToSql accepts, FromSql accepts]. A domain
    // writes only as itself, and reads its underlying type too; a transparent wrapper is its
    // field, so a domain over int4 is not it.
    #[rustfmt::skip]
    let cases = [
        (&nickname, [[true, true], [false, false], [false, false]]),
        (&text, [[false, true], [false, false], [false, false]]),
        (&score, [[false, false], [true, true], [false, false]]),
        (&int4, [[false, false], [false, true], [true, true]]),
    ];
    for (ty, expected) in cases {
        let answers = [
            accepts::<Nickname>(ty),
            accepts::<Score>(ty),
            accepts::<UserId>(ty),
        ];
        assert_eq!(answers, expected, "{}", ty.name());
    }

    let players: [Player; 3] = [
        (
            1,
            Some(Nickname("ann".into())),
            Some(Score(42)),
            Some(UserId(7)),
        ),
        (
            2,
            Some(Nickname("Zoë, \"z\"".into())),
            Some(Score(0)),
            Some(UserId(-1)),
        ),
        (3, None, None, None),
    ];
    let columns = [&int4, &nickname, &score, &int4];
    fn row((n, nick, sc, id): &Player) -> Vec<&dyn ToSql> {
        vec![n, nick, sc, id]
    }
    let bytes = |player: &Player| -> Vec<Option<Vec<u8>>> {
        row(player)
            .into_iter()
            .zip(columns)
            .map(|(value, ty)| server.write(value, ty))
            .collect()
    };

    let sent = server.copy_out(
        "SELECT n, nick, score, id FROM players ORDER BY n",
        &columns,
        |row| {
            let read: Player = (
                row.get(0).unwrap(),
                row.get(1).unwrap(),
                row.get(2).unwrap(),
                row.get(3).unwrap(),
            );
            let raw: Vec<Option<Vec<u8>>> = (0..row.len())
                .map(|i| row.raw(i).unwrap().map(<[u8]>::to_vec))
                .collect();
            (read, raw)
        },
    );
    assert_eq!(sent.len(), players.len());
    for ((read, raw), player) in sent.iter().zip(&players) {
        assert_eq!(read, player);
        assert_eq!(&bytes(player), raw, "{player:?} as the server sends it");
    }

    let rows: Vec<Vec<&dyn ToSql>> = players.iter().map(row).collect();
    server.copy_in("copies (n, nick, score, id)", &columns, &rows);
    let s = |text: &str| Some(text.to_string());
    assert_eq!(
        server.query("SELECT n, nick, score, id FROM copies ORDER BY n"),
        [
            [s("1"), s("ann"), s("42"), s("7")],
            [s("2"), s("Zoë, \"z\""), s("0"), s("-1")],
            [s("3"), None, None, None],
        ]
    );

    // What the domain values become is checked against the domains' constraints.
    for (player, constraint) in [
        ((4, None, Some(Score(-5)), None), "score_check"),
        (
            (5, Some(Nickname(String::new())), None, None),
            "nickname_check",
        ),
    ] {
        let err = server
            .try_copy_in("copies (n, nick, score, id)", &columns, &[row(&player)])
            .unwrap_err();
        assert!(
            err.contains(&format!("violates check constraint \"{constraint}\"")),
            "{err}"
        );
    }
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "person")]
struct Person {
    id: i32,
    name: Option<String>,
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "pdom")]
struct PDom(Person);

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "ints")]
struct Ints(Vec<i32>);

#[test]
fn domains_over_a_composite_and_an_array_travel_both_ways() {
    let Some(server) = Server::connect("wrapped_rows") else {
        return;
    };
    server.exec(
        "CREATE TYPE person AS (id int4, name text);
         CREATE DOMAIN pdom AS person CHECK ((VALUE).id > 0);
         CREATE DOMAIN ints AS int4[] CHECK (cardinality(VALUE) < 4);
         CREATE TABLE held (n int4, p pdom, i ints);
         CREATE TABLE copies (LIKE held);
         INSERT INTO held VALUES (1, ROW(7, 'Ada'), '{1,-2}'), (2, ROW(8, NULL), '{}');",
    );
    let pdom = server.type_("pdom");
    let ints = server.type_("ints");
    assert!(matches!(pdom.kind(), Kind::Domain(person) if person.name() == "person"));
    assert_eq!(ints.kind(), &Kind::Domain(Type::INT4_ARRAY));

    // Reading them panicked (a composite) or failed (an array) before.
    let query = "SELECT n, p, i FROM held ORDER BY n";
    let read = server.copy_out(query, &[&Type::INT4, &pdom, &ints], |row| {
        let get = |e: tarvel_types::copy::CopyError| -> String { e.to_string() };
        (
            row.get::<i32>(0).unwrap(),
            row.get::<PDom>(1).map_err(get).unwrap(),
            row.get::<Ints>(2).map_err(get).unwrap(),
        )
    });
    let expected = vec![
        (
            1,
            PDom(Person {
                id: 7,
                name: Some("Ada".into()),
            }),
            Ints(vec![1, -2]),
        ),
        (2, PDom(Person { id: 8, name: None }), Ints(vec![])),
    ];
    assert_eq!(read, expected);

    // Written byte for byte as the server writes them, and taken back by the server.
    let raw = server.copy_out_raw(query, &[&Type::INT4, &pdom, &ints]);
    for ((_, p, i), server_row) in expected.iter().zip(&raw) {
        assert_eq!(server.write(p, &pdom), server_row[1]);
        assert_eq!(server.write(i, &ints), server_row[2]);
    }
    let rows: Vec<Vec<&dyn ToSql>> = expected
        .iter()
        .map(|(n, p, i)| vec![n as &dyn ToSql, p, i])
        .collect();
    server.copy_in("copies (n, p, i)", &[&Type::INT4, &pdom, &ints], &rows);
    assert_eq!(
        server.query(
            "SELECT count(*) FROM copies c JOIN held h USING (n) WHERE c.p = h.p AND c.i = h.i"
        ),
        [[Some("2".to_string())]]
    );
    // The domains' checks are the server's.
    let bad = PDom(Person { id: 0, name: None });
    let err = server
        .try_copy_in("copies (p)", &[&pdom], &[vec![&bad]])
        .unwrap_err();
    assert!(err.contains("violates check constraint"), "{err}");
}
