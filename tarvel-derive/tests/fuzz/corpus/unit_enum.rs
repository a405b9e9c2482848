
#[tarvel(rename_all = "kebab-case", allow_mismatch)]
enum Mood { Sad, #[tarvel(name = "ok")] Okay, VeryHappy = 3 }
