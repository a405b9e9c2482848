//! The query tour on the async client, against a throwaway server:
//!
//! ```sh
//! bash scripts/pg.sh run cargo run -p tarvel --features tokio,derive --example tour_async
//! ```
//!
//! The same steps as the blocking tour (`--example tour`): connect, create the types, a
//! query with a derived parameter and a derived composite result, an array of a derived
//! enum, a transaction, COPY in and out, a refusal after a schema drift; then 16 tasks
//! sharing the one connection, their statements pipelined, one of them failing alone.

use std::sync::Arc;

use tarvel::tokio::Client;
use tarvel::{FromSql, ToSql};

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

async fn tour() -> Result<(), tarvel::Error> {
    let mut client = Client::connect("application_name=tarvel_tour_async").await?;
    println!(
        "connected to PostgreSQL {}",
        client.parameter("server_version").unwrap_or_default()
    );
    client
        .batch_execute(
            "DROP SCHEMA IF EXISTS tour_async CASCADE; CREATE SCHEMA tour_async;
             SET search_path TO tour_async;
             CREATE TYPE mood AS ENUM ('happy', 'very_sad');
             CREATE TYPE person AS (name text, mood mood, friends text[]);
             CREATE TABLE people (id int4 PRIMARY KEY, who person, moods mood[]);",
        )
        .await?;

    // A derived parameter, a derived composite result: the types are described on the way.
    let ann = Person {
        name: "Ann".into(),
        mood: Mood::Happy,
        friends: vec!["Bo".into()],
    };
    client
        .execute(
            "INSERT INTO people VALUES ($1, $2, $3)",
            &[&1i32, &ann, &vec![Mood::Happy, Mood::VerySad]],
        )
        .await?;
    let row = client
        .query_one(
            "SELECT who, moods FROM people WHERE (who).mood = $1",
            &[&Mood::Happy],
        )
        .await?;
    let who: Person = row.get("who")?;
    let moods: Vec<Mood> = row.get("moods")?;
    println!("{who:?} felt {moods:?}");

    // A transaction: rolled back when dropped (even by a future dropped midway), committed
    // here.
    let tx = client.transaction().await?;
    tx.execute(
        "UPDATE people SET moods = array_append(moods, $1) WHERE id = 1",
        &[&Mood::VerySad],
    )
    .await?;
    tx.commit().await?;

    // COPY in and out, the column types taken from the server.
    let mut copy = client.copy_in("people", &["id", "who"]).await?;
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
        copy.write_row(&[&id, &p]).await?;
    }
    println!("copied in {} rows", copy.finish().await?);
    let mut out = client
        .copy_out("SELECT id, who FROM people WHERE id <= 3 ORDER BY id")
        .await?;
    while let Some(row) = out.next_row().await? {
        let (id, who): (i32, Person) = (row.get(0)?, row.get(1)?);
        println!("copied out {id}: {}", who.name);
    }
    drop(out);

    // The schema drifts: a label the Rust enum does not know. The refusal shows the
    // database's side.
    client
        .batch_execute("ALTER TYPE mood ADD VALUE 'angry'")
        .await?;
    client.clear_type_cache();
    let err = client
        .query_one("SELECT $1::mood", &[&Mood::Happy])
        .await
        .unwrap_err();
    println!("refused: {err}");

    // 16 tasks share the connection: their statements are pipelined, each answer goes to
    // its own task, and task 7's error is its own.
    let client = Arc::new(client);
    let mut tasks = Vec::new();
    for task in 0..16i32 {
        let client = client.clone();
        tasks.push(tokio::spawn(async move {
            let sql = if task == 7 {
                "SELECT count(*)::int4 / 0 FROM people WHERE id % 16 = $1"
            } else {
                "SELECT count(*)::int4 FROM people WHERE id % 16 = $1"
            };
            let row = client.query_one(sql, &[&task]).await?;
            row.get::<_, i32>(0)
        }));
    }
    for (task, handle) in tasks.into_iter().enumerate() {
        match handle.await.expect("the task ran") {
            Ok(n) => println!("task {task}: {n} people"),
            Err(e) => println!(
                "task {task} failed alone: {}",
                e.as_db().map_or("?", |d| d.message())
            ),
        }
    }
    Ok(())
}

fn main() -> Result<(), tarvel::Error> {
    tokio::runtime::Builder::new_multi_thread()
        .enable_all()
        .build()
        .expect("a tokio runtime")
        .block_on(tour())
}
