//! Arrays of every derived shape against a real server: of an enum (with and without NULL
//! elements), of a composite (itself of the enum and a domain, NULL elements among them), of a
//! domain and of a transparent wrapper, with their types described from the catalog. The server's
//! arrays decode to the Vecs, the Vecs encode to the very bytes the server sends, and the server
//! reads them back as its own; other lower bounds, several dimensions and the domain's CHECK on
//! each element are the server's too.

use std::io::Write;

use tarvel_server_tests::Server;
use tarvel_types::copy::CopyError;
use tarvel_types::{Array, FromSql, Kind, ToSql, Type};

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
#[tarvel(name = "place")]
struct Place {
    mood: Mood,
    nick: Option<Nickname>,
    n: i32,
}

/// One row of `bags`, after its number.
#[derive(Debug, Clone, PartialEq)]
struct Bag {
    moods: Vec<Mood>,
    maybe: Vec<Option<Mood>>,
    places: Vec<Option<Place>>,
    nicks: Vec<Nickname>,
    ids: Vec<UserId>,
}

impl Bag {
    fn fields(&self) -> [&dyn ToSql; 5] {
        [
            &self.moods,
            &self.maybe,
            &self.places,
            &self.nicks,
            &self.ids,
        ]
    }
}

/// Fails the test with a conversion's error.
fn fail<T>(e: CopyError) -> T {
    panic!("{e}")
}

fn nick(text: &str) -> Nickname {
    Nickname(text.into())
}

#[test]
fn arrays_of_every_derived_shape_travel_both_ways() {
    let Some(server) = Server::connect("arrays") else {
        return;
    };
    server.exec(
        r#"
        CREATE TYPE mood AS ENUM ('happy', 'very_sad');
        CREATE DOMAIN nickname AS text CHECK (VALUE <> '');
        CREATE TYPE place AS (mood mood, nick nickname, n int4);
        CREATE TABLE bags (
            n int4, moods mood[], maybe mood[], places place[], nicks nickname[], ids int4[]
        );
        INSERT INTO bags VALUES
            (1, '{happy,very_sad,happy}', '{NULL,very_sad,NULL}',
             ARRAY[ROW('happy', 'ann', 1)::place, NULL, ROW('very_sad', NULL, -2)::place],
             '{ann,"b, \"c\""}', '{7,-1}'),
            (2, '{}', '{NULL}', '{NULL}', '{}', '{}'),
            (3, '{very_sad}', '{}', '{}', '{z}', '{0}');
        "#,
    );
    let names = ["mood[]", "nickname[]", "place[]", "int4[]"];
    let catalog = server.describe(&names);
    let [moods, nicks, places, ids] = names.map(|name| catalog.get(name).unwrap().clone());
    assert_eq!(ids, Type::INT4_ARRAY);
    for (array, element) in [(&moods, "mood"), (&nicks, "nickname"), (&places, "place")] {
        match array.kind() {
            Kind::Array(ty) => assert_eq!(ty.name(), element),
            kind => panic!("not an array: {kind:?}"),
        }
    }
    let columns = [&Type::INT4, &moods, &moods, &places, &nicks, &ids];

    let bags = [
        Bag {
            moods: vec![Mood::Happy, Mood::VerySad, Mood::Happy],
            maybe: vec![None, Some(Mood::VerySad), None],
            places: vec![
                Some(Place {
                    mood: Mood::Happy,
                    nick: Some(nick("ann")),
                    n: 1,
                }),
                None,
                Some(Place {
                    mood: Mood::VerySad,
                    nick: None,
                    n: -2,
                }),
            ],
            nicks: vec![nick("ann"), nick("b, \"c\"")],
            ids: vec![UserId(7), UserId(-1)],
        },
        Bag {
            moods: vec![],
            maybe: vec![None],
            places: vec![None],
            nicks: vec![],
            ids: vec![],
        },
        Bag {
            moods: vec![Mood::VerySad],
            maybe: vec![],
            places: vec![],
            nicks: vec![nick("z")],
            ids: vec![UserId(0)],
        },
    ];

    let sent = server.copy_out(
        "SELECT n, moods, maybe, places, nicks, ids FROM bags ORDER BY n",
        &columns,
        |row| {
            let bag = Bag {
                moods: row.get(1).unwrap_or_else(fail),
                maybe: row.get(2).unwrap_or_else(fail),
                places: row.get(3).unwrap_or_else(fail),
                nicks: row.get(4).unwrap_or_else(fail),
                ids: row.get(5).unwrap_or_else(fail),
            };
            let raw: Vec<Option<Vec<u8>>> = (1..row.len())
                .map(|i| row.raw(i).unwrap().map(<[u8]>::to_vec))
                .collect();
            (bag, raw)
        },
    );
    assert_eq!(sent.len(), bags.len());
    for ((read, raw), bag) in sent.iter().zip(&bags) {
        assert_eq!(read, bag);
        let written: Vec<Option<Vec<u8>>> = bag
            .fields()
            .iter()
            .zip(&columns[1..])
            .map(|(value, ty)| server.write(*value, ty))
            .collect();
        assert_eq!(&written, raw, "{bag:?} as the server sends it");
    }

    // Ours, numbered after the server's, land equal to the server's own.
    let numbers = [11, 12, 13];
    let rows: Vec<Vec<&dyn ToSql>> = numbers
        .iter()
        .zip(&bags)
        .map(|(n, bag)| {
            let mut row: Vec<&dyn ToSql> = vec![n];
            row.extend(bag.fields());
            row
        })
        .collect();
    server.copy_in(
        "bags (n, moods, maybe, places, nicks, ids)",
        &columns,
        &rows,
    );
    assert_eq!(
        server.query(
            "SELECT a.n FROM bags a JOIN bags b ON b.n = a.n + 10
             WHERE (a.moods, a.maybe, a.places, a.nicks, a.ids)
                 = (b.moods, b.maybe, b.places, b.nicks, b.ids)
             ORDER BY a.n"
        ),
        [["1"], ["2"], ["3"]].map(|[n]| [Some(n.to_string())])
    );

    // The domain's CHECK holds for each element.
    let bad = vec![nick("fine"), nick("")];
    let err = server
        .try_copy_in("bags (nicks)", &[&nicks], &[vec![&bad]])
        .unwrap_err();
    assert!(
        err.contains(r#"value for domain nickname violates check constraint "nickname_check""#),
        "{err}"
    );
}

#[test]
fn bounds_and_dimensions_are_the_servers() {
    let Some(server) = Server::connect("array_shapes") else {
        return;
    };
    server.exec(
        "CREATE TYPE mood AS ENUM ('happy', 'very_sad');
         CREATE TYPE place AS (mood mood, n int4);
         CREATE TABLE grids (g mood[]);
         CREATE TABLE visits (n int4, p place);
         INSERT INTO visits VALUES (2, '(very_sad,2)'), (1, '(happy,1)');",
    );
    let moods = server.type_("mood[]");
    let places = server.type_("place[]");

    // A lower bound other than 1 reads as the elements in order.
    let read = server.copy_out(
        "SELECT '[0:1]={happy,very_sad}'::mood[]",
        &[&moods],
        |row| row.get::<Vec<Mood>>(0).unwrap_or_else(|e| panic!("{e}")),
    );
    assert_eq!(read, [vec![Mood::Happy, Mood::VerySad]]);

    // Two dimensions read into nested Vecs, and are refused by a flat one.
    let query = "SELECT '{{happy,very_sad},{very_sad,happy}}'::mood[]";
    let read = server.copy_out(query, &[&moods], |row| {
        (
            row.get::<Vec<Vec<Mood>>>(0)
                .unwrap_or_else(|e| panic!("{e}")),
            row.get::<Vec<Mood>>(0).map_err(|e| e.to_string()),
        )
    });
    let (grid, flat) = &read[0];
    assert_eq!(
        grid,
        &[
            vec![Mood::Happy, Mood::VerySad],
            vec![Mood::VerySad, Mood::Happy]
        ]
    );
    let err = flat.as_ref().unwrap_err();
    let _ = writeln!(
        std::io::stderr(),
        "a 2-dimensional array read as a Vec: {err}"
    );
    assert!(
        err.starts_with("binary COPY: row 1, column 1 (_mood): "),
        "{err}"
    );

    let ours = vec![vec![Mood::VerySad], vec![Mood::Happy]];
    server.copy_in("grids (g)", &[&moods], &[vec![&ours]]);
    assert_eq!(
        server.query("SELECT g::text FROM grids"),
        [[Some("{{very_sad},{happy}}".to_string())]]
    );

    // array_agg of a composite.
    #[derive(Debug, PartialEq, ToSql, FromSql)]
    #[tarvel(name = "place")]
    struct Visit {
        mood: Mood,
        n: i32,
    }
    let read = server.copy_out(
        "SELECT array_agg(p ORDER BY n) FROM visits",
        &[&places],
        |row| row.get::<Vec<Visit>>(0).unwrap_or_else(|e| panic!("{e}")),
    );
    assert_eq!(
        read,
        [vec![
            Visit {
                mood: Mood::Happy,
                n: 1
            },
            Visit {
                mood: Mood::VerySad,
                n: 2
            }
        ]]
    );
}

/// A binary COPY stream of one row of one field, `raw`, with the header flags `flags`.
fn stream_of(flags: u32, raw: &[u8]) -> Vec<u8> {
    let mut out = tarvel_types::copy::SIGNATURE.to_vec();
    out.extend_from_slice(&flags.to_be_bytes());
    out.extend_from_slice(&[0, 0, 0, 0, 0, 1]);
    out.extend_from_slice(&(raw.len() as i32).to_be_bytes());
    out.extend_from_slice(raw);
    out.extend_from_slice(&(-1i16).to_be_bytes());
    out
}

/// The bytes of an `int4[]` with the dimensions `(length, lower bound)` and `values`.
fn int4s(dims: &[(i32, i32)], values: &[i32]) -> Vec<u8> {
    let mut out = Vec::new();
    for word in [dims.len() as i32, 0, 23] {
        out.extend_from_slice(&word.to_be_bytes());
    }
    for (len, lower) in dims {
        out.extend_from_slice(&len.to_be_bytes());
        out.extend_from_slice(&lower.to_be_bytes());
    }
    for v in values {
        out.extend_from_slice(&4i32.to_be_bytes());
        out.extend_from_slice(&v.to_be_bytes());
    }
    out
}

#[test]
fn shapes_and_limits_are_the_servers() {
    let Some(server) = Server::connect("array_limits") else {
        return;
    };
    server.exec("CREATE TABLE a (n serial, v int4[]);");
    let int4s_type = [&Type::INT4_ARRAY];

    // An `Array` keeps what a `Vec` drops: the lower bounds, and the dimensions in one list.
    let text = "[0:1][-1:1]={{1,2,3},{4,NULL,6}}";
    let query = format!("SELECT '{text}'::int4[]");
    let read = server.copy_out(&query, &int4s_type, |row| {
        row.get::<Array<Option<i32>>>(0)
            .unwrap_or_else(|e| panic!("{e}"))
    });
    let array = &read[0];
    assert_eq!(
        (array.dims(), array.lower_bounds()),
        (&[2, 3][..], &[0, -1][..])
    );
    assert_eq!(array.get(&[1, 0]), Some(&None));
    assert_eq!(
        server.write(array, &Type::INT4_ARRAY),
        server.copy_out_raw(&query, &int4s_type)[0][0]
    );
    server.copy_in("a (v)", &int4s_type, &[vec![array]]);
    let vec = vec![1i32, 2];
    let shifted = Array::from_parts(vec![1i32, 2], vec![2], vec![-3]).unwrap();
    server.copy_in("a (v)", &int4s_type, &[vec![&vec], vec![&shifted]]);
    assert_eq!(
        server.query("SELECT v::text FROM a ORDER BY n"),
        [
            [Some(text.to_string())],
            [Some("{1,2}".to_string())],
            [Some("[-3:-2]={1,2}".to_string())]
        ]
    );

    // What the server refuses, the readers refuse; what it takes as empty, they read as
    // empty.
    server.exec("TRUNCATE a;");
    let cases: [(&str, Vec<u8>, Option<&str>); 5] = [
        ("empty, 2 dimensions", int4s(&[(0, 1), (5, 1)], &[]), None),
        ("top upper bound", int4s(&[(1, i32::MAX - 1)], &[9]), None),
        (
            "bound past the top",
            int4s(&[(2, i32::MAX - 1)], &[1, 2]),
            Some("lower bound"),
        ),
        (
            "too many elements",
            int4s(&[(134_217_728, 1)], &[]),
            Some("array size exceeds"),
        ),
        (
            "product overflowing before a 0",
            int4s(&[(65_536, 1), (65_536, 1), (0, 1)], &[]),
            Some("array size exceeds"),
        ),
    ];
    for (what, raw, refusal) in cases {
        let ours = Vec::<i32>::from_sql(&Type::INT4_ARRAY, &raw);
        let theirs = server.try_copy_in_stream("a (v)", &stream_of(0, &raw));
        match refusal {
            None => {
                theirs.unwrap_or_else(|e| panic!("{what}: {e}"));
                ours.unwrap_or_else(|e| panic!("{what}: {e}"));
            }
            Some(message) => {
                let err = theirs.unwrap_err();
                assert!(err.contains(message), "{what}: {err}");
                assert!(ours.is_err(), "{what}: read as {ours:?}");
                assert!(
                    Array::<i32>::from_sql(&Type::INT4_ARRAY, &raw).is_err(),
                    "{what}"
                );
            }
        }
    }
    assert_eq!(
        server.query("SELECT v::text FROM a ORDER BY n"),
        [
            [Some("{}".to_string())],
            [Some("[2147483646:2147483646]={9}".to_string())]
        ]
    );
}
