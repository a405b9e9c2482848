use tarvel_types::FromSql;

#[derive(FromSql)]
#[tarvel(Transparent)]
struct Id(i32);

fn main() {}
