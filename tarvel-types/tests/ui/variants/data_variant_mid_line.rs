use tarvel_types::ToSql;

// A blamed variant that starts inside a line and ends on the next one.
#[derive(ToSql)]
enum Mood { Happy, Sad(
    u8) }

fn main() {}
