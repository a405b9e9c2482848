//! Many rows both ways, streamed through psql's pipes a row at a time: the writer's rows land as
//! the server counts them, and the reader reads every row the server sends back.

use tarvel_server_tests::Server;
use tarvel_types::copy::{CopyError, CopyReader};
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

#[test]
fn header_flags_are_judged_as_the_server_judges_them() {
    let Some(server) = Server::connect("stream_flags") else {
        return;
    };
    server.exec("CREATE TABLE t (v int4);");
    // Bits 0-15 may be ignored; bits 16-31 are critical, bit 16 being rows with oids.
    for (flags, refusal) in [
        (0x0000_0001u32, None),
        (0x0000_8000, None),
        (0x0000_ffff, None),
        (0x0001_0000, Some("WITH OIDS")),
        (0x0002_0000, Some("unrecognized critical flags")),
        (0x8000_0000, Some("unrecognized critical flags")),
    ] {
        let mut stream = tarvel_types::copy::SIGNATURE.to_vec();
        stream.extend_from_slice(&flags.to_be_bytes());
        stream.extend_from_slice(&[0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 5, 0xff, 0xff]);
        let theirs = server.try_copy_in_stream("t (v)", &stream);
        let ours = (|| {
            let mut reader = CopyReader::new(&stream[..], vec![Type::INT4])?;
            let row = reader.next_row()?.expect("one row");
            row.get::<i32>(0)
        })();
        match refusal {
            None => {
                theirs.unwrap_or_else(|e| panic!("{flags:#x}: {e}"));
                assert_eq!(ours.unwrap(), 5, "{flags:#x}");
            }
            Some(message) => {
                let err = theirs.unwrap_err();
                assert!(err.contains(message), "{flags:#x}: {err}");
                let err = ours.unwrap_err();
                assert!(matches!(err, CopyError::Flags(f) if f == flags), "{err}");
            }
        }
    }
    assert_eq!(
        server.query("SELECT count(*) FROM t"),
        [[Some("3".to_string())]]
    );
}
