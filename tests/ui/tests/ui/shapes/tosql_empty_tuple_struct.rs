use tarvel_types::ToSql;

#[derive(ToSql)]
struct Nothing();

fn main() {}
