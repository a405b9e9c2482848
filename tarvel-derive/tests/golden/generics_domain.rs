// A generic domain and a const-generic one-field tuple struct (a domain too).
struct Wrapper<T: Iterator<Item = u8>>(Option<T>);
