//! Descriptions of database types: [`Type`], [`Kind`] and [`Field`].

use std::cell::Cell;
use std::fmt;
use std::hash::{Hash, Hasher};
use std::sync::atomic::{AtomicU64, Ordering};
use std::sync::Arc;

/// The schema that holds the server's built-in types.
const PG_CATALOG: &str = "pg_catalog";

/// A database type: its name, oid, kind and schema.
///
/// Cloning is cheap: the built-in constants are static references and every other
/// type shares its description through an [`Arc`].
///
/// Two types are equal when their names, oids, kinds and schemas are equal, so a type
/// built with [`Type::new`] equals the built-in constant it describes.
///
/// The array type of a user-defined type is made like any other type, with
/// [`Kind::Array`] holding the element type:
///
/// ```
/// use tarvel_types::{Kind, Type};
///
/// let mood = Type::new("mood".into(), 16390, Kind::Enum(vec!["happy".into()]), "public".into());
/// let moods = Type::new("_mood".into(), 16389, Kind::Array(mood.clone()), "public".into());
/// assert_eq!(moods.kind(), &Kind::Array(mood));
/// ```
#[derive(Clone)]
pub struct Type(Repr);

/// Each form keeps the oid beside its pointer, so that `oid()`, the most asked accessor
/// (every built-in acceptance, every composite attribute), reads no memory behind it.
#[derive(Clone)]
enum Repr {
    Builtin(u32, &'static Builtin),
    Custom(u32, Arc<Custom>),
}

// The oid fits beside the tag, so a `Type` is no larger than two words.
const _: () = assert!(std::mem::size_of::<Type>() == 2 * std::mem::size_of::<usize>());

/// A built-in type: always in `pg_catalog`, of kind [`Kind::Simple`], [`Kind::Pseudo`],
/// or an array, range or multirange of another built-in type.
struct Builtin {
    name: &'static str,
    kind: Kind,
}

struct Custom {
    name: String,
    kind: Kind,
    schema: String,
    /// Whether the description can be converted at all: false for a composite with two
    /// attributes of the same name, and for every type that holds such a type. Computed
    /// once, in [`Type::new`]; the checked conversions refuse a type without it.
    sound: bool,
    /// A number no other description made in this process has, the key under which
    /// checked conversions remember that they approved it; see [`Type::approved_by`].
    id: u64,
}

/// The next [`Custom::id`]; 0 is never handed out, it marks an empty approval slot.
static NEXT_ID: AtomicU64 = AtomicU64::new(1);

/// The number of approvals each thread remembers.
const APPROVAL_SLOTS: usize = 16;

thread_local! {
    /// Approvals found by checked conversions on this thread: `(description id,
    /// address of the accepts function)`, each pair in the slot its hash picks.
    static APPROVALS: [Cell<(u64, usize)>; APPROVAL_SLOTS] =
        const { [const { Cell::new((0, 0)) }; APPROVAL_SLOTS] };
}

macro_rules! builtin_types {
    ($($(#[$doc:meta])* $konst:ident = $oid:literal, $name:literal, $kind:ident $(($of:ident))?;)*) => {
        impl Type {
            $(
                $(#[$doc])*
                pub const $konst: Type = Type(Repr::Builtin($oid, &Builtin {
                    name: $name,
                    kind: Kind::$kind $((Type::$of))?,
                }));
            )*

            /// Returns the built-in type with the given oid: every base, pseudo, range and
            /// multirange type of PostgreSQL's `pg_catalog`, and their arrays.
            #[inline]
            pub fn from_oid(oid: u32) -> Option<Type> {
                match oid {
                    $($oid => Some(Type::$konst),)*
                    _ => None,
                }
            }
        }
    };
}

// The table, generated from a server by tools/gen_builtin_types.py.
include!("builtins.rs");

impl Type {
    /// Creates a type description, as a client learns it from the server's catalogs.
    ///
    /// A composite with two attributes of the same name can be described, but no
    /// checked conversion ([`ToSql::to_sql_checked`](crate::ToSql::to_sql_checked),
    /// [`from_sql_checked`](crate::from_sql_checked)) takes it, nor any type that holds
    /// it: they fail with an [`InvalidType`](crate::InvalidType) error.
    pub fn new(name: String, oid: u32, kind: Kind, schema: String) -> Type {
        let sound = kind.is_sound();
        Type(Repr::Custom(
            oid,
            Arc::new(Custom {
                name,
                kind,
                schema,
                sound,
                id: NEXT_ID.fetch_add(1, Ordering::Relaxed),
            }),
        ))
    }

    /// The type's name, without its schema.
    #[inline]
    pub fn name(&self) -> &str {
        match &self.0 {
            Repr::Builtin(_, b) => b.name,
            Repr::Custom(_, c) => &c.name,
        }
    }

    /// The type's oid, the number by which the server identifies it.
    #[inline]
    pub fn oid(&self) -> u32 {
        match self.0 {
            Repr::Builtin(oid, _) | Repr::Custom(oid, _) => oid,
        }
    }

    /// The type's kind: simple, enum, array, domain, composite, ...
    #[inline]
    pub fn kind(&self) -> &Kind {
        match &self.0 {
            Repr::Builtin(_, b) => &b.kind,
            Repr::Custom(_, c) => &c.kind,
        }
    }

    /// The name of the schema that holds the type.
    #[inline]
    pub fn schema(&self) -> &str {
        match &self.0 {
            Repr::Builtin(_, _) => PG_CATALOG,
            Repr::Custom(_, c) => &c.schema,
        }
    }
}

impl Type {
    /// Tells whether a checked conversion may take this type with the given `accepts`
    /// function: the type is sound and `accepts` approves it.
    ///
    /// Each thread remembers the last approvals of user-defined types, so that
    /// converting many values of one Rust type runs the full acceptance (which for a
    /// composite walks every attribute) once. The key is the description's id, which no
    /// other description shares, and the address of `accepts`, which a different
    /// function shares only when both compile to the same code and so give the same
    /// answer; a description never changes once made, and `accepts` depends on the type
    /// alone. A refusal is not remembered, and neither is anything for the built-in
    /// types, whose acceptance is one comparison. The table lives beside the types, not
    /// in them, so that a `Type` has no interior mutability and stays a plain key.
    #[inline]
    pub(crate) fn approved_by(&self, accepts: fn(&Type) -> bool) -> bool {
        let custom = match &self.0 {
            Repr::Builtin(_, _) => return accepts(self),
            Repr::Custom(_, c) => c,
        };
        if !custom.sound {
            return false;
        }
        let entry = (custom.id, accepts as usize);
        let slot = (entry.0 as usize ^ (entry.1 >> 4)) % APPROVAL_SLOTS;
        if APPROVALS
            .try_with(|slots| slots[slot].get() == entry)
            .unwrap_or(false)
        {
            return true;
        }
        let approved = accepts(self);
        if approved {
            let _ = APPROVALS.try_with(|slots| slots[slot].set(entry));
        }
        approved
    }

    /// Why no checked conversion takes this type, if that is so: the first composite
    /// within it that has two attributes of the same name. Walks down one unsound type at a
    /// time, in a loop, so that a description nested however deep cannot exhaust the stack.
    pub(crate) fn flaw(&self) -> Option<String> {
        let mut at = self;
        loop {
            let c = match &at.0 {
                Repr::Custom(_, c) if !c.sound => c,
                _ => return None,
            };
            at = match &c.kind {
                Kind::Composite(fields) => {
                    if let Some(name) = duplicate_name(fields) {
                        return Some(format!(
                            "the composite type `{}` has more than one attribute named `{name}`",
                            c.name
                        ));
                    }
                    fields.iter().map(Field::type_).find(|t| !t.is_sound())?
                }
                Kind::Array(inner)
                | Kind::Range(inner)
                | Kind::Multirange(inner)
                | Kind::Domain(inner) => inner,
                _ => return None,
            };
        }
    }

    #[inline]
    fn is_sound(&self) -> bool {
        match &self.0 {
            Repr::Builtin(_, _) => true,
            Repr::Custom(_, c) => c.sound,
        }
    }
}

impl Kind {
    /// See [`Custom::sound`]; the types a kind holds have computed theirs already.
    fn is_sound(&self) -> bool {
        match self {
            Kind::Composite(fields) => {
                duplicate_name(fields).is_none() && fields.iter().all(|f| f.type_().is_sound())
            }
            Kind::Array(inner)
            | Kind::Range(inner)
            | Kind::Multirange(inner)
            | Kind::Domain(inner) => inner.is_sound(),
            Kind::Simple | Kind::Enum(_) | Kind::Pseudo => true,
        }
    }
}

/// The first attribute name that occurs twice, in sorted order.
fn duplicate_name(fields: &[Field]) -> Option<&str> {
    let mut names: Vec<&str> = fields.iter().map(Field::name).collect();
    names.sort_unstable();
    names.windows(2).find(|w| w[0] == w[1]).map(|w| w[0])
}

/// How many types deep `Debug` prints a type; the types nested deeper are left out (shown
/// as `..`), so that printing a description built by hand, however deep, cannot exhaust
/// the stack. The catalog builds none deeper than this.
const DEBUG_DEPTH: usize = 100;

thread_local! {
    /// How many types deep the `Debug` output being written on this thread is.
    static DEBUG_NESTING: Cell<usize> = const { Cell::new(0) };
}

/// Leaves one level of `Debug` nesting when dropped, however the formatting ends.
struct Nesting;

impl Drop for Nesting {
    fn drop(&mut self) {
        let _ = DEBUG_NESTING.try_with(|n| n.set(n.get().saturating_sub(1)));
    }
}

impl fmt::Debug for Type {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        let depth = DEBUG_NESTING
            .try_with(|n| {
                n.set(n.get() + 1);
                n.get()
            })
            .unwrap_or(usize::MAX);
        let _nesting = Nesting;
        let mut out = f.debug_struct("Type");
        out.field("name", &self.name()).field("oid", &self.oid());
        if depth > DEBUG_DEPTH {
            return out.finish_non_exhaustive();
        }
        out.field("kind", self.kind())
            .field("schema", &self.schema())
            .finish()
    }
}

impl Drop for Custom {
    /// Drops the types that this one holds, and the types they hold, in a loop rather than
    /// by recursion, so that a description nested however deep (as one built by hand may
    /// be) cannot exhaust the stack. A held type shared with another owner is only released.
    fn drop(&mut self) {
        let mut pending = Vec::new();
        take_held(&mut self.kind, &mut pending);
        while let Some(ty) = pending.pop() {
            if let Repr::Custom(_, mut custom) = ty.0 {
                if let Some(custom) = Arc::get_mut(&mut custom) {
                    take_held(&mut custom.kind, &mut pending);
                }
                // Dropped here, holding no other user-defined type any more.
            }
        }
    }
}

/// Moves the user-defined types that `kind` holds to `pending`, leaving their places
/// with built-in ones.
fn take_held(kind: &mut Kind, pending: &mut Vec<Type>) {
    let is_custom = |ty: &Type| matches!(ty.0, Repr::Custom(..));
    match kind {
        Kind::Array(inner) | Kind::Range(inner) | Kind::Multirange(inner) | Kind::Domain(inner) => {
            if is_custom(inner) {
                pending.push(std::mem::replace(inner, Type::UNKNOWN));
            }
        }
        Kind::Composite(fields) => {
            for field in fields {
                if is_custom(&field.type_) {
                    pending.push(std::mem::replace(&mut field.type_, Type::UNKNOWN));
                }
            }
        }
        Kind::Simple | Kind::Enum(_) | Kind::Pseudo => {}
    }
}

impl PartialEq for Type {
    // Always, since a `Kind` holds types and the compiler inlines no recursive function
    // on its own; the recursion itself stays a call.
    #[inline(always)]
    fn eq(&self, other: &Type) -> bool {
        if self.oid() != other.oid() {
            return false;
        }
        match (&self.0, &other.0) {
            (Repr::Builtin(_, a), Repr::Builtin(_, b)) => {
                std::ptr::eq(*a, *b) || (a.name == b.name && a.kind == b.kind)
            }
            (Repr::Custom(_, a), Repr::Custom(_, b)) => {
                Arc::ptr_eq(a, b) || (a.name == b.name && a.schema == b.schema && a.kind == b.kind)
            }
            _ => {
                self.name() == other.name()
                    && self.schema() == other.schema()
                    && self.kind() == other.kind()
            }
        }
    }
}

impl Eq for Type {}

impl Hash for Type {
    #[inline]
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
    /// A multirange type, with its range type.
    Multirange(Type),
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
    #[inline]
    pub fn name(&self) -> &str {
        &self.name
    }

    /// The attribute's type.
    #[inline]
    pub fn type_(&self) -> &Type {
        &self.type_
    }
}
