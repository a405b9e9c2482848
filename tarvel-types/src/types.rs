//! Descriptions of database types: [`Type`], [`Kind`] and [`Field`].

use std::fmt;
use std::hash::{Hash, Hasher};
use std::sync::Arc;

/// The schema that holds the server's built-in types.
const PG_CATALOG: &str = "pg_catalog";

/// The kind of every built-in type; `Type::kind` hands out a reference to it.
static SIMPLE: Kind = Kind::Simple;

/// A database type: its name, oid, kind and schema.
///
/// Cloning is cheap: the built-in constants are static references and every other
/// type shares its description through an [`Arc`].
///
/// Two types are equal when their names, oids, kinds and schemas are equal, so a type
/// built with [`Type::new`] equals the built-in constant it describes.
#[derive(Clone)]
pub struct Type(Repr);

#[derive(Clone)]
enum Repr {
    Builtin(&'static Builtin),
    Custom(Arc<Custom>),
}

/// A built-in type: always in `pg_catalog`, always of kind [`Kind::Simple`].
struct Builtin {
    name: &'static str,
    oid: u32,
}

struct Custom {
    name: String,
    oid: u32,
    kind: Kind,
    schema: String,
}

macro_rules! builtin_types {
    ($($(#[$doc:meta])* $konst:ident = $oid:literal, $name:literal;)*) => {
        impl Type {
            $(
                $(#[$doc])*
                pub const $konst: Type = Type(Repr::Builtin(&Builtin { name: $name, oid: $oid }));
            )*

            /// Returns the built-in type with the given oid, if it is one of the
            /// constants of this type.
            pub fn from_oid(oid: u32) -> Option<Type> {
                match oid {
                    $($oid => Some(Type::$konst),)*
                    _ => None,
                }
            }
        }
    };
}

builtin_types! {
    /// `bool`: a boolean, one byte on the wire.
    BOOL = 16, "bool";
    /// `bytea`: a byte string.
    BYTEA = 17, "bytea";
    /// `"char"`: a single byte.
    CHAR = 18, "char";
    /// `name`: an identifier of the system catalogs.
    NAME = 19, "name";
    /// `int8`: a signed 64-bit integer.
    INT8 = 20, "int8";
    /// `int2`: a signed 16-bit integer.
    INT2 = 21, "int2";
    /// `int4`: a signed 32-bit integer.
    INT4 = 23, "int4";
    /// `text`: text of any length.
    TEXT = 25, "text";
    /// `oid`: an unsigned 32-bit object identifier.
    OID = 26, "oid";
    /// `float4`: a single-precision float.
    FLOAT4 = 700, "float4";
    /// `float8`: a double-precision float.
    FLOAT8 = 701, "float8";
    /// `unknown`: the type of a literal whose type is not yet resolved.
    UNKNOWN = 705, "unknown";
    /// `bpchar`: blank-padded text, `character(n)`.
    BPCHAR = 1042, "bpchar";
    /// `varchar`: text with a length limit, `character varying(n)`.
    VARCHAR = 1043, "varchar";
}

impl Type {
    /// Creates a type description, as a client learns it from the server's catalogs.
    pub fn new(name: String, oid: u32, kind: Kind, schema: String) -> Type {
        Type(Repr::Custom(Arc::new(Custom {
            name,
            oid,
            kind,
            schema,
        })))
    }

    /// The type's name, without its schema.
    pub fn name(&self) -> &str {
        match &self.0 {
            Repr::Builtin(b) => b.name,
            Repr::Custom(c) => &c.name,
        }
    }

    /// The type's oid, the number by which the server identifies it.
    pub fn oid(&self) -> u32 {
        match &self.0 {
            Repr::Builtin(b) => b.oid,
            Repr::Custom(c) => c.oid,
        }
    }

    /// The type's kind: simple, enum, array, domain, composite, ...
    pub fn kind(&self) -> &Kind {
        match &self.0 {
            Repr::Builtin(_) => &SIMPLE,
            Repr::Custom(c) => &c.kind,
        }
    }

    /// The name of the schema that holds the type.
    pub fn schema(&self) -> &str {
        match &self.0 {
            Repr::Builtin(_) => PG_CATALOG,
            Repr::Custom(c) => &c.schema,
        }
    }
}

impl fmt::Debug for Type {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.debug_struct("Type")
            .field("name", &self.name())
            .field("oid", &self.oid())
            .field("kind", self.kind())
            .field("schema", &self.schema())
            .finish()
    }
}

impl PartialEq for Type {
    fn eq(&self, other: &Type) -> bool {
        let same_description = match (&self.0, &other.0) {
            (Repr::Builtin(a), Repr::Builtin(b)) => std::ptr::eq(*a, *b),
            (Repr::Custom(a), Repr::Custom(b)) => Arc::ptr_eq(a, b),
            _ => false,
        };
        same_description
            || (self.oid() == other.oid()
                && self.name() == other.name()
                && self.schema() == other.schema()
                && self.kind() == other.kind())
    }
}

impl Eq for Type {}

impl Hash for Type {
    fn hash<H: Hasher>(&self, state: &mut H) {
        // The kind is left out: equal types have equal oids, names and schemas, which
        // is all a hash needs, and a composite's kind can be large.
        self.oid().hash(state);
        self.name().hash(state);
        self.schema().hash(state);
    }
}

/// What sort of type a [`Type`] is, with what the sort carries.
#[derive(Debug, Clone, PartialEq, Eq, Hash)]
#[non_exhaustive]
pub enum Kind {
    /// A base type such as `int4` or `text`.
    Simple,
    /// An enum type, with its labels in the server's order.
    Enum(Vec<String>),
    /// A pseudo-type such as `void` or `record`.
    Pseudo,
    /// An array type, with the type of its elements.
    Array(Type),
    /// A range type, with the type of its bounds.
    Range(Type),
    /// A domain, with its underlying type.
    Domain(Type),
    /// A composite (row) type, with its attributes in the type's order.
    Composite(Vec<Field>),
}

/// One attribute of a composite type.
#[derive(Debug, Clone, PartialEq, Eq, Hash)]
pub struct Field {
    name: String,
    type_: Type,
}

impl Field {
    /// Creates an attribute description.
    pub fn new(name: String, type_: Type) -> Field {
        Field { name, type_ }
    }

    /// The attribute's name.
    pub fn name(&self) -> &str {
        &self.name
    }

    /// The attribute's type.
    pub fn type_(&self) -> &Type {
        &self.type_
    }
}
