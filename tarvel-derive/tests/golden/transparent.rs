// A transparent wrapper: the field's conversions, under the field's acceptance.
#[tarvel(transparent)]
pub struct Meters(pub f64);
