
#[tarvel(transparent)]
struct Meters(pub f64);
