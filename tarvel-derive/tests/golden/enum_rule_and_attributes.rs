// Documentation, other attributes and discriminants change nothing; each rule word boundary is
// the rule's.
#[tarvel(rename_all = "SCREAMING-KEBAB-CASE")]
#[repr(u8)]
enum Level {
    /// The lowest.
    #[allow(dead_code)]
    Low = 1,
    HighValue = 1 << 4,
    HTTPStatus,
}
