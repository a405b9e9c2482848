// Labels by the rename rule; the enum's database name by override.
#[tarvel(name = "mood", rename_all = "snake_case")]
pub enum Mood {
    Happy,
    VerySad,
}
