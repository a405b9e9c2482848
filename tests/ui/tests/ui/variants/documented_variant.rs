use tarvel_types::ToSql;

#[derive(ToSql)]
enum Mood {
    Happy,
    /// The data makes this variant unfit, before its attribute is read.
    #[tarvel(foo)]
    Sad(u8, u8),
}

fn main() {}
