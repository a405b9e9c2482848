mod common;

#[test]
fn smoke() {
    let Some(mut c) = common::client("smoke") else { return };
    let row = c.query_one("SELECT $1::int4 + 1 AS n, 'x'::text AS t", &[&41i32]).unwrap();
    assert_eq!(row.get::<_, i32>("n").unwrap(), 42);
    assert_eq!(row.get::<_, String>(1).unwrap(), "x");
    c.batch_execute("CREATE TYPE mood AS ENUM ('happy', 'sad')").unwrap();
    let row = c.query_one("SELECT 'happy'::mood AS m, ARRAY['sad'::mood] AS ms", &[]).unwrap();
    println!("{:?}", row.columns());
}
