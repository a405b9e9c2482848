// A raw identifier keeps its `r#` in the database name of a domain.
struct r#Type(Option<i64>);
