// A composite: database names by rule or override, raw identifiers unrawed in names and kept in
// field accesses, visibility ignored.
#[tarvel(rename_all = "camelCase")]
struct r#Row {
    user_id: i32,
    #[tarvel(name = "Z")]
    pub z: Vec<u8>,
    r#type: Option<String>,
}
