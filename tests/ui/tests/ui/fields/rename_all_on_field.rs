use tarvel_types::ToSql;

#[derive(ToSql)]
struct Row {
    #[tarvel(rename_all = "snake_case")]
    user_id: i32,
}

fn main() {}
