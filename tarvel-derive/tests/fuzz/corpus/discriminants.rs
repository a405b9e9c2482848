
#[repr(u8)]
enum Code { A = 1 << 2, B = foo::<u8, u16>(), C = (1, 2).0, D = |a, b| a, E = <X<A, B>>::C, F = b'x' as u8, G = 0x_ff_u8 }
