//! `bit` and `varbit` against a real server, value by value: bit strings of odd lengths,
//! empty, across byte boundaries, and the server's refusal of a `bit(n)` of another length.

mod checks;

use checks::{case, check, check_refused};
use tarvel_server_tests::Server;
use tarvel_types::{BitString, Type};

fn bits(text: &str) -> BitString {
    text.parse().unwrap()
}

#[test]
fn bit_strings_match_the_server_value_by_value() {
    let Some(server) = Server::connect("bits") else {
        return;
    };
    let texts = [
        "",
        "0",
        "1",
        "101",
        "10110",
        "0000000",
        "11111111",
        "101010101",
        "1000000000000001",
        "10000000000000000000000000000000000000000000000000000000000000000000000000000000001",
    ];
    let cases: Vec<_> = texts
        .iter()
        .map(|&t| case(Box::leak(format!("B'{t}'").into_boxed_str()), bits(t), t))
        .collect();
    check(&server, "varbits", "varbit", &Type::VARBIT, &cases, true);
    check(
        &server,
        "bit5s",
        "bit(5)",
        &Type::BIT,
        &[
            case("B'10110'", bits("10110"), "10110"),
            case("B'00001'", bits("00001"), "00001"),
            // Padded on the right, as the documentation describes for a cast to bit(n).
            case("B'101'::bit(5)", bits("10100"), "10100"),
        ],
        true,
    );
    check_refused(
        &server,
        "bit5s",
        &Type::BIT,
        &bits("1011"),
        "bit string length 4 does not match type bit(5)",
    );
}

#[test]
fn bit_vec_matches_the_server() {
    use bit_vec::BitVec;
    let Some(server) = Server::connect("bits_bitvec") else {
        return;
    };
    let bv = |t: &str| t.chars().map(|c| c == '1').collect::<BitVec>();
    check(
        &server,
        "varbits",
        "varbit",
        &Type::VARBIT,
        &[
            case("B''", bv(""), ""),
            case("B'101'", bv("101"), "101"),
            case(
                "B'1111111100000001'",
                bv("1111111100000001"),
                "1111111100000001",
            ),
            case(
                "B'1010101010101010101010101010101010101'",
                bv("1010101010101010101010101010101010101"),
                "1010101010101010101010101010101010101",
            ),
        ],
        true,
    );
}
