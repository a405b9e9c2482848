
#[tarvel(name = "posint")]
struct PosInt(i32);
