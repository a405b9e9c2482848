use tarvel_types::ToSql;

#[derive(ToSql)]
#[tarvel(foo, x = "a" {1})]
enum Mood {
    Happy,
}

fn main() {}
