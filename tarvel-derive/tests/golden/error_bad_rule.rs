// An unknown rename rule: the message lists the rules.
#[tarvel(rename_all = "snake-case")]
enum Mood {
    Happy,
}
