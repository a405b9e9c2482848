
//! inner
/** outer block doc */
struct D {
    /// field doc
    f: u8,
}
