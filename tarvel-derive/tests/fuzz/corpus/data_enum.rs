
enum Shape { Circle(f64), Rect { w: u32, h: u32 }, Empty {}, None() }
