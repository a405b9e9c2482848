//! `#[derive(ToSql, FromSql)]` on enums: which database enums they accept, the label bytes they
//! write, and what reading a label gives back.

use std::str::Utf8Error;

mod common;

use tarvel_types::{BytesMut, Field, FromSql, IsNull, Kind, ToSql, Type, WrongType};

use common::{assert_accepts, custom, enum_type, read_err, write};

#[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
#[tarvel(name = "mood", rename_all = "snake_case")]
enum Mood {
    Happy,
    VerySad,
    /// An explicit label is taken as written: no rule touches it.
    #[tarvel(name = "Meh!")]
    Meh,
}

const MOODS: [(Mood, &str); 3] = [
    (Mood::Happy, "happy"),
    (Mood::VerySad, "very_sad"),
    (Mood::Meh, "Meh!"),
];

#[test]
fn enum_acceptance_compares_name_kind_and_labels() {
    let cases = [
        (enum_type("mood", &["happy", "very_sad", "Meh!"]), true),
        (enum_type("mood", &["Meh!", "happy", "very_sad"]), true),
        // Wrong name, including a difference of case.
        (enum_type("Mood", &["happy", "very_sad", "Meh!"]), false),
        (enum_type("moods", &["happy", "very_sad", "Meh!"]), false),
        // Wrong label count.
        (enum_type("mood", &["happy", "very_sad"]), false),
        (
            enum_type("mood", &["happy", "very_sad", "Meh!", "ok"]),
            false,
        ),
        (enum_type("mood", &[]), false),
        // A misspelt label, or one differing only by case.
        (enum_type("mood", &["happy", "verysad", "Meh!"]), false),
        (enum_type("mood", &["happy", "very_sad", "meh!"]), false),
        // Three labels, each one of the variants': the scan looks at the database's labels
        // only, so a repeated one passes.
        (enum_type("mood", &["happy", "happy", "Meh!"]), true),
        // Right name, wrong kind.
        (custom("mood", Kind::Simple), false),
        (custom("mood", Kind::Domain(Type::TEXT)), false),
        (
            custom(
                "mood",
                Kind::Composite(vec![Field::new("happy".into(), Type::TEXT)]),
            ),
            false,
        ),
        (Type::TEXT, false),
    ];
    assert_accepts::<Mood>(&cases);
}

#[test]
fn enum_values_travel_as_their_label_bytes() {
    let ty = enum_type("mood", &["happy", "very_sad", "Meh!"]);
    for (value, label) in MOODS {
        assert_eq!(
            write(&value, &ty).unwrap(),
            (IsNull::No, label.as_bytes().to_vec())
        );
        assert_eq!(Mood::from_sql(&ty, label.as_bytes()).unwrap(), value);
    }
}

#[test]
fn enum_writes_refuse_a_type_they_do_not_accept() {
    let mut buf = BytesMut::new();
    for ty in [enum_type("mood", &["happy"]), Type::TEXT] {
        let err = Mood::Happy.to_sql_checked(&ty, &mut buf).unwrap_err();
        let wrong = err.downcast_ref::<WrongType>().expect("a WrongType error");
        assert_eq!(wrong.db_type(), &ty);
        assert!(err.to_string().contains("Mood"), "{err}");
    }
    assert!(buf.is_empty());
}

#[test]
fn enum_reads_refuse_unknown_labels() {
    let ty = enum_type("mood", &["happy", "very_sad", "Meh!"]);
    let cases: [(&[u8], &str); 5] = [
        (b"Happy", "invalid variant `Happy`"),
        (b"happy ", "invalid variant `happy `"),
        (b"VerySad", "invalid variant `VerySad`"),
        (b"x", "invalid variant `x`"),
        (b"", "invalid variant ``"),
    ];
    for (raw, message) in cases {
        assert_eq!(read_err::<Mood>(&ty, raw), message);
    }
    // Bytes that are not UTF-8 fail before any label is compared.
    let err = Mood::from_sql(&ty, &[b'h', 0xff]).unwrap_err();
    assert!(err.is::<Utf8Error>(), "{err}");
}

/// One enum per rule, each with the same variants, so that every rule's labels can be compared
/// with the expected conversion.
macro_rules! renamed {
    ($($name:ident = $rule:literal;)*) => {$(
        #[allow(non_camel_case_types, clippy::upper_case_acronyms)]
        #[derive(Debug, Clone, Copy, PartialEq, ToSql, FromSql)]
        #[tarvel(rename_all = $rule)]
        enum $name {
            FooBar,
            userID,
            XMLParser,
            foo__bar,
            _private_,
            ABC2Def,
            r#type,
        }

        impl $name {
            const ALL: [$name; 7] = [
                $name::FooBar,
                $name::userID,
                $name::XMLParser,
                $name::foo__bar,
                $name::_private_,
                $name::ABC2Def,
                $name::r#type,
            ];
        }
    )*};
}

renamed! {
    Lower = "lowercase";
    Upper = "UPPERCASE";
    Pascal = "PascalCase";
    Camel = "camelCase";
    Snake = "snake_case";
    ScreamingSnake = "SCREAMING_SNAKE_CASE";
    Kebab = "kebab-case";
    ScreamingKebab = "SCREAMING-KEBAB-CASE";
    Train = "Train-Case";
}

/// Labels under each rule, for the variants in `renamed!`'s order. A raw identifier's `r#`
/// stays part of a variant's text, so `#` acts as a separator for the word rules.
fn labels_of<E>(all: [E; 7]) -> Vec<String>
where
    E: ToSql + for<'a> FromSql<'a> + PartialEq + std::fmt::Debug + Copy,
{
    // The labels are what is being found out, so no database enum can be built for the check
    // yet: call `to_sql`, which does not look at the type.
    let label = |value: E| {
        let mut buf = BytesMut::new();
        assert_eq!(value.to_sql(&Type::TEXT, &mut buf).unwrap(), IsNull::No);
        String::from_utf8(buf.to_vec()).unwrap()
    };
    let mut labels = Vec::new();
    for value in all {
        let text = label(value);
        // Two variants may share a label, and then the first is read: compare labels.
        let back = E::from_sql(&Type::TEXT, text.as_bytes()).unwrap();
        assert_eq!(label(back), text);
        labels.push(text);
    }
    labels
}

#[test]
fn rename_all_rules_reach_the_labels() {
    #[rustfmt::skip]
    let cases: [(&str, Vec<String>, [&str; 7]); 9] = [
        ("Lower", labels_of(Lower::ALL), ["foobar", "userid", "xmlparser", "foo__bar", "_private_", "abc2def", "r#type"]),
        ("Upper", labels_of(Upper::ALL), ["FOOBAR", "USERID", "XMLPARSER", "FOO__BAR", "_PRIVATE_", "ABC2DEF", "R#TYPE"]),
        ("Pascal", labels_of(Pascal::ALL), ["FooBar", "UserId", "XmlParser", "FooBar", "Private", "Abc2Def", "RType"]),
        ("Camel", labels_of(Camel::ALL), ["fooBar", "userId", "xmlParser", "fooBar", "private", "abc2Def", "rType"]),
        ("Snake", labels_of(Snake::ALL), ["foo_bar", "user_id", "xml_parser", "foo_bar", "private", "abc2_def", "r_type"]),
        ("ScreamingSnake", labels_of(ScreamingSnake::ALL), ["FOO_BAR", "USER_ID", "XML_PARSER", "FOO_BAR", "PRIVATE", "ABC2_DEF", "R_TYPE"]),
        ("Kebab", labels_of(Kebab::ALL), ["foo-bar", "user-id", "xml-parser", "foo-bar", "private", "abc2-def", "r-type"]),
        ("ScreamingKebab", labels_of(ScreamingKebab::ALL), ["FOO-BAR", "USER-ID", "XML-PARSER", "FOO-BAR", "PRIVATE", "ABC2-DEF", "R-TYPE"]),
        ("Train", labels_of(Train::ALL), ["Foo-Bar", "User-Id", "Xml-Parser", "Foo-Bar", "Private", "Abc2-Def", "R-Type"]),
    ];
    for (rule, actual, expected) in cases {
        assert_eq!(actual, expected, "{rule}");
    }
    // The rule names the labels, and acceptance checks for exactly those labels (two of them
    // coincide under snake_case, and the count still asks for seven).
    #[rustfmt::skip]
    let snake = ["foo_bar", "user_id", "xml_parser", "foo_bar", "private", "abc2_def", "r_type"];
    assert!(<Snake as ToSql>::accepts(&enum_type("Snake", &snake)));
    assert!(!<Snake as ToSql>::accepts(&enum_type("snake", &snake)));
    assert!(!<Snake as FromSql>::accepts(&enum_type(
        "Snake",
        &snake[1..]
    )));
}

/// A variant whose label is the enum's only source of text: quotes, a backslash and non-ASCII
/// characters survive into the label exactly.
#[derive(Debug, PartialEq, ToSql, FromSql)]
enum Odd {
    #[tarvel(name = "naïve \"quoted\" \\ ✓")]
    Quoted,
    #[tarvel(name = "")]
    Empty,
    Sad = 3,
    #[allow(non_camel_case_types)]
    r#type,
}

#[test]
fn explicit_names_raw_variants_and_discriminants() {
    let labels = ["naïve \"quoted\" \\ ✓", "", "Sad", "r#type"];
    let ty = enum_type("Odd", &labels);
    assert!(<Odd as ToSql>::accepts(&ty));
    assert!(<Odd as FromSql>::accepts(&ty));
    let values = [Odd::Quoted, Odd::Empty, Odd::Sad, Odd::r#type];
    for (value, label) in values.into_iter().zip(labels) {
        assert_eq!(
            write(&value, &ty).unwrap(),
            (IsNull::No, label.as_bytes().to_vec())
        );
        assert_eq!(Odd::from_sql(&ty, label.as_bytes()).unwrap(), value);
    }
}

/// A capital sigma that ends a word lower-cases to the final sigma.
#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(rename_all = "snake_case")]
enum Greek {
    ΣΑΣ,
    ΑΣΑ,
}

#[test]
fn unicode_labels_are_cased_in_full() {
    let ty = enum_type("Greek", &["σας", "ασα"]);
    assert!(<Greek as ToSql>::accepts(&ty));
    assert_eq!(write(&Greek::ΣΑΣ, &ty).unwrap().1, "σας".as_bytes());
    assert_eq!(Greek::from_sql(&ty, "ασα".as_bytes()).unwrap(), Greek::ΑΣΑ);
    assert!(!<Greek as ToSql>::accepts(&enum_type(
        "Greek",
        &["σασ", "ασα"]
    )));
}

/// `allow_mismatch` keeps only the name test.
#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(allow_mismatch, rename_all = "UPPERCASE")]
enum Loose {
    On,
    #[tarvel(name = "ok")]
    VeryHappy,
}

#[test]
fn allow_mismatch_accepts_any_type_of_the_name() {
    let cases = [
        (enum_type("Loose", &["ON", "ok"]), true),
        (enum_type("Loose", &["something", "else", "entirely"]), true),
        (enum_type("Loose", &[]), true),
        (custom("Loose", Kind::Simple), true),
        (custom("Loose", Kind::Domain(Type::INT4)), true),
        (enum_type("loose", &["ON", "ok"]), false),
        (Type::TEXT, false),
    ];
    assert_accepts::<Loose>(&cases);
    let ty = &cases[1].0;
    assert_eq!(write(&Loose::On, ty).unwrap().1, b"ON");
    assert_eq!(write(&Loose::VeryHappy, ty).unwrap().1, b"ok");
    assert_eq!(Loose::from_sql(ty, b"ok").unwrap(), Loose::VeryHappy);
    assert_eq!(
        read_err::<Loose>(ty, b"something"),
        "invalid variant `something`"
    );
}

/// Each derive stands alone: an enum may derive just one of them.
#[derive(Debug, PartialEq, ToSql)]
enum WriteOnly {
    A,
}

#[derive(Debug, PartialEq, FromSql)]
enum ReadOnly {
    A,
}

#[test]
fn either_derive_alone() {
    let ty = enum_type("WriteOnly", &["A"]);
    assert_eq!(write(&WriteOnly::A, &ty).unwrap().1, b"A");
    let ty = enum_type("ReadOnly", &["A"]);
    assert!(<ReadOnly as FromSql>::accepts(&ty));
    assert_eq!(ReadOnly::from_sql(&ty, b"A").unwrap(), ReadOnly::A);
}
