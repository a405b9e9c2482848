use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(transparent, allow_mismatch)]
struct Id(i32);

fn main() {}
