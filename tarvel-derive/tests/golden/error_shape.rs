// A union is no shape either derive takes: the whole item is blamed.
#[repr(C)]
union Bits {
    signed: i32,
    unsigned: u32,
}
