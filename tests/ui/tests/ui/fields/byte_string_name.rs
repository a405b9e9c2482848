use tarvel_types::ToSql;

#[derive(ToSql)]
struct Row {
    #[tarvel(name = b"id")]
    id: i32,
}

fn main() {}
