// A blamed range that starts inside a line and ends on another.
enum E { A, B(
    i32) }
