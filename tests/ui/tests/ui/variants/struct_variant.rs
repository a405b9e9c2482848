use tarvel_types::FromSql;

#[derive(FromSql)]
enum Mood {
    Happy,
    Sad { level: u8 },
}

fn main() {}
