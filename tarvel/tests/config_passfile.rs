//! The password file: which line answers which target, and files ignored as libpq ignores them.

#![cfg(unix)]

use std::os::unix::fs::PermissionsExt;
use std::path::{Path, PathBuf};

use tarvel::config::Config;

/// A directory of the test's own, removed at the end.
struct TempDir(PathBuf);

impl TempDir {
    fn new(name: &str) -> TempDir {
        let dir = std::env::temp_dir().join(format!("tarvel-{name}-{}", std::process::id()));
        let _ = std::fs::remove_dir_all(&dir);
        std::fs::create_dir_all(&dir).unwrap();
        TempDir(dir)
    }
}

impl Drop for TempDir {
    fn drop(&mut self) {
        let _ = std::fs::remove_dir_all(&self.0);
    }
}

fn write(path: &Path, text: &str, mode: u32) {
    std::fs::write(path, text).unwrap();
    std::fs::set_permissions(path, std::fs::Permissions::from_mode(mode)).unwrap();
}

/// The password `config` finds for its first target, as text.
fn first_password(config: &Config) -> Option<String> {
    let target = config.targets().remove(0);
    config
        .password(&target)
        .map(|p| String::from_utf8(p.as_bytes().to_vec()).unwrap())
}

#[test]
fn lines_are_matched_against_each_target() {
    let dir = TempDir::new("passfile-match");
    let file = dir.0.join("pgpass");
    write(
        &file,
        "localhost:5432:*:alice:default-socket\n\
         /tmp:5433:*:alice:other-socket\n\
         db:5432:shop:alice:db-shop\n\
         10.1.2.3:*:*:alice:by-address\n\
         named:*:*:alice:by-name\n\
         *:*:*:bob:bob-anywhere\n",
        0o600,
    );
    let passfile = file.display();
    // (string, password found)
    let cases: &[(&str, Option<&str>)] = &[
        ("user=alice", Some("default-socket")),
        (
            "user=alice host=/var/run/postgresql",
            Some("default-socket"),
        ),
        ("user=alice host=localhost", Some("default-socket")),
        ("user=alice host=/tmp port=5433", Some("other-socket")),
        ("user=alice host=/tmp", None),
        ("user=alice host=db dbname=shop", Some("db-shop")),
        ("user=alice host=db dbname=other", None),
        ("user=alice hostaddr=10.1.2.3 port=1", Some("by-address")),
        ("user=alice host=named hostaddr=10.1.2.3", Some("by-name")),
        ("user=bob host=x", Some("bob-anywhere")),
        ("user=alice password=given", Some("given")),
        (
            "user=alice password='' host=db dbname=shop",
            Some("db-shop"),
        ),
    ];
    for &(s, want) in cases {
        let config: Config = format!("{s} passfile={passfile}").parse().unwrap();
        assert_eq!(first_password(&config).as_deref(), want, "{s}");
    }
    // Each of several hosts gets its own line.
    let config: Config = format!("user=alice host=db,named dbname=shop passfile={passfile}")
        .parse()
        .unwrap();
    let found: Vec<_> = config
        .targets()
        .iter()
        .map(|t| config.password(t))
        .collect();
    assert_eq!(found[0].as_ref().unwrap().as_bytes(), b"db-shop");
    assert_eq!(found[1].as_ref().unwrap().as_bytes(), b"by-name");
}

#[test]
fn files_others_may_read_or_that_are_missing_are_ignored() {
    let dir = TempDir::new("passfile-modes");
    let file = dir.0.join("pgpass");
    let s = format!("user=u host=h passfile={}", file.display());
    let config: Config = s.parse().unwrap();
    assert_eq!(first_password(&config), None, "missing file");
    for (mode, found) in [(0o600, true), (0o400, true), (0o640, false), (0o604, false)] {
        write(&file, "*:*:*:*:pw\n", mode);
        assert_eq!(first_password(&config).is_some(), found, "mode {mode:o}");
    }
    // A directory is not a password file.
    let config: Config = format!("user=u passfile={}", dir.0.display())
        .parse()
        .unwrap();
    assert_eq!(first_password(&config), None);
}

#[test]
fn the_file_is_found_through_home_and_pgpassfile() {
    let dir = TempDir::new("passfile-env");
    write(&dir.0.join(".pgpass"), "*:*:*:*:from-home\n", 0o600);
    write(&dir.0.join("other"), "*:*:*:*:from-pgpassfile\n", 0o600);
    let home = dir.0.display().to_string();
    let env = |name: &str| (name == "HOME").then(|| home.clone());
    let config = Config::parse_with_env("host=h", env).unwrap();
    assert_eq!(first_password(&config).as_deref(), Some("from-home"));
    let other = dir.0.join("other").display().to_string();
    let env = |name: &str| match name {
        "HOME" => Some(home.clone()),
        "PGPASSFILE" => Some(other.clone()),
        _ => None,
    };
    let config = Config::parse_with_env("host=h", env).unwrap();
    assert_eq!(first_password(&config).as_deref(), Some("from-pgpassfile"));
    let config = Config::parse_with_env("host=h password=explicit", env).unwrap();
    assert_eq!(first_password(&config).as_deref(), Some("explicit"));
}
