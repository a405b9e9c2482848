// Compiles the derive engine (every src/*.cpp) into a static library that the proc-macro links,
// by running the host's C++ compiler directly: the crate has no build-dependencies, so nothing
// has to be built before the engine's compile starts.
//
// The sources are grouped into one chunk per core that cargo gives us (NUM_JOBS), each compiled
// as one translation unit (a generated file that includes its sources), and the chunks are
// compiled in parallel. One unit parses the standard headers once, which is a large part of a
// source's compile time. Each source keeps its private helpers in an anonymous namespace under
// names of its own, so any grouping compiles; the CMake build (tests, sanitizers, fuzzer)
// compiles the same files one by one.
//
// The compiler and its flags are found as for any C++ code built for the host: the first of
// `CXX_<host>`, `CXX_<host with underscores>`, `HOST_CXX` and `CXX`, else `c++`, `g++`, `clang++`;
// the same order for `CXXFLAGS` (added after our flags, so they can override them) and for `AR`
// (else `ar`).
//
// This script is on the critical path of every cold build, before the engine's compile starts:
// it is written with plain loops over a few vector types, which keeps its own compile short.

use std::env;
use std::fs;
use std::io::Write as _;
use std::path::{Path, PathBuf};
use std::process::{Child, Command, Stdio};

fn main() {
    println!("cargo:rerun-if-changed=build.rs");
    let src = Path::new(env!("CARGO_MANIFEST_DIR")).join("src");
    let out = PathBuf::from(env::var_os("OUT_DIR").expect("cargo sets OUT_DIR"));
    let host = env::var("HOST").expect("cargo sets HOST");

    let mut sources: Vec<PathBuf> = Vec::new();
    for entry in fs::read_dir(&src).expect("the crate's src directory is readable") {
        let path = entry.expect("the crate's src directory is readable").path();
        let name = path.to_string_lossy();
        if name.ends_with(".cpp") || name.ends_with(".hpp") {
            // An added source changes some existing file too (a header, a caller); a removed one
            // is a watched file that disappears. Watching the files, not the directory, keeps an
            // edit of the Rust bridge from recompiling the engine.
            println!("cargo:rerun-if-changed={}", name);
        }
        if name.ends_with(".cpp") {
            sources.push(path);
        }
    }
    // A stable order keeps the generated units (and so the build) reproducible.
    sources.sort();

    let compiler = find_compiler(&host);
    // One chunk per core that cargo lets us use: every chunk parses the standard headers again,
    // but the chunks run side by side, and the build waits for the slowest one.
    let jobs = match env::var("NUM_JOBS").map(|j| j.parse::<usize>()) {
        Ok(Ok(jobs)) => jobs,
        _ => 1,
    };
    let cores = std::thread::available_parallelism().map_or(1, |n| n.get());
    let units = write_units(&out, &sources, jobs.min(cores).max(1));

    let mut args = vec!["-std=c++20".to_string()];
    // g++'s -Og compiles as fast as -O0 and makes the engine several times faster; clang's -Og
    // is -O1, which more than doubles its compile time, so clang builds unoptimised.
    args.push(if compiler.is_clang { "-O0" } else { "-Og" }.to_string());
    if !compiler.is_clang {
        // Two -O1 passes that -Og leaves out for the debugger's sake (the engine is built without
        // debug information): inlining a function into its only caller, and keeping small structs
        // such as string views and tokens in registers. Together they make the engine about a
        // sixth faster and compile no slower. scripts/bench.sh times the engine with the same flags.
        for flag in ["-finline-functions-called-once", "-ftree-sra"] {
            args.push(flag.to_string());
        }
    }
    for flag in ["-Wall", "-Wextra", "-ffunction-sections", "-fdata-sections"] {
        args.push(flag.to_string());
    }
    if !host.contains("windows") {
        // The engine is linked into the proc-macro, a shared library.
        args.push("-fPIC".to_string());
    }
    args.push(format!("-I{}", src.display()));
    args.extend_from_slice(&compiler.flags);

    let objects = compile(&compiler, &args, &units);
    archive(&host, &out, &objects);

    println!("cargo:rustc-link-search=native={}", out.display());
    println!("cargo:rustc-link-lib=static=tarvel_engine");
    println!("cargo:rustc-link-lib=dylib={}", compiler.stdlib);
}

/// Ends the build script with `message`, which cargo shows.
fn fail(message: String) -> ! {
    eprintln!("{}", message);
    std::process::exit(1)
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
/// telling cargo to rerun the script when any of them changes. Gives the value's words.
fn host_var(name: &str, host: &str) -> Vec<String> {
    let keys = [
        format!("{}_{}", name, host),
        format!("{}_{}", name, host.replace('-', "_")),
        format!("HOST_{}", name),
        name.to_string(),
    ];
    for key in &keys {
        println!("cargo:rerun-if-env-changed={}", key);
    }
    for key in &keys {
        if let Ok(value) = env::var(key) {
            return value.split_whitespace().map(String::from).collect();
        }
    }
    Vec::new()
}

/// The compiler of the host's variables if set, else the first of `c++`, `g++` and `clang++` that
/// passes the probe; the build fails with each compiler tried and why when none does.
fn find_compiler(host: &str) -> Compiler {
    let flags = host_var("CXXFLAGS", host);
    let mut candidates = vec![host_var("CXX", host)];
    if candidates[0].is_empty() {
        candidates = vec![
            vec!["c++".to_string()],
            vec!["g++".to_string()],
            vec!["clang++".to_string()],
        ];
    }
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
    fail(format!(
        "tarvel-derive needs a C++20 compiler for the host (set CXX to choose one); tried:{}",
        failures
    ))
}

/// Runs the compiler's preprocessor over a standard header, which proves that the compiler runs
/// and takes C++20 with the user's flags, and tells which compiler and standard library it is.
fn probe(compiler: &mut Compiler) -> Result<(), String> {
    let mut command = compiler.command();
    command
        .args(["-std=c++20", "-x", "c++", "-dM", "-E"])
        .args(&compiler.flags)
        .arg("-");
    command
        .stdin(Stdio::piped())
        .stdout(Stdio::piped())
        .stderr(Stdio::piped());
    let mut child = match command.spawn() {
        Ok(child) => child,
        Err(e) => return Err(format!("could not be run: {}", e)),
    };
    // The input is a line: it fits in the pipe, so writing cannot wait on the child's output.
    let written = child
        .stdin
        .take()
        .map(|mut stdin| stdin.write_all(b"#include <cstddef>\n"));
    let output = match child.wait_with_output() {
        Ok(output) => output,
        Err(e) => return Err(format!("could not be run: {}", e)),
    };
    if !output.status.success() || !matches!(written, Some(Ok(()))) {
        let stderr = String::from_utf8_lossy(&output.stderr);
        return Err(format!(
            "it failed ({}):\n{}",
            output.status,
            stderr.trim_end()
        ));
    }
    let macros = String::from_utf8_lossy(&output.stdout);
    let mut libcxx = false;
    let mut libstdcxx = false;
    for line in macros.lines() {
        let name = line
            .strip_prefix("#define ")
            .unwrap_or("")
            .split(' ')
            .next()
            .unwrap_or("");
        compiler.is_clang |= name == "__clang__";
        libcxx |= name == "_LIBCPP_VERSION";
        libstdcxx |= name == "__GLIBCXX__";
    }
    compiler.stdlib = if libcxx {
        "c++"
    } else if libstdcxx {
        "stdc++"
    } else {
        return Err("its C++ standard library is neither libstdc++ nor libc++".to_string());
    };
    Ok(())
}

/// An estimate of a source's share of a unit's compile time: its statements (semicolons), which
/// counts code and not data (the Unicode tables are large and compile fast).
fn compile_weight(path: &Path) -> usize {
    match fs::read(path) {
        Ok(text) => text.iter().filter(|&&b| b == b';').count() + 1,
        Err(e) => fail(format!("{} is not readable: {}", path.display(), e)),
    }
}

/// Splits the (sorted) sources into `count` chunks of about equal weight, heaviest source first
/// onto the lightest chunk, writes each chunk's translation unit (its sources in name order) into
/// OUT_DIR, and returns the units' paths. The grouping depends only on the sources.
fn write_units(out: &Path, sources: &[PathBuf], count: usize) -> Vec<PathBuf> {
    let count = count.min(sources.len()).max(1);
    let weights: Vec<usize> = sources.iter().map(|s| compile_weight(s)).collect();
    let mut chunk_of = vec![usize::MAX; sources.len()];
    let mut loads = vec![0; count];
    for _ in 0..sources.len() {
        let mut heaviest = usize::MAX;
        for i in 0..sources.len() {
            if chunk_of[i] == usize::MAX
                && (heaviest == usize::MAX || weights[i] > weights[heaviest])
            {
                heaviest = i;
            }
        }
        let mut lightest = 0;
        for c in 1..count {
            if loads[c] < loads[lightest] {
                lightest = c;
            }
        }
        chunk_of[heaviest] = lightest;
        loads[lightest] += weights[heaviest];
    }
    let mut units = Vec::new();
    for c in 0..count {
        let mut unit = String::from(
            "// Generated by build.rs: a chunk of the engine as one translation unit.\n",
        );
        for i in 0..sources.len() {
            if chunk_of[i] == c {
                unit.push_str(&format!("#include \"{}\"\n", sources[i].display()));
            }
        }
        let path = out.join(format!("tarvel_engine_{}.cpp", c));
        if let Err(e) = fs::write(&path, unit) {
            fail(format!("{} could not be written: {}", path.display(), e));
        }
        units.push(path);
    }
    units
}

/// Compiles every unit at once (there are no more units than jobs), forwarding the compiler's
/// warnings to cargo; fails the build with the compiler's messages if a unit does not compile.
/// Each compiler writes its messages to a file beside its object, so that no compiler waits on a
/// full pipe while another is being waited for.
fn compile(compiler: &Compiler, args: &[String], units: &[PathBuf]) -> Vec<PathBuf> {
    let mut children: Vec<Child> = Vec::new();
    for unit in units {
        let log = match fs::File::create(unit.with_extension("txt")) {
            Ok(log) => log,
            Err(e) => fail(format!("OUT_DIR is not writable: {}", e)),
        };
        let mut command = compiler.command();
        command
            .args(args)
            .arg("-c")
            .arg(unit)
            .arg("-o")
            .arg(unit.with_extension("o"));
        command
            .stdin(Stdio::null())
            .stdout(Stdio::null())
            .stderr(log);
        match command.spawn() {
            Ok(child) => children.push(child),
            Err(e) => fail(format!("`{}` could not be run: {}", compiler.name(), e)),
        }
    }
    let mut objects = Vec::new();
    let mut errors = String::new();
    for (unit, child) in units.iter().zip(children.iter_mut()) {
        let status = match child.wait() {
            Ok(status) => status,
            Err(e) => fail(format!(
                "`{}` could not be waited for: {}",
                compiler.name(),
                e
            )),
        };
        let messages = fs::read_to_string(unit.with_extension("txt")).unwrap_or_default();
        for line in messages.lines() {
            println!("cargo:warning={}", line);
        }
        if !status.success() {
            errors.push_str(&format!(
                "\n`{}` failed on {} ({}):\n{}",
                compiler.name(),
                unit.display(),
                status,
                messages.trim_end()
            ));
        }
        objects.push(unit.with_extension("o"));
    }
    if !errors.is_empty() {
        fail(format!("the derive engine did not compile:{}", errors));
    }
    objects
}

/// Puts the objects into `libtarvel_engine.a` with the host's archiver.
fn archive(host: &str, out: &Path, objects: &[PathBuf]) {
    let mut archiver = host_var("AR", host);
    if archiver.is_empty() {
        archiver.push("ar".to_string());
    }
    let library = out.join("libtarvel_engine.a");
    // A fresh archive: `r` would keep members of an earlier build with more chunks.
    let _ = fs::remove_file(&library);
    let mut command = Command::new(&archiver[0]);
    command
        .args(&archiver[1..])
        .arg("crs")
        .arg(&library)
        .args(objects);
    match command.output() {
        Ok(output) if output.status.success() => {}
        Ok(output) => fail(format!(
            "the archiver `{}` failed ({}):\n{}",
            archiver.join(" "),
            output.status,
            String::from_utf8_lossy(&output.stderr).trim_end()
        )),
        Err(e) => fail(format!(
            "the archiver `{}` could not be run: {}",
            archiver.join(" "),
            e
        )),
    }
}
