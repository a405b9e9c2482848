// The only field of a domain has its settings checked, after the item's own.
struct PosInt(#[tarvel(rename_all = "snake_case")] i32);
