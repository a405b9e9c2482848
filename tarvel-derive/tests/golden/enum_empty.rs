// No variants: ToSql's body is the empty match alone, FromSql refuses every label.
enum Never {}
