use tarvel_types::ToSql;

#[derive(ToSql)]
enum Mood {
    Sad(),
}

fn main() {}
