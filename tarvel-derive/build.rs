// Compiles the derive engine (every src/*.cpp) into a static library that the proc-macro links,
// by running the host's C++ compiler directly: the crate has no build-dependencies, so nothing
// has to be built before the engine's compile starts.
//
// The sources are grouped into a few chunks, each compiled as one translation unit (a generated
// file that includes its sources), and the chunks are compiled in parallel. One unit parses the
// standard headers once, which is most of a source's compile time; a few units in parallel use
// the cores cargo gives us. Each source keeps its private helpers in an anonymous namespace under
// names of its own, so any grouping compiles; the CMake build (tests, sanitizers, fuzzer) compiles
// the same files one by one.
//
// The compiler and its flags are found as for any C++ code built for the host: the first of
// `CXX_<host>`, `CXX_<host with underscores>`, `HOST_CXX` and `CXX`, else `c++`, `g++`, `clang++`;
// the same order for `CXXFLAGS` (added after our flags, so they can override them) and for `AR`
// (else `ar`).

use std::env;
use std::fs;
use std::path::{Path, PathBuf};
use std::process::{Command, Output, Stdio};

/// The most chunks worth compiling: past this, each extra unit costs another parse of the
/// standard headers and saves little.
const MAX_CHUNKS: usize = 4;

fn main() {
    println!("cargo:rerun-if-changed=build.rs");
    let src = Path::new(env!("CARGO_MANIFEST_DIR")).join("src");
    let out = PathBuf::from(env::var_os("OUT_DIR").expect("cargo sets OUT_DIR"));
    let host = env::var("HOST").expect("cargo sets HOST");

    let mut sources: Vec<(PathBuf, u64)> = Vec::new();
    for entry in fs::read_dir(&src).expect("the crate's src directory is readable") {
        let path = entry.expect("the crate's src directory is readable").path();
        let ext = path.extension().and_then(|e| e.to_str());
        if ext == Some("cpp") || ext == Some("hpp") {
            // An added source changes some existing file too (a header, a caller); a removed one
            // is a watched file that disappears. Watching the files, not the directory, keeps an
            // edit of the Rust bridge from recompiling the engine.
            println!("cargo:rerun-if-changed={}", path.display());
        }
        if ext == Some("cpp") {
            let weight = compile_weight(&path);
            sources.push((path, weight));
        }
    }

    let compiler = find_compiler(&host);
    let jobs = env::var("NUM_JOBS")
        .ok()
        .and_then(|j| j.parse::<usize>().ok())
        .unwrap_or(1);
    let units = write_units(&out, chunk(sources, jobs.clamp(1, MAX_CHUNKS)));

    let mut args: Vec<String> = vec!["-std=c++20".into()];
    // g++'s -Og compiles as fast as -O0 and makes the engine several times faster; clang's -Og
    // is -O1, which more than doubles its compile time, so clang builds unoptimised.
    args.push(if compiler.is_clang { "-O0" } else { "-Og" }.into());
    args.extend(["-Wall", "-Wextra", "-ffunction-sections", "-fdata-sections"].map(String::from));
    if !host.contains("windows") {
        // The engine is linked into the proc-macro, a shared library.
        args.push("-fPIC".into());
    }
    args.push(format!("-I{}", src.display()));
    args.extend(compiler.flags.iter().cloned());

    let objects = compile(&compiler, &args, &units);
    archive(&host, &out, &objects);

    println!("cargo:rustc-link-search=native={}", out.display());
    println!("cargo:rustc-link-lib=static=tarvel_engine");
    println!("cargo:rustc-link-lib=dylib={}", compiler.stdlib);
}

/// The C++ compiler: its command words, the user's flags, and what the probe found it to be.
struct Compiler {
    /// The program and any leading words of its variable (`ccache g++`, `clang++ -m64`).
    command: Vec<String>,
    /// The user's `CXXFLAGS`, added after ours.
    flags: Vec<String>,
    /// Clang (or a compiler that says it is): picks the optimisation level.
    is_clang: bool,
    /// The C++ standard library to link: `stdc++` or `c++`.
    stdlib: &'static str,
}

impl Compiler {
    fn command(&self) -> Command {
        let mut command = Command::new(&self.command[0]);
        command.args(&self.command[1..]);
        command
    }

    fn name(&self) -> String {
        self.command.join(" ")
    }
}

/// Reads the first set of `NAME_<host>`, `NAME_<host with underscores>`, `HOST_NAME` and `NAME`,
/// telling cargo to rerun the script when any of them changes.
fn host_var(name: &str, host: &str) -> Option<String> {
    let keys = [
        format!("{name}_{host}"),
        format!("{name}_{}", host.replace('-', "_")),
        format!("HOST_{name}"),
        name.to_string(),
    ];
    for key in &keys {
        println!("cargo:rerun-if-env-changed={key}");
    }
    keys.iter().find_map(|key| env::var(key).ok())
}

fn words(value: &str) -> Vec<String> {
    value.split_whitespace().map(String::from).collect()
}

/// The compiler of the host's variables if set, else the first of `c++`, `g++` and `clang++` that
/// passes the probe; the build fails with each compiler tried and why when none does.
fn find_compiler(host: &str) -> Compiler {
    let flags = host_var("CXXFLAGS", host)
        .map(|f| words(&f))
        .unwrap_or_default();
    let candidates: Vec<Vec<String>> = match host_var("CXX", host) {
        Some(cxx) if !cxx.trim().is_empty() => vec![words(&cxx)],
        _ => ["c++", "g++", "clang++"]
            .iter()
            .map(|c| vec![c.to_string()])
            .collect(),
    };
    let mut failures = String::new();
    for command in candidates {
        let mut compiler = Compiler {
            command,
            flags: flags.clone(),
            is_clang: false,
            stdlib: "",
        };
        match probe(&mut compiler) {
            Ok(()) => return compiler,
            Err(why) => failures.push_str(&format!("\n`{}`: {}", compiler.name(), why)),
        }
    }
    panic!(
        "tarvel-derive needs a C++20 compiler for the host (set CXX to choose one); tried:{}",
        failures
    );
}

/// Runs the compiler's preprocessor over a standard header, which proves that the compiler runs
/// and takes C++20 with the user's flags, and tells which compiler and standard library it is.
fn probe(compiler: &mut Compiler) -> Result<(), String> {
    let mut command = compiler.command();
    command
        .args(["-std=c++20", "-x", "c++", "-dM", "-E"])
        .args(&compiler.flags)
        .arg("-")
        .stdin(Stdio::piped());
    let output = run_with_input(command, b"#include <cstddef>\n")?;
    if !output.status.success() {
        return Err(failure(&output));
    }
    let macros = String::from_utf8_lossy(&output.stdout);
    let defines = |name: &str| {
        let name = format!("#define {name} ");
        macros.lines().any(|line| line.starts_with(&name))
    };
    compiler.is_clang = defines("__clang__");
    compiler.stdlib = if defines("_LIBCPP_VERSION") {
        "c++"
    } else if defines("__GLIBCXX__") {
        "stdc++"
    } else {
        return Err("its C++ standard library is neither libstdc++ nor libc++".into());
    };
    Ok(())
}

fn run_with_input(mut command: Command, input: &[u8]) -> Result<Output, String> {
    use std::io::Write as _;
    let mut child = command
        .stdout(Stdio::piped())
        .stderr(Stdio::piped())
        .spawn()
        .map_err(|e| format!("could not be run: {e}"))?;
    // The input is a line: it fits in the pipe, so writing cannot wait on the child's output.
    let written = child.stdin.take().expect("stdin is piped").write_all(input);
    let output = child
        .wait_with_output()
        .map_err(|e| format!("could not be run: {e}"))?;
    written.map_err(|e| format!("could not be given its input: {e}"))?;
    Ok(output)
}

fn failure(output: &Output) -> String {
    let stderr = String::from_utf8_lossy(&output.stderr);
    format!("it failed ({}):\n{}", output.status, stderr.trim_end())
}

/// An estimate of a source's share of a unit's compile time: its statements (semicolons), which
/// counts code and not data (the Unicode tables are large and compile fast).
fn compile_weight(path: &Path) -> u64 {
    let text = fs::read(path).expect("the engine's sources are readable");
    text.iter().filter(|&&b| b == b';').count() as u64 + 1
}

/// Splits the sources into `count` chunks of about equal weight (heaviest first onto the lightest
/// chunk), each listed in name order, so that the grouping depends only on the sources.
fn chunk(mut sources: Vec<(PathBuf, u64)>, count: usize) -> Vec<Vec<PathBuf>> {
    sources.sort_by(|a, b| b.1.cmp(&a.1).then_with(|| a.0.cmp(&b.0)));
    let mut chunks: Vec<(u64, Vec<PathBuf>)> =
        vec![(0, Vec::new()); count.min(sources.len()).max(1)];
    for (path, size) in sources {
        let lightest = chunks
            .iter_mut()
            .min_by_key(|c| c.0)
            .expect("at least one chunk");
        lightest.0 += size;
        lightest.1.push(path);
    }
    chunks
        .into_iter()
        .map(|(_, mut paths)| {
            paths.sort();
            paths
        })
        .collect()
}

/// Writes each chunk's translation unit into OUT_DIR, and returns their paths.
fn write_units(out: &Path, chunks: Vec<Vec<PathBuf>>) -> Vec<PathBuf> {
    let mut units = Vec::new();
    for (i, chunk) in chunks.iter().enumerate() {
        let mut unit = String::from(
            "// Generated by build.rs: a chunk of the engine as one translation unit.\n",
        );
        for source in chunk {
            unit.push_str(&format!("#include \"{}\"\n", source.display()));
        }
        let path = out.join(format!("tarvel_engine_{i}.cpp"));
        fs::write(&path, unit).expect("OUT_DIR is writable");
        units.push(path);
    }
    units
}

/// Compiles every unit at once (there are no more units than jobs), forwarding the compiler's
/// warnings to cargo; fails the build with the compiler's messages if a unit does not compile.
/// Each compiler writes its messages to a file beside its object, so that no compiler waits on a
/// full pipe while another is being waited for.
fn compile(compiler: &Compiler, args: &[String], units: &[PathBuf]) -> Vec<PathBuf> {
    let mut runs = Vec::new();
    for unit in units {
        let object = unit.with_extension("o");
        let messages = unit.with_extension("txt");
        let log = fs::File::create(&messages).expect("OUT_DIR is writable");
        let child = compiler
            .command()
            .args(args)
            .arg("-c")
            .arg(unit)
            .arg("-o")
            .arg(&object)
            .stdin(Stdio::null())
            .stdout(Stdio::null())
            .stderr(log)
            .spawn()
            .unwrap_or_else(|e| panic!("`{}` could not be run: {}", compiler.name(), e));
        runs.push((unit, object, messages, child));
    }
    let mut objects = Vec::new();
    let mut errors = String::new();
    for (unit, object, messages, mut child) in runs {
        let status = child
            .wait()
            .unwrap_or_else(|e| panic!("`{}` could not be waited for: {}", compiler.name(), e));
        let text = fs::read_to_string(&messages).unwrap_or_default();
        for line in text.lines() {
            println!("cargo:warning={line}");
        }
        if !status.success() {
            errors.push_str(&format!(
                "\n`{}` failed on {} ({}):\n{}",
                compiler.name(),
                unit.display(),
                status,
                text.trim_end()
            ));
        }
        objects.push(object);
    }
    if !errors.is_empty() {
        panic!("the derive engine did not compile:{}", errors);
    }
    objects
}

/// Puts the objects into `libtarvel_engine.a` with the host's archiver.
fn archive(host: &str, out: &Path, objects: &[PathBuf]) {
    let archiver = host_var("AR", host)
        .filter(|a| !a.trim().is_empty())
        .unwrap_or_else(|| "ar".into());
    let archiver = words(&archiver);
    let library = out.join("libtarvel_engine.a");
    // A fresh archive: `r` would keep members of an earlier build with more chunks.
    let _ = fs::remove_file(&library);
    let output = Command::new(&archiver[0])
        .args(&archiver[1..])
        .arg("crs")
        .arg(&library)
        .args(objects)
        .output()
        .unwrap_or_else(|e| {
            panic!(
                "the archiver `{}` could not be run: {e}",
                archiver.join(" ")
            )
        });
    if !output.status.success() {
        panic!("the archiver `{}` {}", archiver.join(" "), failure(&output));
    }
}
