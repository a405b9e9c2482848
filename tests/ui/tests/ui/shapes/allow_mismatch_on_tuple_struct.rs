use tarvel_types::FromSql;

#[derive(FromSql)]
#[tarvel(allow_mismatch)]
struct Id(i32);

fn main() {}
