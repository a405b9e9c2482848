use tarvel_types::FromSql;

#[derive(FromSql)]
#[tarvel(transparent)]
#[tarvel(rename_all = "snake_case")]
enum Mood {
    Happy,
}

fn main() {}
