use tarvel_types::FromSql;

#[derive(FromSql)]
struct Row {
    id: i32,
    #[tarvel]
    name: String,
}

fn main() {}
