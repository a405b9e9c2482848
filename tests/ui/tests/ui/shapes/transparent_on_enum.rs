use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(transparent)]
enum Mood {
    Happy,
}

fn main() {}
