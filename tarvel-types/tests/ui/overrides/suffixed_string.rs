use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(name = "mood"bogus)]
enum Mood {
    Happy,
}

fn main() {}
