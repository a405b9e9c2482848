// No fields: ToSql writes only the count, FromSql reads only the count.
struct Empty {}
