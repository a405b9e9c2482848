use tarvel_types::FromSql;

#[derive(FromSql)]
#[tarvel(transparent)]
struct UserId(#[tarvel(rename_all = "snake_case")] i32);

fn main() {}
