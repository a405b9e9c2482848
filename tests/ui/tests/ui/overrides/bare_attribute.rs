use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel]
enum Mood {
    Happy,
}

fn main() {}
