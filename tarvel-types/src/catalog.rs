//! Describing database types from the server's own catalog.
//!
//! [`DESCRIBE_TYPES`] is the SQL text of one query. Its single parameter `$1` is a `text[]` of
//! type names as SQL writes them (`mood`, `public.person`, `"Direction"`, `int4[]`); the
//! server resolves each name, then walks everything the named types refer to (a composite's
//! attribute types, a domain's base type, an array's element type, a range's subtype, a
//! multirange's range) and
//! answers with one row per type, in the columns of [`COLUMNS`]. [`Catalog::from_rows`] turns
//! those rows into [`Type`] values, each referenced type resolved first; built-in types become
//! the constants of [`Type`] (such as [`Type::INT4`]).
//!
//! The query works with any client: bind the names as its parameter, read each row's fields
//! into a [`TypeRow`] (or parse their text with [`TypeRow::from_text`]), and hand the rows to
//! [`Catalog::from_rows`]. With `psql`, which binds no parameters itself, prepare the query and
//! let psql quote the names as a literal; [`rows_from_psql`] reads what it prints:
//!
//! ```sh
//! { printf 'PREPARE describe_types(text[]) AS\n'; cat describe_types.sql
//!   printf ";\nEXECUTE describe_types(:'names');\n"; } |
//!   psql -X -q -A -t -z -0 -v ON_ERROR_STOP=1 -v names='{mood,person}' -f - > types.out
//! ```
//!
//! where `describe_types.sql` holds [`DESCRIBE_TYPES`] and [`names_parameter`] writes the
//! value of `names`. The names travel only as a parameter: the query text never changes.
//!
//! ```
//! use tarvel_types::catalog::{rows_from_psql, Catalog};
//! use tarvel_types::{Kind, Type};
//!
//! // What psql prints for the names `place` and `mood[]`, where `CREATE TYPE mood AS ENUM
//! // ('happy', 'very sad')` and `CREATE TYPE place AS (n int4, m mood)`: every field and every
//! // row ended by a NUL byte (written `|` here).
//! let out: String = [
//!     "23|pg_catalog|int4|base|0|{}|{}|{}|{}|",
//!     "16385|public|_mood|array|16386|{}|{}|{}|{mood[]}|",
//!     r#"16386|public|mood|enum|0|{happy,"very sad"}|{}|{}|{}|"#,
//!     "16390|public|place|composite|0|{}|{n,m}|{23,16386}|{place}|",
//! ]
//! .concat()
//! .replace('|', "\0");
//! let catalog = Catalog::from_rows(rows_from_psql(&out)?)?;
//!
//! let place = catalog.get("place")?;
//! let Kind::Composite(fields) = place.kind() else { panic!("a composite") };
//! assert_eq!(fields[0].type_(), &Type::INT4);
//! assert_eq!(fields[1].type_().kind(), &Kind::Enum(vec!["happy".into(), "very sad".into()]));
//! assert_eq!(catalog.get("mood[]")?.kind(), &Kind::Array(fields[1].type_().clone()));
//!
//! // A name the rows do not answer for is an error that says so.
//! assert!(catalog.get("weather").unwrap_err().to_string().contains("weather"));
//! # Ok::<(), Box<dyn std::error::Error>>(())
//! ```

use std::collections::HashMap;
use std::error::Error;
use std::fmt;

use crate::types::{Field, Kind, Type};

/// The query that describes named types and every type they refer to.
///
/// `$1` is a `text[]` of type names as SQL writes them, resolved as SQL resolves a type name in
/// the session (its `search_path` included); a name the server does not know yields no row (and
/// [`Catalog::get`] reports it), a name that is not a type name at all is the server's error. Each row describes one type, in the columns of [`COLUMNS`]; no field is
/// NULL: a column that does not apply to the type's kind holds `0` or an empty array.
pub const DESCRIBE_TYPES: &str = r#"WITH RECURSIVE
requested (name, oid) AS (
    SELECT r.name, pg_catalog.to_regtype(r.name)::oid FROM unnest($1::text[]) AS r (name)
),
described (oid) AS (
    SELECT oid FROM requested WHERE oid IS NOT NULL
    UNION
    SELECT ref.oid
    FROM described AS d
    JOIN pg_catalog.pg_type AS t ON t.oid = d.oid
    CROSS JOIN LATERAL (
        SELECT e.oid FROM pg_catalog.pg_type AS e
        WHERE t.typtype = 'b' AND t.typlen = -1 AND e.oid = t.typelem AND e.typarray = t.oid
        UNION ALL
        SELECT t.typbasetype WHERE t.typtype = 'd'
        UNION ALL
        SELECT r.rngsubtype FROM pg_catalog.pg_range AS r WHERE r.rngtypid = t.oid
        UNION ALL
        SELECT r.rngtypid FROM pg_catalog.pg_range AS r WHERE r.rngmultitypid = t.oid
        UNION ALL
        SELECT a.atttypid FROM pg_catalog.pg_attribute AS a
        WHERE t.typtype = 'c' AND a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped
    ) AS ref (oid)
)
SELECT
    t.oid,
    n.nspname::text AS schema,
    t.typname::text AS name,
    CASE
        WHEN a.is_array THEN 'array'
        WHEN t.typtype = 'b' THEN 'base'
        WHEN t.typtype = 'c' THEN 'composite'
        WHEN t.typtype = 'd' THEN 'domain'
        WHEN t.typtype = 'e' THEN 'enum'
        WHEN t.typtype = 'p' THEN 'pseudo'
        WHEN t.typtype = 'r' THEN 'range'
        WHEN t.typtype = 'm' THEN 'multirange'
        ELSE t.typtype::text
    END AS kind,
    CASE
        WHEN a.is_array THEN t.typelem
        WHEN t.typtype = 'd' THEN t.typbasetype
        WHEN t.typtype = 'r' THEN
            (SELECT r.rngsubtype FROM pg_catalog.pg_range AS r WHERE r.rngtypid = t.oid)
        WHEN t.typtype = 'm' THEN
            (SELECT r.rngtypid FROM pg_catalog.pg_range AS r WHERE r.rngmultitypid = t.oid)
        ELSE 0
    END AS related,
    ARRAY(SELECT e.enumlabel::text FROM pg_catalog.pg_enum AS e
          WHERE e.enumtypid = t.oid ORDER BY e.enumsortorder) AS labels,
    ARRAY(SELECT a.attname::text FROM pg_catalog.pg_attribute AS a
          WHERE t.typtype = 'c' AND a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped
          ORDER BY a.attnum) AS attribute_names,
    ARRAY(SELECT a.atttypid FROM pg_catalog.pg_attribute AS a
          WHERE t.typtype = 'c' AND a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped
          ORDER BY a.attnum) AS attribute_types,
    ARRAY(SELECT r.name FROM requested AS r WHERE r.oid = t.oid ORDER BY r.name) AS requested
FROM described AS d
JOIN pg_catalog.pg_type AS t ON t.oid = d.oid
JOIN pg_catalog.pg_namespace AS n ON n.oid = t.typnamespace
CROSS JOIN LATERAL (
    SELECT t.typtype = 'b' AND t.typlen = -1 AND EXISTS (
        SELECT FROM pg_catalog.pg_type AS e WHERE e.oid = t.typelem AND e.typarray = t.oid
    )
) AS a (is_array)
ORDER BY t.oid"#;

/// The columns of [`DESCRIBE_TYPES`], in order; the fields of [`TypeRow`] bear their names.
pub const COLUMNS: [&str; 9] = [
    "oid",
    "schema",
    "name",
    "kind",
    "related",
    "labels",
    "attribute_names",
    "attribute_types",
    "requested",
];

/// One row of [`DESCRIBE_TYPES`]: the description of one type.
///
/// A client that reads the row's fields as values fills the struct directly; one that reads
/// them as text uses [`TypeRow::from_text`].
///
/// ```
/// use tarvel_types::catalog::{Catalog, TypeRow};
/// use tarvel_types::{Kind, Type};
///
/// // `CREATE DOMAIN positive AS int8 CHECK (VALUE > 0)`, as a client reads its row.
/// let row = TypeRow {
///     oid: 16401,
///     schema: "public".into(),
///     name: "positive".into(),
///     kind: "domain".into(),
///     related: 20,
///     requested: vec!["positive".into()],
///     ..TypeRow::default()
/// };
/// let from_text = TypeRow::from_text(&[
///     "16401", "public", "positive", "domain", "20", "{}", "{}", "{}", "{positive}",
/// ])
/// .unwrap();
/// assert_eq!(from_text, row);
/// let catalog = Catalog::from_rows([row]).unwrap();
/// assert_eq!(catalog.get("positive").unwrap().kind(), &Kind::Domain(Type::INT8));
/// ```
#[derive(Debug, Clone, PartialEq, Eq, Default)]
pub struct TypeRow {
    /// The type's oid.
    pub oid: u32,
    /// The schema that holds the type.
    pub schema: String,
    /// The type's name, without its schema.
    pub name: String,
    /// `base`, `array`, `enum`, `composite`, `domain`, `range`, `pseudo` or `multirange`.
    pub kind: String,
    /// An array's element type, a domain's base type, a range's subtype or a multirange's
    /// range type; 0 for other kinds.
    pub related: u32,
    /// An enum's labels in their sort order.
    pub labels: Vec<String>,
    /// A composite's live attributes, in order (dropped ones left out).
    pub attribute_names: Vec<String>,
    /// The types of `attribute_names`, one each.
    pub attribute_types: Vec<u32>,
    /// The names of the query's parameter that the server resolved to this type.
    pub requested: Vec<String>,
}

impl TypeRow {
    /// Reads a row from its fields' text, as the server writes them (in text format) in the
    /// order of [`COLUMNS`]: oids as decimal numbers, arrays as one-dimensional array
    /// literals (`{a,"b c",d}`, see [`parse_array`]).
    pub fn from_text(fields: &[&str]) -> Result<TypeRow, CatalogError> {
        let [oid, schema, name, kind, related, labels, attribute_names, attribute_types, requested] =
            <[&str; 9]>::try_from(fields).map_err(|_| {
                CatalogError::new(format!(
                    "a type row has {} fields ({}), not {}",
                    COLUMNS.len(),
                    COLUMNS.join(", "),
                    fields.len()
                ))
            })?;
        let oids = |column: &str, text: &str| -> Result<Vec<u32>, CatalogError> {
            parse_array(text)
                .map_err(|e| e.in_column(column))?
                .iter()
                .map(|oid| parse_oid(column, oid))
                .collect()
        };
        let texts = |column: &str, text: &str| -> Result<Vec<String>, CatalogError> {
            parse_array(text).map_err(|e| e.in_column(column))
        };
        Ok(TypeRow {
            oid: parse_oid("oid", oid)?,
            schema: schema.to_string(),
            name: name.to_string(),
            kind: kind.to_string(),
            related: parse_oid("related", related)?,
            labels: texts("labels", labels)?,
            attribute_names: texts("attribute_names", attribute_names)?,
            attribute_types: oids("attribute_types", attribute_types)?,
            requested: texts("requested", requested)?,
        })
    }

    /// `schema.name (oid N)`, for messages.
    fn describe(&self) -> String {
        format!("`{}.{}` (oid {})", self.schema, self.name, self.oid)
    }
}

fn parse_oid(column: &str, text: &str) -> Result<u32, CatalogError> {
    text.parse().map_err(|_| {
        CatalogError::new(format!(
            "column {column}: `{text}` is not an oid (an unsigned 32-bit number)"
        ))
    })
}

/// Reads the rows that `psql -q -A -t -z -0` prints for [`DESCRIBE_TYPES`]: unaligned, without
/// headers, footer or command tags (such as the `PREPARE` that `-q` silences), every field and
/// every row ended by a NUL byte, which no text value can hold.
///
/// ```
/// use tarvel_types::catalog::rows_from_psql;
///
/// let out = "23\0pg_catalog\0int4\0base\00\0{}\0{}\0{}\0{integer}\0";
/// let rows = rows_from_psql(out).unwrap();
/// assert_eq!((rows[0].oid, rows[0].name.as_str()), (23, "int4"));
/// assert_eq!(rows[0].requested, ["integer"]);
/// // Output of other settings is refused with the settings to use.
/// let err = rows_from_psql("23|pg_catalog|int4\n").unwrap_err();
/// assert!(err.to_string().contains("-q -A -t -z -0"), "{err}");
/// ```
pub fn rows_from_psql(output: &str) -> Result<Vec<TypeRow>, CatalogError> {
    let Some(output) = output.strip_suffix('\0') else {
        if output.is_empty() {
            return Ok(Vec::new());
        }
        return Err(CatalogError::new(
            "psql's output does not end with a NUL byte: run psql with -q -A -t -z -0",
        ));
    };
    let fields: Vec<&str> = output.split('\0').collect();
    if fields.len() % COLUMNS.len() != 0 {
        return Err(CatalogError::new(format!(
            "psql printed {} fields, not a multiple of {}: run psql with -q -A -t -z -0",
            fields.len(),
            COLUMNS.len()
        )));
    }
    fields
        .chunks(COLUMNS.len())
        .map(TypeRow::from_text)
        .collect()
}

/// Parses a one-dimensional array literal as the server writes a `text[]` or `oid[]`: `{}`, or
/// elements between braces separated by commas, each either bare or in double quotes with `\`
/// escaping the next character. A bare `NULL` element, a nested array and a dimension prefix
/// (`[0:1]={a,b}`) are refused, since the catalog query produces none of them.
///
/// ```
/// use tarvel_types::catalog::parse_array;
///
/// assert_eq!(parse_array(r#"{a,"b c","d\"e",""}"#).unwrap(), ["a", "b c", "d\"e", ""]);
/// assert_eq!(parse_array("{}").unwrap(), Vec::<String>::new());
/// assert!(parse_array("{a,NULL}").is_err());
/// ```
pub fn parse_array(text: &str) -> Result<Vec<String>, CatalogError> {
    let fail = |why: &str| CatalogError::new(format!("array literal `{text}`: {why}"));
    let inner = text
        .strip_prefix('{')
        .and_then(|t| t.strip_suffix('}'))
        .ok_or_else(|| fail("not between braces"))?;
    let mut items = Vec::new();
    if inner.is_empty() {
        return Ok(items);
    }
    let mut chars = inner.chars().peekable();
    loop {
        let mut item = String::new();
        if chars.peek() == Some(&'"') {
            chars.next();
            loop {
                match chars.next() {
                    Some('"') => break,
                    Some('\\') => item.push(chars.next().ok_or_else(|| fail("ends in an escape"))?),
                    Some(c) => item.push(c),
                    None => return Err(fail("a quoted element is not closed")),
                }
            }
        } else {
            while let Some(&c) = chars.peek() {
                match c {
                    ',' => break,
                    '"' | '\\' | '{' | '}' => {
                        return Err(fail(&format!("a bare element holds `{c}`")))
                    }
                    _ => item.push(c),
                }
                chars.next();
            }
            if item.is_empty() {
                return Err(fail("an empty bare element"));
            }
            if item.eq_ignore_ascii_case("NULL") {
                return Err(fail("a NULL element"));
            }
        }
        items.push(item);
        match chars.next() {
            None => return Ok(items),
            Some(',') => {}
            Some(c) => return Err(fail(&format!("`{c}` after an element"))),
        }
    }
}

/// Writes `names` as an array literal for the parameter of [`DESCRIBE_TYPES`] (every element
/// quoted), the value to bind in text format or to hand to psql as a variable.
///
/// ```
/// use tarvel_types::catalog::{names_parameter, parse_array};
///
/// let names = ["mood", r#""Direction""#, "a\\b"];
/// assert_eq!(names_parameter(&names), r#"{"mood","\"Direction\"","a\\b"}"#);
/// assert_eq!(parse_array(&names_parameter(&names)).unwrap(), names);
/// ```
pub fn names_parameter<S: AsRef<str>>(names: &[S]) -> String {
    let mut out = String::from("{");
    for (i, name) in names.iter().enumerate() {
        if i > 0 {
            out.push(',');
        }
        out.push('"');
        for c in name.as_ref().chars() {
            if c == '"' || c == '\\' {
                out.push('\\');
            }
            out.push(c);
        }
        out.push('"');
    }
    out.push('}');
    out
}

/// The types that the rows of [`DESCRIBE_TYPES`] describe, each resolved with the types it
/// refers to.
///
/// ```
/// use tarvel_types::catalog::{Catalog, TypeRow};
/// use tarvel_types::{Kind, Type};
///
/// // `CREATE TYPE floatrange AS RANGE (subtype = float8)` and its multirange, asked for by
/// // the multirange's name.
/// let row = |oid, name: &str, kind: &str, related, requested: &[&str]| TypeRow {
///     oid,
///     schema: "public".into(),
///     name: name.into(),
///     kind: kind.into(),
///     related,
///     requested: requested.iter().map(|r| r.to_string()).collect(),
///     ..TypeRow::default()
/// };
/// let catalog = Catalog::from_rows([
///     row(16450, "floatmultirange", "multirange", 16440, &["floatmultirange"]),
///     row(16440, "floatrange", "range", 701, &[]),
/// ])
/// .unwrap();
/// let range = catalog.by_oid(16440).unwrap();
/// assert_eq!(range.kind(), &Kind::Range(Type::FLOAT8));
/// assert_eq!(
///     catalog.get("floatmultirange").unwrap().kind(),
///     &Kind::Multirange(range.clone())
/// );
/// // Every type described or referred to: the two and float8.
/// assert_eq!(catalog.types().count(), 3);
/// // Only requested names are looked up by name.
/// assert!(catalog.get("floatrange").is_err());
/// ```
#[derive(Debug, Clone, Default)]
pub struct Catalog {
    by_oid: HashMap<u32, Type>,
    by_name: HashMap<String, u32>,
}

impl Catalog {
    /// Resolves every row into a [`Type`]: referenced types first (found among the rows, or
    /// built in), built-in types as the constants of [`Type`]. A type that a row refers to but
    /// no row describes, a row that lacks what its kind needs, two rows of one oid, or types
    /// that refer to each other in a cycle are errors.
    pub fn from_rows<I: IntoIterator<Item = TypeRow>>(rows: I) -> Result<Catalog, CatalogError> {
        let mut table: HashMap<u32, TypeRow> = HashMap::new();
        for row in rows {
            if let Some(before) = table.get(&row.oid) {
                return Err(CatalogError::new(format!(
                    "oid {} is described twice, as {} and as {}",
                    row.oid,
                    before.describe(),
                    row.describe()
                )));
            }
            table.insert(row.oid, row);
        }
        let mut resolver = Resolver {
            table: &table,
            done: HashMap::new(),
        };
        let mut oids: Vec<u32> = table.keys().copied().collect();
        oids.sort_unstable();
        for &oid in &oids {
            resolver.resolve(oid)?;
        }
        let mut by_name = HashMap::new();
        for row in oids.iter().map(|oid| &table[oid]) {
            for name in &row.requested {
                if let Some(other) = by_name.insert(name.clone(), row.oid) {
                    if other != row.oid {
                        return Err(CatalogError::new(format!(
                            "the name `{name}` was resolved to two types, oids {other} and {}",
                            row.oid
                        )));
                    }
                }
            }
        }
        Ok(Catalog {
            by_oid: resolver
                .done
                .into_iter()
                .map(|(oid, (ty, _))| (oid, ty))
                .collect(),
            by_name,
        })
    }

    /// The type that the server resolved `name` to, `name` written as it was in the query's
    /// parameter.
    pub fn get(&self, name: &str) -> Result<&Type, CatalogError> {
        self.by_name
            .get(name)
            .and_then(|oid| self.by_oid.get(oid))
            .ok_or_else(|| {
                CatalogError::new(format!(
                    "no type named `{name}` was described: the server knows no such type, \
                     or the name was not among the query's parameter"
                ))
            })
    }

    /// The type of oid `oid`, if the rows described it or it is built in and referenced.
    pub fn by_oid(&self, oid: u32) -> Option<&Type> {
        self.by_oid.get(&oid)
    }

    /// Every type described, in no particular order.
    pub fn types(&self) -> impl Iterator<Item = &Type> {
        self.by_oid.values()
    }
}

/// How deeply types may nest (a domain over a domain, a composite with an attribute of a
/// composite, ...). A deeper description is refused: dropping, comparing or printing a [`Type`]
/// walks its nesting, and no real type nests anywhere near this deep.
pub const MAX_DEPTH: usize = 100;

/// The state of one resolution: the rows by oid, and the types resolved so far with their
/// nesting depth (0 for a built-in type).
struct Resolver<'r> {
    table: &'r HashMap<u32, TypeRow>,
    done: HashMap<u32, (Type, usize)>,
}

impl Resolver<'_> {
    /// Resolves `root` and everything it refers to, depth first without recursion, so that no
    /// chain of rows, however long, can exhaust the stack. `path` holds the types being
    /// resolved, each waiting for the ones above it: a reference back into it is a cycle.
    fn resolve(&mut self, root: u32) -> Result<(), CatalogError> {
        let mut stack: Vec<(u32, bool)> = vec![(root, false)];
        let mut path: Vec<u32> = Vec::new();
        while let Some((oid, children_done)) = stack.pop() {
            if children_done {
                let row = &self.table[&oid];
                let depth = 1 + references(row)?
                    .iter()
                    .map(|dep| self.done[dep].1)
                    .max()
                    .unwrap_or(0);
                if depth > MAX_DEPTH {
                    return Err(CatalogError::new(format!(
                        "{} nests types {depth} deep, more than {MAX_DEPTH}",
                        row.describe()
                    )));
                }
                let ty = self.build(row)?;
                self.done.insert(oid, (ty, depth));
                path.pop();
                continue;
            }
            if self.done.contains_key(&oid) {
                continue;
            }
            let Some(row) = self.table.get(&oid) else {
                // Only a reference can name an oid without a row: the roots are the rows.
                let builtin = Type::from_oid(oid).ok_or_else(|| {
                    let by = path.last().map(|by| self.table[by].describe());
                    CatalogError::new(format!(
                        "type oid {oid}, referred to by {}, is described by no row",
                        by.unwrap_or_default()
                    ))
                })?;
                self.done.insert(oid, (builtin, 0));
                continue;
            };
            if path.len() == MAX_DEPTH {
                return Err(CatalogError::new(format!(
                    "{} nests types more than {MAX_DEPTH} deep",
                    self.table[&path[0]].describe()
                )));
            }
            path.push(oid);
            stack.push((oid, true));
            for dep in references(row)? {
                if path.contains(&dep) {
                    let cycle: Vec<String> = path
                        .iter()
                        .skip_while(|&&p| p != dep)
                        .map(|p| self.table[p].describe())
                        .collect();
                    return Err(CatalogError::new(format!(
                        "types refer to each other in a cycle: {} -> {}",
                        cycle.join(" -> "),
                        self.table[&dep].describe()
                    )));
                }
                if !self.done.contains_key(&dep) {
                    stack.push((dep, false));
                }
            }
        }
        Ok(())
    }

    /// Builds the type of `row`, whose references are all resolved.
    fn build(&self, row: &TypeRow) -> Result<Type, CatalogError> {
        let related = || self.done[&row.related].0.clone();
        let kind = match row.kind.as_str() {
            "base" => Kind::Simple,
            "pseudo" => Kind::Pseudo,
            "enum" => Kind::Enum(row.labels.clone()),
            "array" => Kind::Array(related()),
            "domain" => Kind::Domain(related()),
            "range" => Kind::Range(related()),
            "multirange" => Kind::Multirange(related()),
            "composite" => Kind::Composite(
                row.attribute_names
                    .iter()
                    .zip(&row.attribute_types)
                    .map(|(name, oid)| Field::new(name.clone(), self.done[oid].0.clone()))
                    .collect(),
            ),
            // `references` has refused every other kind already.
            _ => {
                return Err(CatalogError::new(format!(
                    "{} has an unknown kind",
                    row.describe()
                )))
            }
        };
        // A built-in oid is the built-in type, as the server defines it: a row that says
        // otherwise (another name, schema or kind, an array of another element) comes from
        // no server this library knows, and is refused rather than trusted or mended.
        if let Some(builtin) = Type::from_oid(row.oid) {
            if builtin.name() != row.name
                || builtin.schema() != row.schema
                || builtin.kind() != &kind
            {
                return Err(CatalogError::new(format!(
                    "the row of oid {} describes {} as {}, but that oid is the built-in type \
                     `{}.{}`, {}",
                    row.oid,
                    row.describe(),
                    describe_kind(&kind),
                    builtin.schema(),
                    builtin.name(),
                    describe_kind(builtin.kind())
                )));
            }
            return Ok(builtin);
        }
        Ok(Type::new(
            row.name.clone(),
            row.oid,
            kind,
            row.schema.clone(),
        ))
    }
}

/// The oids that `row` refers to, after checking that the row holds what its kind needs and
/// nothing that belongs to another kind.
fn references(row: &TypeRow) -> Result<Vec<u32>, CatalogError> {
    let incomplete = |what: &str| {
        CatalogError::new(format!(
            "the row of {} (kind {}) {what}",
            row.describe(),
            row.kind
        ))
    };
    let needs_related = matches!(
        row.kind.as_str(),
        "array" | "domain" | "range" | "multirange"
    );
    match row.kind.as_str() {
        "base" | "pseudo" | "enum" | "composite" | "array" | "domain" | "range" | "multirange" => {}
        _ => return Err(incomplete("has an unknown kind")),
    }
    if needs_related && row.related == 0 {
        return Err(incomplete(
            "names no related type (element, base, subtype or range)",
        ));
    }
    if !needs_related && row.related != 0 {
        return Err(incomplete("names a related type, which its kind has not"));
    }
    if row.kind != "enum" && !row.labels.is_empty() {
        return Err(incomplete("has enum labels"));
    }
    if row.attribute_names.len() != row.attribute_types.len() {
        return Err(incomplete(&format!(
            "has {} attribute names but {} attribute types",
            row.attribute_names.len(),
            row.attribute_types.len()
        )));
    }
    if row.kind != "composite" && !row.attribute_names.is_empty() {
        return Err(incomplete("has attributes"));
    }
    let mut refs = row.attribute_types.clone();
    if needs_related {
        refs.push(row.related);
    }
    Ok(refs)
}

/// What a kind is, for messages: "an array of `int4`", ...
fn describe_kind(kind: &Kind) -> String {
    match kind {
        Kind::Simple => "a base type".into(),
        Kind::Pseudo => "a pseudo-type".into(),
        Kind::Enum(_) => "an enum".into(),
        Kind::Composite(_) => "a composite".into(),
        Kind::Array(of) => format!("an array of `{}`", of.name()),
        Kind::Range(of) => format!("a range of `{}`", of.name()),
        Kind::Multirange(of) => format!("a multirange of `{}`", of.name()),
        Kind::Domain(of) => format!("a domain over `{}`", of.name()),
    }
}

/// Rows of [`DESCRIBE_TYPES`] that cannot be read or resolved, or a name they do not describe.
///
/// ```
/// use tarvel_types::catalog::{Catalog, TypeRow};
///
/// // A domain over a type that no row describes and that is not built in.
/// let row = TypeRow {
///     oid: 16401,
///     schema: "public".into(),
///     name: "d".into(),
///     kind: "domain".into(),
///     related: 16400,
///     ..TypeRow::default()
/// };
/// let err = Catalog::from_rows([row]).unwrap_err();
/// assert_eq!(
///     err.to_string(),
///     "type oid 16400, referred to by `public.d` (oid 16401), is described by no row"
/// );
/// ```
#[derive(Debug, Clone, PartialEq, Eq)]
pub struct CatalogError {
    message: String,
}

impl CatalogError {
    fn new(message: impl Into<String>) -> CatalogError {
        CatalogError {
            message: message.into(),
        }
    }

    fn in_column(self, column: &str) -> CatalogError {
        CatalogError::new(format!("column {column}: {}", self.message))
    }
}

impl fmt::Display for CatalogError {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        f.write_str(&self.message)
    }
}

impl Error for CatalogError {}

#[cfg(test)]
mod tests {
    use super::*;

    fn row(oid: u32, name: &str, kind: &str) -> TypeRow {
        TypeRow {
            oid,
            schema: "public".into(),
            name: name.into(),
            kind: kind.into(),
            requested: vec![name.into()],
            ..TypeRow::default()
        }
    }

    fn related(mut r: TypeRow, related: u32) -> TypeRow {
        r.related = related;
        r
    }

    fn composite(oid: u32, name: &str, attributes: &[(&str, u32)]) -> TypeRow {
        let mut r = row(oid, name, "composite");
        r.attribute_names = attributes.iter().map(|(n, _)| n.to_string()).collect();
        r.attribute_types = attributes.iter().map(|(_, t)| *t).collect();
        r
    }

    fn builtin(mut r: TypeRow) -> TypeRow {
        r.schema = "pg_catalog".into();
        r
    }

    fn enum_row(oid: u32, name: &str, labels: &[&str]) -> TypeRow {
        let mut r = row(oid, name, "enum");
        r.labels = labels.iter().map(|l| l.to_string()).collect();
        r
    }

    #[test]
    fn references_resolve_in_any_row_order() {
        // A composite of a domain of an enum and an array of that composite, given before
        // the rows they refer to; int4 and text come from their constants without rows.
        let rows = vec![
            related(row(103, "_outer", "array"), 102),
            composite(102, "outer", &[("d", 101), ("n", 23), ("t", 25)]),
            related(row(101, "dmood", "domain"), 100),
            enum_row(100, "mood", &["happy", "sad"]),
        ];
        let mood = Type::new(
            "mood".into(),
            100,
            Kind::Enum(vec!["happy".into(), "sad".into()]),
            "public".into(),
        );
        let dmood = Type::new("dmood".into(), 101, Kind::Domain(mood), "public".into());
        let outer = Type::new(
            "outer".into(),
            102,
            Kind::Composite(vec![
                Field::new("d".into(), dmood),
                Field::new("n".into(), Type::INT4),
                Field::new("t".into(), Type::TEXT),
            ]),
            "public".into(),
        );
        let array = Type::new(
            "_outer".into(),
            103,
            Kind::Array(outer.clone()),
            "public".into(),
        );
        for rows in [rows.clone(), rows.into_iter().rev().collect()] {
            let catalog = Catalog::from_rows(rows).unwrap();
            assert_eq!(catalog.get("outer").unwrap(), &outer);
            assert_eq!(catalog.get("_outer").unwrap(), &array);
            assert_eq!(catalog.by_oid(23), Some(&Type::INT4));
            assert_eq!(catalog.types().count(), 6);
        }
    }

    #[test]
    fn built_in_rows_become_the_constants_and_other_base_types_are_simple() {
        let mut int4 = row(23, "int4", "base");
        int4.schema = "pg_catalog".into();
        int4.requested = vec!["integer".into(), "int4".into()];
        let mut numeric = row(1700, "numeric", "base");
        numeric.schema = "pg_catalog".into();
        let catalog = Catalog::from_rows([int4, numeric]).unwrap();
        assert_eq!(catalog.get("integer").unwrap(), &Type::INT4);
        assert_eq!(catalog.get("int4").unwrap(), &Type::INT4);
        assert_eq!(catalog.get("numeric").unwrap().kind(), &Kind::Simple);
        assert_eq!(catalog.get("numeric").unwrap().oid(), 1700);
    }

    #[test]
    fn multiranges_are_described_beside_other_types() {
        // A user's range and its multirange, an enum asked for with them, and the built-in
        // multirange of int4 with its range: none poisons the others.
        let rows = vec![
            related(row(200, "floatrange", "range"), 701),
            related(row(201, "floatmultirange", "multirange"), 200),
            enum_row(100, "mood", &["happy"]),
            builtin(related(row(4451, "int4multirange", "multirange"), 3904)),
            builtin(related(row(3904, "int4range", "range"), 23)),
        ];
        let catalog = Catalog::from_rows(rows).unwrap();
        let range = catalog.get("floatrange").unwrap().clone();
        assert_eq!(range.kind(), &Kind::Range(Type::FLOAT8));
        assert_eq!(
            catalog.get("floatmultirange").unwrap().kind(),
            &Kind::Multirange(range)
        );
        assert_eq!(
            catalog.get("mood").unwrap().kind(),
            &Kind::Enum(vec!["happy".into()])
        );
        assert_eq!(
            catalog.get("int4multirange").unwrap(),
            &Type::INT4MULTIRANGE
        );
    }

    #[test]
    fn bad_rows_are_errors_that_say_what_is_wrong() {
        let mut wrong_builtin = row(23, "int4", "base");
        wrong_builtin.schema = "public".into();
        let mut two_kinds = enum_row(100, "e", &["a"]);
        two_kinds.related = 23;
        let mut labels_on_domain = related(row(100, "d", "domain"), 23);
        labels_on_domain.labels = vec!["a".into()];
        let mut uneven = composite(100, "c", &[("a", 23)]);
        uneven.attribute_types.push(25);
        #[rustfmt::skip]
        let cases: Vec<(Vec<TypeRow>, &str)> = vec![
            (vec![composite(100, "c", &[("a", 999)])],
             "type oid 999, referred to by `public.c` (oid 100), is described by no row"),
            (vec![related(row(100, "d", "domain"), 0)],
             "`public.d` (oid 100) (kind domain) names no related type"),
            (vec![row(100, "r", "multirange")], "(kind multirange) names no related type"),
            (vec![row(100, "x", "table")], "(kind table) has an unknown kind"),
            (vec![wrong_builtin], "that oid is the built-in type `pg_catalog.int4`"),
            (vec![builtin(row(23, "int4", "enum"))],
             "describes `pg_catalog.int4` (oid 23) as an enum, but that oid is the built-in \
              type `pg_catalog.int4`, a base type"),
            (vec![builtin(related(row(1007, "_int4", "array"), 25))],
             "describes `pg_catalog._int4` (oid 1007) as an array of `text`, but that oid is \
              the built-in type `pg_catalog._int4`, an array of `int4`"),
            (vec![builtin(row(3904, "int4range", "base"))],
             "as a base type, but that oid is the built-in type `pg_catalog.int4range`, a \
              range of `int4`"),
            (vec![two_kinds], "names a related type, which its kind has not"),
            (vec![labels_on_domain], "has enum labels"),
            (vec![uneven], "has 1 attribute names but 2 attribute types"),
            (vec![row(100, "a", "base"), row(100, "b", "base")],
             "oid 100 is described twice"),
            (vec![row(100, "a", "pseudo"), TypeRow { requested: vec!["a".into()], ..row(101, "b", "pseudo") }],
             "the name `a` was resolved to two types, oids 100 and 101"),
            (vec![related(row(100, "d", "domain"), 100)],
             "a cycle: `public.d` (oid 100) -> `public.d` (oid 100)"),
            (vec![
                composite(100, "a", &[("x", 23), ("b", 101)]),
                related(row(101, "b", "array"), 102),
                related(row(102, "c", "domain"), 100),
             ],
             "a cycle: `public.a` (oid 100) -> `public.b` (oid 101) -> `public.c` (oid 102) \
              -> `public.a` (oid 100)"),
        ];
        for (rows, message) in cases {
            let err = Catalog::from_rows(rows.clone()).unwrap_err().to_string();
            assert!(err.contains(message), "{rows:?}:\n{err}");
        }
    }

    #[test]
    fn nesting_is_limited_and_resolved_without_recursion() {
        let chain = |n: u32| -> Vec<TypeRow> {
            (0..n)
                .map(|i| related(row(1_000_000 + i, &format!("d{i}"), "domain"), 999_999 + i))
                .map(|mut r| {
                    if r.oid == 1_000_000 {
                        r.related = 23;
                    }
                    r
                })
                .collect()
        };
        let catalog = Catalog::from_rows(chain(MAX_DEPTH as u32)).unwrap();
        let mut ty = catalog.get(&format!("d{}", MAX_DEPTH - 1)).unwrap().clone();
        let mut depth = 0;
        while let Kind::Domain(base) = ty.kind() {
            ty = base.clone();
            depth += 1;
        }
        assert_eq!((depth, ty), (MAX_DEPTH, Type::INT4));

        // A chain far too long for a recursive walk is refused, not a stack overflow.
        // Resolved from its deep end (`a`, the lowest oid, first), the walk stops at the limit;
        // from its shallow end, the first type past the limit is refused.
        let mut rows = chain(10_000);
        rows.push(related(row(1, "a", "domain"), 1_000_000 + 9_999));
        let err = Catalog::from_rows(rows).unwrap_err().to_string();
        assert!(
            err.contains("`public.a` (oid 1) nests types more than 100 deep"),
            "{err}"
        );
        let err = Catalog::from_rows(chain(10_000)).unwrap_err().to_string();
        assert!(
            err.contains("`public.d100` (oid 1000100) nests types 101 deep"),
            "{err}"
        );
    }

    #[test]
    fn text_fields_parse_and_bad_text_is_refused() {
        let fields = [
            "16390",
            "public",
            "place",
            "composite",
            "0",
            "{}",
            r#"{n,"we ird","a\\b"}"#,
            "{23,16386,25}",
            r#"{place,"public.place"}"#,
        ];
        let parsed = TypeRow::from_text(&fields).unwrap();
        assert_eq!(parsed.attribute_names, ["n", "we ird", "a\\b"]);
        assert_eq!(parsed.attribute_types, [23, 16386, 25]);
        assert_eq!(parsed.requested, ["place", "public.place"]);

        for (index, text, message) in [
            (0, "-1", "column oid: `-1` is not an oid"),
            (4, "", "column related: `` is not an oid"),
            (7, "{23,x}", "column attribute_types: `x` is not an oid"),
            (
                5,
                "{a",
                "column labels: array literal `{a`: not between braces",
            ),
            (5, r#"{"a}"#, "a quoted element is not closed"),
            (5, r#"{"a\}"#, "ends in an escape"),
            (5, "{a,}", "an empty bare element"),
            (5, "{a,NULL}", "a NULL element"),
            (5, "{{a}}", "a bare element holds `{`"),
            (5, r#"{"a"b}"#, "`b` after an element"),
            (5, "[0:0]={a}", "not between braces"),
        ] {
            let mut bad = fields;
            bad[index] = text;
            let err = TypeRow::from_text(&bad).unwrap_err().to_string();
            assert!(err.contains(message), "{text}: {err}");
        }
        let err = TypeRow::from_text(&fields[..8]).unwrap_err().to_string();
        assert!(err.contains("has 9 fields"), "{err}");
    }

    #[test]
    fn psql_output_splits_into_rows() {
        assert_eq!(rows_from_psql("").unwrap(), []);
        let one = "23|pg_catalog|int4|base|0|{}|{}|{}|{int4}|".replace('|', "\0");
        let rows = rows_from_psql(&one.repeat(2)).unwrap();
        assert_eq!(rows.len(), 2);
        assert_eq!(rows[0].requested, ["int4"]);
        assert!(rows_from_psql(&one[..one.len() - 1])
            .unwrap_err()
            .to_string()
            .contains("does not end with a NUL"));
        assert!(rows_from_psql(&one[3..])
            .unwrap_err()
            .to_string()
            .contains("8 fields, not a multiple of 9"));
    }

    #[test]
    fn names_parameter_round_trips_through_the_parser() {
        let names = ["", "a,b", "{x}", "\"q\"", "back\\slash", "NULL", "é \n"];
        assert_eq!(parse_array(&names_parameter(&names)).unwrap(), names);
        assert_eq!(names_parameter::<&str>(&[]), "{}");
    }
}
