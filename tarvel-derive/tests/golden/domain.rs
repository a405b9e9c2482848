// A domain: the name override names it; rename_all has nothing to rename.
#[tarvel(name = "temp", rename_all = "UPPERCASE")]
pub struct Celsius(pub f64);
