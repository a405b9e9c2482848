use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(allow_mismatch)]
struct Row {
    id: i32,
}

fn main() {}
