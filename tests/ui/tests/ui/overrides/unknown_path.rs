use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(x::transparent)]
struct Id(i32);

fn main() {}
