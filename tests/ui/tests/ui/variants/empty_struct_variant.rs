use tarvel_types::FromSql;

#[derive(FromSql)]
enum Mood {
    Sad {},
}

fn main() {}
