use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(transparent)]
struct Id {
    id: i32,
}

fn main() {}
