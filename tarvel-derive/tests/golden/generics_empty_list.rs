// An empty parameter list prints as none at all.
struct S<>(i32);
