// FromSql's temporaries are named after the fields; those the naming lint would flag are declared
// under an allow, since the lint would blame the user's field through the temporary's span.
#[allow(non_snake_case)]
struct Odd {
    userID: i32,
    ok_1: i32,
    a__b: i32,
    _x_: i32,
}
