use tarvel_types::FromSql;

#[derive(FromSql)]
#[tarvel(rename_all = "snake-case")]
#[tarvel(rename_all = "snake_case")]
struct Row {
    user_id: i32,
}

fn main() {}
