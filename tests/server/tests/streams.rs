//! Many rows both ways, streamed through psql's pipes a row at a time: the writer's rows land as
//! the server counts them, and the reader reads every row the server sends back.

use tarvel_server_tests::Server;
use tarvel_types::{FromSql, ToSql, Type};

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Happy,
    VerySad,
}

const ROWS: i32 = 200_000;

fn text(n: i32) -> Option<String> {
    (n % 10 != 0).then(|| format!("row {n}"))
}

fn mood(n: i32) -> Mood {
    if n % 3 == 0 {
        Mood::VerySad
    } else {
        Mood::Happy
    }
}

#[test]
fn many_rows_stream_both_ways() {
    let Some(server) = Server::connect("streams") else {
        return;
    };
    server.exec(
        "CREATE TYPE mood AS ENUM ('happy', 'very_sad');
         CREATE TABLE many (n int4, t text, m mood);",
    );
    let ty = server.type_("mood");
    let columns = [&Type::INT4, &Type::TEXT, &ty];

    let numbers: Vec<i32> = (0..ROWS).collect();
    let texts: Vec<Option<String>> = numbers.iter().copied().map(text).collect();
    let moods: Vec<Mood> = numbers.iter().copied().map(mood).collect();
    let rows: Vec<Vec<&dyn ToSql>> = (0..ROWS as usize)
        .map(|i| vec![&numbers[i] as &dyn ToSql, &texts[i], &moods[i]])
        .collect();
    server.copy_in("many (n, t, m)", &columns, &rows);
    let s = |n: i32| Some(n.to_string());
    assert_eq!(
        server.query(
            "SELECT count(*), count(t), count(*) FILTER (WHERE m = 'very_sad'), max(n) FROM many"
        ),
        [[s(ROWS), s(ROWS - ROWS / 10), s((ROWS + 2) / 3), s(ROWS - 1)]]
    );

    let mut expected = 0;
    let read = server.copy_out("SELECT n, t, m FROM many ORDER BY n", &columns, |row| {
        let n: i32 = row.get(0).unwrap();
        assert_eq!(n, expected);
        assert_eq!(row.get::<Option<String>>(1).unwrap(), text(n));
        assert_eq!(row.get::<Mood>(2).unwrap(), mood(n));
        expected += 1;
    });
    assert_eq!(read.len(), ROWS as usize);
}
