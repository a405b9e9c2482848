//! Derived enums against a real server: the labels the server sends decode to the variants their
//! rename rules give, the variants encode to the very bytes the server sends, and the server reads
//! what they encode as its own labels. A label the Rust enum lacks is an error on either side.

use std::fmt::Debug;

use tarvel_server_tests::Server;
use tarvel_types::{FromSql, FromSqlOwned, Kind, ToSql, Type};

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Happy,
    VerySad,
}

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "alert_level", rename_all = "SCREAMING-KEBAB-CASE")]
enum AlertLevel {
    Low,
    VeryHigh,
    #[tarvel(name = "über")]
    Extreme,
}

/// No `name`: the database type is named as the Rust enum, capital letter included.
#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(rename_all = "camelCase")]
enum Direction {
    NorthEast,
    South,
}

/// Checks one enum type of the server against `cases`, the variants with their labels in the
/// server's order: its catalog entry, the bytes both ways, and what the server makes of ours.
#[track_caller]
fn check_enum<T>(server: &Server, sql_type: &str, table: &str, cases: &[(T, &str)])
where
    T: ToSql + FromSqlOwned + PartialEq + Debug + Copy,
{
    let ty = server.type_(sql_type);
    let labels: Vec<String> = cases.iter().map(|(_, label)| label.to_string()).collect();
    assert_eq!(ty.kind(), &Kind::Enum(labels), "{sql_type}");
    assert!(<T as ToSql>::accepts(&ty), "{sql_type}");

    let sent = server.copy_out(
        &format!(
            "SELECT v, v::text FROM unnest(enum_range(NULL::{sql_type})) WITH ORDINALITY AS u(v, i)
             ORDER BY i"
        ),
        &[&ty, &Type::TEXT],
        |row| {
            let value: T = row.get(0).unwrap_or_else(|e| panic!("{e}"));
            let text: String = row.get(1).unwrap_or_else(|e| panic!("{e}"));
            (value, text, row.raw(0).unwrap().map(<[u8]>::to_vec))
        },
    );
    assert_eq!(sent.len(), cases.len(), "{sql_type}");
    for ((read, text, raw), (value, label)) in sent.iter().zip(cases) {
        assert_eq!(text, label, "the server's text");
        assert_eq!(read, value);
        assert_eq!(
            &server.write(value, &ty),
            raw,
            "{value:?} as the server sends it"
        );
    }

    // Back to the server, with a NULL, numbered so that reading them in order reverses them.
    server.exec(&format!("CREATE TABLE {table} (n int4, v {sql_type})"));
    let values: Vec<Option<T>> = cases
        .iter()
        .map(|(value, _)| Some(*value))
        .chain([None])
        .collect();
    let numbers: Vec<i32> = (0..values.len() as i32).map(|i| -i).collect();
    let rows: Vec<Vec<&dyn ToSql>> = numbers
        .iter()
        .zip(&values)
        .map(|(n, value)| vec![n as &dyn ToSql, value])
        .collect();
    server.copy_in(&format!("{table} (n, v)"), &[&Type::INT4, &ty], &rows);
    let mut expected: Vec<Vec<Option<String>>> = cases
        .iter()
        .map(|(_, label)| vec![Some(label.to_string())])
        .chain([vec![None]])
        .collect();
    expected.reverse();
    assert_eq!(
        server.query(&format!("SELECT v::text FROM {table} ORDER BY n")),
        expected,
        "{sql_type}"
    );
}

#[test]
fn enum_labels_travel_both_ways_under_their_rename_rules() {
    let Some(server) = Server::connect("enums") else {
        return;
    };
    server.exec(
        r#"
        CREATE TYPE mood AS ENUM ('happy', 'very_sad');
        CREATE TYPE alert_level AS ENUM ('über', 'VERY-HIGH', 'LOW');
        CREATE TYPE "Direction" AS ENUM ('northEast', 'south');
        "#,
    );
    check_enum(
        &server,
        "mood",
        "moods",
        &[(Mood::Happy, "happy"), (Mood::VerySad, "very_sad")],
    );
    check_enum(
        &server,
        "alert_level",
        "alerts",
        &[
            (AlertLevel::Extreme, "über"),
            (AlertLevel::VeryHigh, "VERY-HIGH"),
            (AlertLevel::Low, "LOW"),
        ],
    );
    check_enum(
        &server,
        r#""Direction""#,
        "directions",
        &[
            (Direction::NorthEast, "northEast"),
            (Direction::South, "south"),
        ],
    );

    // Each enum refuses the others' types, and text.
    let mood = server.type_("mood");
    let alert_level = server.type_("alert_level");
    let direction = server.type_(r#""Direction""#);
    let text = server.type_("text");
    for ty in [&alert_level, &direction, &text] {
        assert!(!<Mood as FromSql>::accepts(ty), "{ty:?}");
    }
    for ty in [&mood, &direction] {
        assert!(!<AlertLevel as ToSql>::accepts(ty), "{ty:?}");
    }
}

/// Accepts any type named `weather`, whatever its labels.
#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "weather", rename_all = "lowercase", allow_mismatch)]
enum Weather {
    Sunny,
    Rainy,
    Hail,
}

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "weather", rename_all = "lowercase")]
enum StrictWeather {
    Sunny,
    Rainy,
}

#[test]
fn labels_one_side_lacks_are_refused_by_the_other() {
    let Some(server) = Server::connect("enum_mismatch") else {
        return;
    };
    server.exec(
        "CREATE TYPE weather AS ENUM ('sunny', 'foggy', 'rainy');
         CREATE TABLE forecast (n int4, w weather);",
    );
    let ty = server.type_("weather");
    assert!(!<StrictWeather as FromSql>::accepts(&ty));
    assert!(!<StrictWeather as ToSql>::accepts(&ty));
    assert!(<Weather as FromSql>::accepts(&ty));
    assert!(<Weather as ToSql>::accepts(&ty));

    let read: Vec<Result<Weather, String>> = server.copy_out(
        "SELECT v FROM unnest(enum_range(NULL::weather)) WITH ORDINALITY AS u(v, i) ORDER BY i",
        &[&ty],
        |row| row.get(0).map_err(|e| e.to_string()),
    );
    assert_eq!(
        read,
        [
            Ok(Weather::Sunny),
            Err("binary COPY: row 2, column 1 (weather): invalid variant `foggy`".to_string()),
            Ok(Weather::Rainy),
        ]
    );

    // The server reads the labels it has, and refuses the one it lacks.
    let columns = [&Type::INT4, &ty];
    server.copy_in(
        "forecast (n, w)",
        &columns,
        &[vec![&1, &Weather::Rainy], vec![&2, &Weather::Sunny]],
    );
    assert_eq!(
        server.query("SELECT w::text FROM forecast ORDER BY n"),
        [[Some("rainy".to_string())], [Some("sunny".to_string())]]
    );
    let err = server
        .try_copy_in("forecast (n, w)", &columns, &[vec![&3, &Weather::Hail]])
        .unwrap_err();
    assert!(
        err.contains(r#"invalid input value for enum weather: "hail""#),
        "{err}"
    );
}
