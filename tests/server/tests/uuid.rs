//! `uuid` against a real server: printed in the documented form (lower-case hexadecimal in groups
//! of 8-4-4-4-12), the server's own bytes, read back equal, alone and in an array.

mod values;

use tarvel_server_tests::Server;
use tarvel_types::Type;
use uuid::Uuid;
use values::round_trip;

#[test]
fn uuids_against_the_server() {
    let Some(server) = Server::connect("uuids") else {
        return;
    };
    let ids = [
        ("00000000-0000-0000-0000-000000000000", Uuid::nil()),
        ("ffffffff-ffff-ffff-ffff-ffffffffffff", Uuid::max()),
        (
            "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
            Uuid::from_u128(0xa0ee_bc99_9c0b_4ef8_bb6d_6bb9_bd38_0a11),
        ),
    ];
    round_trip(&server, "ids", "uuid", &Type::UUID, &ids);
    let all: Vec<Uuid> = ids.iter().map(|(_, id)| *id).collect();
    let text = format!("{{{}}}", ids.map(|(t, _)| t).join(","));
    round_trip(
        &server,
        "id_lists",
        "uuid[]",
        &Type::UUID_ARRAY,
        &[(text.as_str(), all)],
    );
}
