
struct Zoo { a: <T as Iterator>::Item, b: Box<dyn Fn(&str) -> bool + Send>, c: unsafe extern "C" fn(*const u8, ...) -> !, d: impl Copy, e: m!(x), f: X<{ 1 + 2 }, -1, Item = u8> }
