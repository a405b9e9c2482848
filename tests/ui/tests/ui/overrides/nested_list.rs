use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(name("mood"))]
enum Mood {
    Happy,
}

fn main() {}
