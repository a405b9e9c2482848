use tarvel_types::FromSql;

#[derive(FromSql)]
pub struct Pair(pub i32, i32);

fn main() {}
