// The first variant with fields, blamed whole from its documentation to its fields.
enum Mood {
    Happy,
    /// The data makes this variant unfit, before its attribute is read.
    #[tarvel(foo)]
    Sad(u8, u8),
    Angry {},
}
