//! The derives on generic items (type, lifetime and const parameters, bounds, defaults, where
//! clauses) and on items pasted together by `macro_rules!` from fragments.

use std::fmt::Debug;

mod common;

use tarvel_types::{BytesMut, FromSql, FromSqlOwned, IsNull, Kind, ToSql, Type};

use common::{composite, custom, write, BoxError};

/// Writes `value` as `ty`, compares the bytes and reads them back.
fn round_trip<T: ToSql + FromSqlOwned + PartialEq + Debug>(value: T, ty: &Type, bytes: &[u8]) {
    assert!(<T as ToSql>::accepts(ty), "ToSql {ty:?}");
    assert!(<T as FromSql>::accepts(ty), "FromSql {ty:?}");
    assert_eq!(write(&value, ty).unwrap(), (IsNull::No, bytes.to_vec()));
    assert_eq!(T::from_sql(ty, bytes).unwrap(), value);
}

#[derive(Debug, PartialEq, ToSql, FromSql)]
struct Pair<T, U> {
    left: T,
    right: U,
}

#[test]
fn generic_composites_take_their_field_types_from_the_parameters() {
    let ty = composite("Pair", &[("right", Type::TEXT), ("left", Type::INT2)]);
    round_trip(
        Pair {
            left: 3i16,
            right: "r".to_string(),
        },
        &ty,
        &[
            0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 1, b'r', 0, 0, 0, 21, 0, 0, 0, 2, 0, 3,
        ],
    );
    assert!(!<Pair<i32, String> as ToSql>::accepts(&ty));
    assert!(!<Pair<i16, i16> as FromSql>::accepts(&ty));
    assert!(<Pair<Option<i16>, Option<String>> as FromSql>::accepts(&ty));
}

// The acceptance of a transparent wrapper or a domain asks the field type's `ToSql`, in the
// `FromSql` implementation too, where the derive bounds the parameter by `FromSql` only; so a
// generic field type must be bounded by `ToSql` on the item itself.
#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(transparent)]
struct Wrapper<T: ToSql>(T);

#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "amount")]
struct Amount<T>(T)
where
    T: ToSql;

#[test]
fn generic_wrappers_and_domains() {
    round_trip(Wrapper(7i16), &Type::INT2, &[0, 7]);
    round_trip(Wrapper(Wrapper(true)), &Type::BOOL, &[1]);
    assert!(!<Wrapper<i16> as ToSql>::accepts(&Type::INT4));
    round_trip(
        Amount(-1i64),
        &custom("amount", Kind::Domain(Type::INT8)),
        &[0xff; 8],
    );
    assert!(!<Amount<i32> as ToSql>::accepts(&custom(
        "amount",
        Kind::Domain(Type::INT8)
    )));
}

/// Bounds of its own, a default, a where clause, a lifetime and a const parameter.
#[derive(Debug, PartialEq, ToSql, FromSql)]
#[tarvel(name = "bounded")]
struct Bounded<T: Clone + Debug, U = i32, const N: usize = 2>
where
    U: Copy,
{
    left: T,
    right: U,
}

#[derive(Debug, PartialEq, ToSql, FromSql)]
enum Tagged<const N: usize> {
    Only,
}

#[test]
fn bounds_defaults_and_const_parameters_are_kept() {
    let ty = composite("bounded", &[("left", Type::TEXT), ("right", Type::INT4)]);
    let bytes = [
        0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 1, b'x', 0, 0, 0, 23, 0, 0, 0, 4, 0, 0, 0, 9,
    ];
    round_trip(
        Bounded::<String> {
            left: "x".into(),
            right: 9,
        },
        &ty,
        &bytes,
    );
    round_trip(
        Bounded::<String, i32, 5> {
            left: "x".into(),
            right: 9,
        },
        &ty,
        &bytes,
    );
    round_trip(
        Tagged::<3>::Only,
        &custom("Tagged", Kind::Enum(vec!["Only".into()])),
        b"Only",
    );
}

/// A composite that borrows: it can be written, and its `&str` field is taken as text.
#[derive(Debug, PartialEq, ToSql)]
struct Borrowed<'b> {
    name: &'b str,
    n: i32,
}

/// Text that may borrow, but is always read as owned: it converts from any buffer, whatever
/// its own lifetime, so a composite holding it can derive `FromSql` too.
#[derive(Debug, PartialEq)]
struct Label<'b>(std::borrow::Cow<'b, str>);

impl ToSql for Label<'_> {
    fn to_sql(&self, ty: &Type, out: &mut BytesMut) -> Result<IsNull, BoxError> {
        (&*self.0).to_sql(ty, out)
    }

    fn accepts(ty: &Type) -> bool {
        <&str as ToSql>::accepts(ty)
    }

    tarvel_types::to_sql_checked!();
}

impl<'a> FromSql<'a> for Label<'_> {
    fn from_sql(ty: &Type, raw: &'a [u8]) -> Result<Self, BoxError> {
        String::from_sql(ty, raw).map(|s| Label(s.into()))
    }

    fn accepts(ty: &Type) -> bool {
        <String as FromSql>::accepts(ty)
    }
}

/// The `FromSql` implementation puts its own lifetime in front of the item's `'b`.
#[derive(Debug, PartialEq, ToSql, FromSql)]
struct Held<'b, T> {
    value: T,
    label: Label<'b>,
}

#[test]
fn lifetimes_carried_by_the_item() {
    let ty = composite("Borrowed", &[("name", Type::TEXT), ("n", Type::INT4)]);
    let owned = String::from("ab");
    let value = Borrowed { name: &owned, n: 1 };
    assert!(<Borrowed<'_> as ToSql>::accepts(&ty));
    assert_eq!(
        write(&value, &ty).unwrap().1,
        [0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 2, b'a', b'b', 0, 0, 0, 23, 0, 0, 0, 4, 0, 0, 0, 1]
    );

    let ty = composite("Held", &[("label", Type::TEXT), ("value", Type::BOOL)]);
    let bytes = [
        0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 1, b'l', 0, 0, 0, 16, 0, 0, 0, 1, 1,
    ];
    let label = String::from("l");
    round_trip(
        Held {
            value: true,
            label: Label(label.as_str().into()),
        },
        &ty,
        &bytes,
    );
}

/// A composite pasted from fragments: `$(#[$m:meta])*` item attributes, `$v:vis`,
/// `$name:ident`, and `$t:ty` field types, which reach the derive as invisible groups.
macro_rules! composite {
    ($(#[$m:meta])* $v:vis struct $name:ident { $($(#[$fm:meta])* $fv:vis $f:ident: $t:ty),* $(,)? }) => {
        #[derive(Debug, PartialEq, ToSql, FromSql)]
        $(#[$m])*
        $v struct $name {
            $($(#[$fm])* $fv $f: $t,)*
        }
    };
}

composite! {
    #[tarvel(name = "x")]
    pub struct Pasted {
        pub a: Option<i32>,
        #[tarvel(name = "B")]
        b: Vec<u8>,
        pub(crate) c: Pair<bool, i16>,
    }
}

/// An enum and a domain named through a `$l:literal` fragment, with `$name:ident` variants.
macro_rules! named {
    (transparent $name:ident ($t:ty)) => {
        #[derive(Debug, PartialEq, ToSql, FromSql)]
        #[tarvel(transparent)]
        struct $name(pub $t);
    };
    ($name:ident = $l:literal { $($variant:ident),* }) => {
        #[derive(Debug, PartialEq, ToSql, FromSql)]
        #[tarvel(name = $l, rename_all = "kebab-case")]
        enum $name { $($variant),* }
    };
    ($name:ident = $l:literal ($t:ty)) => {
        #[derive(Debug, PartialEq, ToSql, FromSql)]
        #[tarvel(name = $l)]
        struct $name($t);
    };
}

/// Items whose lifetime is pasted as a `$l:lifetime` fragment, which reaches the derive as an
/// invisible group holding the lifetime: as a parameter, behind `&`, in bounds, in a where
/// clause and in a `for<...>` binder.
macro_rules! with_lifetime {
    ($l:lifetime, $m:lifetime) => {
        #[derive(Debug, PartialEq, ToSql)]
        struct BorrowedPasted<$l, $m: $l>
        where
            $l: $m,
            for<'x> &'x str: Debug + 'x,
        {
            name: &$l str,
            label: &$m str,
        }

        #[derive(Debug, PartialEq, ToSql, FromSql)]
        struct LabelPasted<$l>(Label<$l>)
        where
            Label<$l>: Debug + $l;
    };
}

with_lifetime!('p, 'q);

#[test]
fn lifetimes_pasted_by_macro_rules() {
    let ty = composite(
        "BorrowedPasted",
        &[("label", Type::TEXT), ("name", Type::TEXT)],
    );
    let (name, label) = (String::from("n"), String::from("lb"));
    let value = BorrowedPasted {
        name: &name,
        label: &label,
    };
    assert!(<BorrowedPasted<'_, '_> as ToSql>::accepts(&ty));
    assert_eq!(
        write(&value, &ty).unwrap().1,
        [0, 0, 0, 2, 0, 0, 0, 25, 0, 0, 0, 2, b'l', b'b', 0, 0, 0, 25, 0, 0, 0, 1, b'n']
    );

    let domain = custom("LabelPasted", Kind::Domain(Type::TEXT));
    let text = String::from("t");
    round_trip(LabelPasted(Label(text.as_str().into())), &domain, b"t");
}

named!(Colour = "colour" { DeepRed, Green });
named!(Percent = "percent"(i16));
named!(transparent Bytes (Vec<u8>));

#[test]
fn items_pasted_by_macro_rules() {
    let pair = composite("Pair", &[("left", Type::BOOL), ("right", Type::INT2)]);
    let ty = composite("x", &[("B", Type::BYTEA), ("c", pair), ("a", Type::INT4)]);
    let value = Pasted {
        a: None,
        b: vec![0xab],
        c: Pair {
            left: false,
            right: 1,
        },
    };
    #[rustfmt::skip]
    let bytes = [
        0, 0, 0, 3,
        0, 0, 0, 17, 0, 0, 0, 1, 0xab,
        0, 1, 0x5f, 0x90, 0, 0, 0, 23,
            0, 0, 0, 2, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 21, 0, 0, 0, 2, 0, 1,
        0, 0, 0, 23, 0xff, 0xff, 0xff, 0xff,
    ];
    round_trip(value, &ty, &bytes);
    assert!(!<Pasted as ToSql>::accepts(&composite("Pasted", &[])));

    let colour = custom(
        "colour",
        Kind::Enum(vec!["green".into(), "deep-red".into()]),
    );
    round_trip(Colour::DeepRed, &colour, b"deep-red");
    round_trip(Colour::Green, &colour, b"green");
    round_trip(
        Percent(5),
        &custom("percent", Kind::Domain(Type::INT2)),
        &[0, 5],
    );
    round_trip(Bytes(vec![1, 2]), &Type::BYTEA, &[1, 2]);
}
