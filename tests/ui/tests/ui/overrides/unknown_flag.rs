use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(name = "mood", foo)]
enum Mood {
    Happy,
}

fn main() {}
