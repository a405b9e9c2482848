use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(transparent, name = "id")]
struct Id(i32);

fn main() {}
