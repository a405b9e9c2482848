//! Compile-fail snapshots: every misuse of the derives, one per file under `tests/ui/<topic>/`,
//! with the exact message and the exact source range it underlines. Regenerate the `.stderr`
//! files with `TRYBUILD=overwrite cargo test -p tarvel-ui-tests --test ui`.

use std::fs;
use std::path::Path;

#[test]
fn ui() {
    let t = trybuild::TestCases::new();
    t.compile_fail("tests/ui/**/*.rs");
}

/// A diagnostic must come from the derive's own error reporting, never from a panic that the
/// compiler caught.
#[test]
fn no_snapshot_shows_a_panic() {
    fn walk(dir: &Path, found: &mut usize) {
        for entry in fs::read_dir(dir).unwrap() {
            let path = entry.unwrap().path();
            if path.is_dir() {
                walk(&path, found);
            } else if path.extension().is_some_and(|e| e == "stderr") {
                *found += 1;
                let text = fs::read_to_string(&path).unwrap();
                assert!(
                    !text.contains("proc-macro derive panicked"),
                    "{}",
                    path.display()
                );
                assert!(!text.contains("panicked"), "{}", path.display());
            }
        }
    }
    let mut found = 0;
    walk(
        &Path::new(env!("CARGO_MANIFEST_DIR")).join("tests/ui"),
        &mut found,
    );
    assert!(found > 0, "no snapshots under tests/ui");
}
