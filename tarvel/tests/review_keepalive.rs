//! TCP keepalives are on, as libpq's `keepalives=1` default: a server that vanishes without
//! a word (a network that drops everything) is found by the operating system's probes instead
//! of a read that waits for ever. Read from Linux's socket table.

mod common;

use std::collections::HashSet;

use tarvel::Client;

/// The inodes of this process's sockets.
fn own_sockets() -> HashSet<String> {
    std::fs::read_dir("/proc/self/fd")
        .unwrap()
        .filter_map(|e| std::fs::read_link(e.ok()?.path()).ok())
        .filter_map(|link| {
            let link = link.to_string_lossy().into_owned();
            Some(link.strip_prefix("socket:[")?.strip_suffix(']')?.to_owned())
        })
        .collect()
}

#[test]
fn tcp_connections_keep_alive() {
    if !common::server() || !std::path::Path::new("/proc/self/net/tcp").exists() {
        return;
    }
    let var = |n: &str| std::env::var(n).unwrap();
    let port: u16 = var("TARVEL_PG_TCP_PORT").parse().unwrap();
    let mut c = Client::connect(&format!(
        "host={} port={port} user={} password={} sslmode=disable dbname=postgres",
        var("TARVEL_PG_TCP_HOST"),
        var("TARVEL_PG_SCRAM_USER"),
        var("TARVEL_PG_SCRAM_PASSWORD"),
    ))
    .unwrap();
    c.batch_execute("SELECT 1").unwrap();
    let ours = own_sockets();
    let table = std::fs::read_to_string("/proc/self/net/tcp").unwrap();
    let remote = format!(":{port:04X}");
    // Columns: sl local rem st queues tr:when retrnsmt uid timeout inode ...
    let timers: Vec<String> = table
        .lines()
        .skip(1)
        .map(|l| l.split_whitespace().collect::<Vec<_>>())
        .filter(|f| f.len() > 9 && f[2].ends_with(&remote) && ours.contains(f[9]))
        .map(|f| f[5].split(':').next().unwrap().to_owned())
        .collect();
    // Timer 2 on an established socket: the keepalive timer.
    assert_eq!(timers, ["02"], "the connection's timers");
}
