use tarvel_types::ToSql;

#[derive(ToSql)]
enum Mood {
    Happy,
    Sad(i32),
}

fn main() {}
