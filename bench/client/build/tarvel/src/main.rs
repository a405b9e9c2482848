//! Connects, runs one query with a parameter, prints the value.

fn main() -> Result<(), Box<dyn std::error::Error>> {
    let url = std::env::args().nth(1).unwrap_or_default();
    let mut client = tarvel::Client::connect(&url)?;
    let row = client.query_one("SELECT $1::int4 + 1", &[&41i32])?;
    let v: i32 = row.get(0)?;
    println!("{v}");
    Ok(())
}
