//! A composite of 120 attributes (int4, text and bool in turn, some NULL) against a real server,
//! declared in the reverse of the struct's order with a dropped attribute among them: ours land as
//! the values we meant, attribute by attribute, and the server's come back equal, byte for byte.

use tarvel_server_tests::Server;
use tarvel_types::{FromSql, Kind, ToSql, Type};

/// Declares `Wide`, with the fields `a0: i32, b0: Option<String>, c0: bool, a1: ...`, and what
/// the tests need to know of its fields.
macro_rules! wide {
    ($($a:ident $b:ident $c:ident),* $(,)?) => {
        #[derive(Debug, Clone, PartialEq, ToSql, FromSql)]
        #[tarvel(name = "wide")]
        struct Wide {
            $($a: i32, $b: Option<String>, $c: bool,)*
        }

        /// The fields in the struct's order, with their SQL types.
        const ATTRIBUTES: &[(&str, &str)] = &[
            $((stringify!($a), "int4"), (stringify!($b), "text"), (stringify!($c), "bool"),)*
        ];

        impl Wide {
            /// A value whose every field tells `k` and its place apart; every third text is NULL.
            fn new(k: i32) -> Wide {
                let mut i = 0;
                let mut next = || {
                    i += 1;
                    i
                };
                Wide {
                    $(
                        $a: k * 1000 + next(),
                        $b: Some(next()).filter(|i| i % 3 != 0).map(|i| format!("t{k},{i}")),
                        $c: (k + next()) % 2 == 0,
                    )*
                }
            }

            /// The fields as the server prints them, in the struct's order; `None` for NULL.
            fn texts(&self) -> Vec<Option<String>> {
                vec![$(
                    Some(self.$a.to_string()),
                    self.$b.clone(),
                    Some(if self.$c { "t" } else { "f" }.to_string()),
                )*]
            }
        }
    };
}

wide!(
    a0 b0 c0,
    a1 b1 c1,
    a2 b2 c2,
    a3 b3 c3,
    a4 b4 c4,
    a5 b5 c5,
    a6 b6 c6,
    a7 b7 c7,
    a8 b8 c8,
    a9 b9 c9,
    a10 b10 c10,
    a11 b11 c11,
    a12 b12 c12,
    a13 b13 c13,
    a14 b14 c14,
    a15 b15 c15,
    a16 b16 c16,
    a17 b17 c17,
    a18 b18 c18,
    a19 b19 c19,
    a20 b20 c20,
    a21 b21 c21,
    a22 b22 c22,
    a23 b23 c23,
    a24 b24 c24,
    a25 b25 c25,
    a26 b26 c26,
    a27 b27 c27,
    a28 b28 c28,
    a29 b29 c29,
    a30 b30 c30,
    a31 b31 c31,
    a32 b32 c32,
    a33 b33 c33,
    a34 b34 c34,
    a35 b35 c35,
    a36 b36 c36,
    a37 b37 c37,
    a38 b38 c38,
    a39 b39 c39,
);

#[test]
fn a_composite_of_120_attributes_travels_both_ways() {
    let Some(server) = Server::connect("wide") else {
        return;
    };
    assert_eq!(ATTRIBUTES.len(), 120);
    let mut declared: Vec<String> = ATTRIBUTES
        .iter()
        .rev()
        .map(|(name, ty)| format!("{name} {ty}"))
        .collect();
    declared.insert(60, "gone int8".into());
    server.exec(&format!(
        "CREATE TYPE wide AS ({});
         ALTER TYPE wide DROP ATTRIBUTE gone;
         CREATE TABLE wides (n int4, v wide);",
        declared.join(", ")
    ));
    let ty = server.type_("wide");
    let Kind::Composite(fields) = ty.kind() else {
        panic!("not a composite: {ty:?}");
    };
    assert_eq!(fields.len(), 120);
    assert!(<Wide as ToSql>::accepts(&ty) && <Wide as FromSql>::accepts(&ty));

    let values = [Wide::new(1), Wide::new(2), Wide::new(3)];
    let numbers = [1, 2, 3];
    let rows: Vec<Vec<&dyn ToSql>> = numbers
        .iter()
        .zip(&values)
        .map(|(n, v)| vec![n as &dyn ToSql, v])
        .collect();
    server.copy_in("wides (n, v)", &[&Type::INT4, &ty], &rows);

    let select: Vec<String> = ATTRIBUTES
        .iter()
        .map(|(name, _)| format!("(v).{name}"))
        .collect();
    let expected: Vec<Vec<Option<String>>> = values.iter().map(Wide::texts).collect();
    assert_eq!(
        server.query(&format!(
            "SELECT {} FROM wides ORDER BY n",
            select.join(", ")
        )),
        expected
    );

    let sent = server.copy_out("SELECT v FROM wides ORDER BY n", &[&ty], |row| {
        let read: Wide = row.get(0).unwrap_or_else(|e| panic!("{e}"));
        (read, row.raw(0).unwrap().map(<[u8]>::to_vec))
    });
    assert_eq!(sent.len(), values.len());
    for ((read, raw), value) in sent.iter().zip(&values) {
        assert_eq!(read, value);
        assert_eq!(&server.write(value, &ty), raw);
    }
}
