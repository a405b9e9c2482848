// The field type as a macro_rules! pattern pastes it (`$ty:ty`): one invisible group, copied
// whole into the acceptance and read bodies.
#[tarvel(transparent)]
struct Bytes(«Vec<u8>»);
