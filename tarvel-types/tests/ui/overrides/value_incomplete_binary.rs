use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(foo, name = 1 +)]
enum Mood {
    Happy,
}

fn main() {}
