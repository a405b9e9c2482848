use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(rename_all = "Snake_Case")]
enum Mood {
    VeryHappy,
}

fn main() {}
