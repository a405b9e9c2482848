use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(nam = 5)]
enum Mood {
    Happy,
}

fn main() {}
