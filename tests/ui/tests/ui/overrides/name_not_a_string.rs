use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(name = 5)]
enum Mood {
    Happy,
}

fn main() {}
