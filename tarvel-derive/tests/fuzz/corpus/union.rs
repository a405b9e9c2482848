
#[repr(C)]
union Bits { i: u32, f: f32 }
