//! Connects, runs one query with a parameter, prints the value.

use sqlx::{Connection, PgConnection, Row};

#[tokio::main(flavor = "current_thread")]
async fn main() -> Result<(), sqlx::Error> {
    let url = std::env::args().nth(1).unwrap_or_default();
    let mut conn = PgConnection::connect(&url).await?;
    let row = sqlx::query("SELECT $1::int4 + 1")
        .bind(41i32)
        .fetch_one(&mut conn)
        .await?;
    let v: i32 = row.try_get(0)?;
    println!("{v}");
    Ok(())
}
