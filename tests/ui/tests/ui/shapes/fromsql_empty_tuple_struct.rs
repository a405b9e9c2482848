use tarvel_types::FromSql;

#[derive(FromSql)]
struct Nothing();

fn main() {}
