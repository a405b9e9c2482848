use tarvel_types::ToSql;

#[derive(ToSql)]
pub struct Pair(pub i32, i32);

fn main() {}
