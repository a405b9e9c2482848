//! `#[derive(ToSql, FromSql)]` on single-field tuple structs: transparent wrappers, which convert
//! exactly as their field, and domains, which map to a database domain over the field's type.

mod common;

use tarvel_types::{BytesMut, FromSql, IsNull, Kind, ToSql, Type, WasNull, WrongType};

use common::{assert_accepts, assert_accepts_each, custom, domain, write, Probe};

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(transparent)]
struct UserId(i32);

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(transparent)]
struct MaybeText(Option<String>);

/// Settings a field may carry are accepted on the only field of a wrapper and change nothing;
/// `r#tarvel` is the same helper attribute as `tarvel`.
#[derive(Debug, PartialEq, ToSql, FromSql)]
#[r#tarvel(transparent)]
struct Renamed(#[tarvel(name = "ignored", transparent)] i32);

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[r#tarvel(name = "posint")]
struct PosInt(#[r#tarvel(name = "ignored")] i32);

#[test]
fn only_field_settings_change_nothing() {
    assert_accepts::<Renamed>(&[(Type::INT4, true), (custom("ignored", Kind::Simple), false)]);
    assert_eq!(
        Renamed::from_sql(&Type::INT4, &[0, 0, 0, 7]).unwrap(),
        Renamed(7)
    );
    let posint = domain("posint", Type::INT4);
    assert!(<PosInt as ToSql>::accepts(&posint));
    assert!(!<PosInt as ToSql>::accepts(&domain("ignored", Type::INT4)));
    assert_eq!(
        write(&PosInt(1), &posint).unwrap(),
        (IsNull::No, vec![0, 0, 0, 1])
    );
}

#[test]
fn transparent_wrappers_convert_as_their_field() {
    let cases = [
        (Type::INT4, true),
        (Type::INT8, false),
        (Type::TEXT, false),
        // The wrapper's own name plays no part, and a domain over int4 is not int4.
        (custom("UserId", Kind::Simple), false),
        (domain("UserId", Type::INT4), false),
    ];
    assert_accepts::<UserId>(&cases);
    assert_eq!(
        write(&UserId(-2), &Type::INT4).unwrap(),
        (IsNull::No, vec![0xff, 0xff, 0xff, 0xfe])
    );
    assert_eq!(
        UserId::from_sql(&Type::INT4, &[0, 0, 1, 0]).unwrap(),
        UserId(256)
    );
    assert!(UserId::from_sql(&Type::INT4, &[0, 0, 1]).is_err());

    // The field's NULL is the wrapper's NULL.
    assert_eq!(
        write(&MaybeText(None), &Type::TEXT).unwrap(),
        (IsNull::Yes, vec![])
    );
    assert_eq!(
        write(&MaybeText(Some("é".into())), &Type::VARCHAR).unwrap(),
        (IsNull::No, "é".as_bytes().to_vec())
    );
    assert_eq!(
        MaybeText::from_sql(&Type::TEXT, b"x").unwrap(),
        MaybeText(Some("x".into()))
    );
    // Reading NULL is not forwarded: the implementation has only `from_sql` and `accepts`, so
    // the trait's default answers, and a nullable wrapper is spelt `Option<Wrapper>`.
    let err = MaybeText::from_sql_nullable(&Type::TEXT, None).unwrap_err();
    assert!(err.is::<WasNull>(), "{err}");
}

#[test]
fn transparent_writes_refuse_other_types_naming_the_wrapper() {
    let mut buf = BytesMut::new();
    let err = UserId(1).to_sql_checked(&Type::INT8, &mut buf).unwrap_err();
    let wrong = err.downcast_ref::<WrongType>().expect("a WrongType error");
    assert!(wrong.rust_type().ends_with("UserId"), "{err}");
    assert_eq!(wrong.db_type(), &Type::INT8);
    assert!(buf.is_empty());
}

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "email")]
struct Email(String);

/// `rename_all` has nothing to rename on a domain: the type name stays the identifier.
#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(rename_all = "UPPERCASE")]
struct Code(i16);

#[test]
fn domain_acceptance() {
    // (type, ToSql accepts, FromSql accepts)
    let cases = [
        (domain("email", Type::TEXT), true, true),
        (domain("email", Type::VARCHAR), true, true),
        (domain("email", Type::INT4), false, false),
        (domain("Email", Type::TEXT), false, false),
        (domain("mail", Type::TEXT), false, false),
        (custom("email", Kind::Simple), false, false),
        (custom("email", Kind::Enum(vec!["a".into()])), false, false),
        // A domain over a domain: the underlying type is asked, and refuses.
        (domain("email", domain("email", Type::TEXT)), false, false),
        // The field's own type is read directly, but not written as one.
        (Type::TEXT, false, true),
        (Type::NAME, false, true),
        (Type::INT4, false, false),
    ];
    assert_accepts_each::<Email>(&cases);
    assert!(<Code as ToSql>::accepts(&domain("Code", Type::INT2)));
    assert!(!<Code as ToSql>::accepts(&domain("CODE", Type::INT2)));
    assert!(<Code as FromSql>::accepts(&domain("Code", Type::INT2)));
}

#[test]
fn domains_travel_as_their_underlying_type() {
    let ty = domain("email", Type::TEXT);
    let value = Email("a@b.c".into());
    assert_eq!(write(&value, &ty).unwrap(), (IsNull::No, b"a@b.c".to_vec()));
    assert_eq!(Email::from_sql(&ty, b"a@b.c").unwrap(), value);
    assert_eq!(
        Email::from_sql(&Type::TEXT, b"x").unwrap(),
        Email("x".into())
    );
    assert!(Email::from_sql(&ty, &[0xff]).is_err());

    let ty = domain("Code", Type::INT2);
    assert_eq!(write(&Code(0x0102), &ty).unwrap().1, [1, 2]);
    assert_eq!(Code::from_sql(&ty, &[1, 2]).unwrap(), Code(0x0102));

    let err = write(&value, &Type::TEXT).unwrap_err();
    assert!(err.is::<WrongType>(), "{err}");
}

// Wrappers of `Probe`, whose `ToSql` takes only `text` and whose `FromSql` takes only
// `varchar`, and whose conversions show which database type they were handed.
#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(transparent)]
struct ThinProbe(Probe);

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "probe")]
struct DomainProbe(Probe);

#[test]
fn wrappers_ask_the_field_type_through_to_sql() {
    // A transparent wrapper asks `ToSql` in both implementations.
    assert!(<ThinProbe as ToSql>::accepts(&Type::TEXT));
    assert!(<ThinProbe as FromSql>::accepts(&Type::TEXT));
    assert!(!<ThinProbe as ToSql>::accepts(&Type::VARCHAR));
    assert!(!<ThinProbe as FromSql>::accepts(&Type::VARCHAR));

    // A domain asks `ToSql` about the underlying type, and its `FromSql` first asks the
    // field's `FromSql` about the type itself.
    let cases = [
        (domain("probe", Type::TEXT), true, true),
        (domain("probe", Type::VARCHAR), false, false),
        (Type::VARCHAR, false, true),
        (Type::TEXT, false, false),
    ];
    assert_accepts_each::<DomainProbe>(&cases);
}

#[test]
fn wrappers_hand_the_field_the_right_type() {
    // A domain writes and reads its field as the underlying type; a type that the field
    // reads directly (no domain) is handed on as it is.
    let ty = domain("probe", Type::TEXT);
    assert_eq!(
        write(&DomainProbe(Probe(String::new())), &ty).unwrap().1,
        b"text"
    );
    assert_eq!(
        DomainProbe::from_sql(&ty, b"v").unwrap(),
        DomainProbe(Probe("text:v".into()))
    );
    assert_eq!(
        DomainProbe::from_sql(&Type::VARCHAR, b"v").unwrap(),
        DomainProbe(Probe("varchar:v".into()))
    );
    // A transparent wrapper passes the type on unchanged both ways.
    assert_eq!(
        write(&ThinProbe(Probe(String::new())), &Type::TEXT)
            .unwrap()
            .1,
        b"text"
    );
    assert_eq!(
        ThinProbe::from_sql(&Type::VARCHAR, b"v").unwrap(),
        ThinProbe(Probe("varchar:v".into()))
    );
}

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "person")]
struct Person {
    id: i32,
    name: String,
}

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "pdom")]
struct PDom(Person);

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "ints")]
struct Ints(Vec<i32>);

#[test]
fn domains_over_a_composite_or_an_array_read_back() {
    // Reading these went through the composite body's unreachable arm (a panic) and the
    // array reader's "not an array type": the field was handed the domain itself.
    let person = common::composite("person", &[("id", Type::INT4), ("name", Type::TEXT)]);
    let pdom = domain("pdom", person);
    let value = PDom(Person {
        id: 7,
        name: "Ada".into(),
    });
    let (_, bytes) = write(&value, &pdom).unwrap();
    let read: PDom = tarvel_types::from_sql_checked(&pdom, Some(&bytes)).unwrap();
    assert_eq!(read, value);

    let ints = domain("ints", Type::INT4_ARRAY);
    let (_, bytes) = write(&Ints(vec![1, -2]), &ints).unwrap();
    let read: Ints = tarvel_types::from_sql_checked(&ints, Some(&bytes)).unwrap();
    assert_eq!(read, Ints(vec![1, -2]));
    // The array readers look through a domain themselves too, when handed one unchecked;
    // the checked conversions of a plain `Vec` still take array types only.
    assert_eq!(Vec::<i32>::from_sql(&ints, &bytes).unwrap(), [1, -2]);
    assert!(!<Vec<i32> as FromSql>::accepts(&ints));
}
