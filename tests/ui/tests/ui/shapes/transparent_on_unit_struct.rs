use tarvel_types::FromSql;

#[derive(FromSql)]
#[tarvel(transparent)]
struct Unit;

fn main() {}
