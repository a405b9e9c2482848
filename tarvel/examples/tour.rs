//! A tour of the client against a throwaway server:
//!
//! ```sh
//! bash scripts/pg.sh run cargo run -p tarvel --features derive --example tour
//! ```
//!
//! Connects (from the `PG*` variables), creates the types, and shows a query with a derived
//! parameter and a derived composite result, an array of a derived enum, a transaction, COPY
//! in and out, and a refusal after a schema drift.

use tarvel::{Client, FromSql, ToSql};

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Happy,
    VerySad,
}

#[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
#[tarvel(name = "person")]
struct Person {
    name: String,
    mood: Mood,
    friends: Vec<String>,
}

fn main() -> Result<(), tarvel::Error> {
    let mut client = Client::connect("application_name=tarvel_tour")?;
    println!(
        "connected to PostgreSQL {}",
        client.parameter("server_version").unwrap_or("?")
    );
    client.batch_execute(
        "DROP SCHEMA IF EXISTS tour CASCADE; CREATE SCHEMA tour; SET search_path TO tour;
         CREATE TYPE mood AS ENUM ('happy', 'very_sad');
         CREATE TYPE person AS (name text, mood mood, friends text[]);
         CREATE TABLE people (id int4 PRIMARY KEY, who person, moods mood[]);",
    )?;

    // A derived parameter, a derived composite result: the types are described on the way.
    let ann = Person {
        name: "Ann".into(),
        mood: Mood::Happy,
        friends: vec!["Bo".into()],
    };
    client.execute(
        "INSERT INTO people VALUES ($1, $2, $3)",
        &[&1i32, &ann, &vec![Mood::Happy, Mood::VerySad]],
    )?;
    let row = client.query_one(
        "SELECT who, moods FROM people WHERE (who).mood = $1",
        &[&Mood::Happy],
    )?;
    let who: Person = row.get("who")?;
    let moods: Vec<Mood> = row.get("moods")?;
    println!("{who:?} felt {moods:?}");

    // A transaction: rolled back when dropped, committed here.
    let mut tx = client.transaction()?;
    tx.execute(
        "UPDATE people SET moods = array_append(moods, $1) WHERE id = 1",
        &[&Mood::VerySad],
    )?;
    tx.commit()?;

    // COPY in and out, the column types taken from the server.
    let mut copy = client.copy_in("people", &["id", "who"])?;
    for id in 2..1002i32 {
        let p = Person {
            name: format!("person {id}"),
            mood: if id % 2 == 0 {
                Mood::Happy
            } else {
                Mood::VerySad
            },
            friends: Vec::new(),
        };
        copy.write_row(&[&id, &p])?;
    }
    println!("copied in {} rows", copy.finish()?);
    let mut out = client.copy_out("SELECT id, who FROM people WHERE id <= 3 ORDER BY id")?;
    while let Some(row) = out.next_row()? {
        let (id, who): (i32, Person) = (row.get(0)?, row.get(1)?);
        println!("copied out {id}: {}", who.name);
    }
    drop(out);

    // The schema drifts: a label the Rust enum does not know. The refusal shows the
    // database's side.
    client.batch_execute("ALTER TYPE mood ADD VALUE 'angry'")?;
    client.clear_type_cache();
    let err = client
        .query_one("SELECT $1::mood", &[&Mood::Happy])
        .unwrap_err();
    println!("refused: {err}");
    Ok(())
}
