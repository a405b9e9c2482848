//! A batch of rows in one binary COPY is all or nothing: one bad row (a label the server's enum
//! lacks, sent through an enum that allows a mismatch, or a value that breaks a domain's CHECK)
//! makes the server refuse the whole batch, and none of its rows lands.

use std::io::Write;

use tarvel_server_tests::Server;
use tarvel_types::{FromSql, ToSql, Type};

/// Accepts the server's `weather` whatever its labels, so `Hail` is written though the server
/// lacks it.
#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "weather", rename_all = "lowercase", allow_mismatch)]
enum Weather {
    Sunny,
    Rainy,
    Hail,
}

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "score")]
struct Score(i32);

type Reading = (i32, Weather, Score);

fn row((n, w, s): &Reading) -> Vec<&dyn ToSql> {
    vec![n, w, s]
}

#[test]
fn a_batch_with_one_bad_row_is_refused_whole() {
    let Some(server) = Server::connect("batches") else {
        return;
    };
    server.exec(
        "CREATE TYPE weather AS ENUM ('sunny', 'rainy');
         CREATE DOMAIN score AS int4 CHECK (VALUE >= 0);
         CREATE TABLE readings (n int4, w weather, s score);",
    );
    let catalog = server.describe(&["weather", "score"]);
    let columns = [
        &Type::INT4,
        catalog.get("weather").unwrap(),
        catalog.get("score").unwrap(),
    ];
    let target = "readings (n, w, s)";
    let contents = || server.query("SELECT n, w::text, s FROM readings ORDER BY n");
    let s = |text: &str| Some(text.to_string());

    let good: [Reading; 2] = [
        (1, Weather::Sunny, Score(10)),
        (2, Weather::Rainy, Score(0)),
    ];
    server.copy_in(target, &columns, &good.iter().map(row).collect::<Vec<_>>());
    let landed = vec![
        vec![s("1"), s("sunny"), s("10")],
        vec![s("2"), s("rainy"), s("0")],
    ];
    assert_eq!(contents(), landed);

    // Each batch has good rows before and after its bad one (the fourth); the server names the
    // bad row's line and column.
    let batches: [([Reading; 5], &[&str]); 2] = [
        (
            [
                (3, Weather::Sunny, Score(1)),
                (4, Weather::Rainy, Score(2)),
                (5, Weather::Sunny, Score(3)),
                (6, Weather::Hail, Score(4)),
                (7, Weather::Rainy, Score(5)),
            ],
            &[
                r#"invalid input value for enum weather: "hail""#,
                "COPY readings, line 4, column w",
            ],
        ),
        (
            [
                (3, Weather::Sunny, Score(1)),
                (4, Weather::Rainy, Score(2)),
                (5, Weather::Sunny, Score(3)),
                (6, Weather::Rainy, Score(-1)),
                (7, Weather::Rainy, Score(5)),
            ],
            &[
                r#"value for domain score violates check constraint "score_check""#,
                "COPY readings, line 4, column s",
            ],
        ),
    ];
    for (batch, said) in batches {
        let err = server
            .try_copy_in(target, &columns, &batch.iter().map(row).collect::<Vec<_>>())
            .unwrap_err();
        // Past the harness's capture: what the server said is part of the run's record.
        let _ = writeln!(std::io::stderr(), "the server refused a batch: {err}");
        for words in said {
            assert!(err.contains(words), "{words}\nnot in:\n{err}");
        }
        assert_eq!(contents(), landed, "nothing of the refused batch landed");

        // Without its bad row the batch lands: the refusal was that row's.
        let rest: Vec<Vec<&dyn ToSql>> = batch.iter().filter(|r| r.0 != 6).map(row).collect();
        server.copy_in(target, &columns, &rest);
        assert_eq!(contents().len(), landed.len() + 4);
        server.exec("DELETE FROM readings WHERE n > 2");
    }
}
