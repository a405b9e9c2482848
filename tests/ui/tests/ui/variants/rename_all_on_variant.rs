use tarvel_types::ToSql;

#[derive(ToSql)]
enum Mood {
    #[tarvel(rename_all = 5)]
    Happy,
}

fn main() {}
