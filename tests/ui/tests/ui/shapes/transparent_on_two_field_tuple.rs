use tarvel_types::FromSql;

#[derive(FromSql)]
#[tarvel(transparent)]
struct Pair(i32, i32);

fn main() {}
