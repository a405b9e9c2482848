use tarvel_types::FromSql;

#[derive(FromSql)]
#[tarvel(rename_all = "snake_case")]
enum Mood {
    Happy,
    #[tarvel(label = "sad")]
    Sad,
}

fn main() {}
