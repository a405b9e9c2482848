use tarvel_types::FromSql;

#[derive(FromSql)]
#[repr(C)]
union Bits {
    signed: i32,
    unsigned: u32,
}

fn main() {}
