
/// A point.
#[tarvel(name = "point", rename_all = "snake_case")]
pub struct Point {
    /// x
    pub x: i32,
    #[tarvel(name = "why")]
    pub(crate) y: Option<String>,
}
