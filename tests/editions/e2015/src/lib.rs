//! A user crate of edition 2015: the runtime library comes in through `extern crate`, and the
//! derive macros and traits through `use` from the crate root.
#![deny(warnings)]

extern crate tarvel_types;

use tarvel_types::{FromSql, ToSql};

include!("../../shared.rs");
