// Compiles the derive engine (every src/*.cpp) into a static library that the proc-macro links.

use std::fs;
use std::path::PathBuf;

fn main() {
    println!("cargo:rerun-if-changed=build.rs");

    let mut sources: Vec<PathBuf> = Vec::new();
    for entry in fs::read_dir("src").expect("the crate's src directory is readable") {
        let path = entry.expect("the crate's src directory is readable").path();
        match path.extension().and_then(|e| e.to_str()) {
            Some("cpp") => {
                println!("cargo:rerun-if-changed={}", path.display());
                sources.push(path);
            }
            Some("hpp") => println!("cargo:rerun-if-changed={}", path.display()),
            _ => {}
        }
    }
    // A stable order keeps the archive (and so the build) reproducible.
    sources.sort();

    cc::Build::new()
        .cpp(true)
        .flag_if_supported("-std=c++20")
        .opt_level(2)
        .warnings(true)
        .extra_warnings(true)
        .files(&sources)
        .compile("tarvel_engine");
}
