use tarvel_types::ToSql;

#[derive(ToSql)]
#[repr(C)]
union Bits {
    signed: i32,
    unsigned: u32,
}

fn main() {}
