//! What rows kept by the caller hold: their share of the receive buffer, not a buffer each.
//! The bytes allocated and not yet freed are counted by this binary's allocator, so the
//! figures are the program's own, whatever the system's allocator keeps.

mod common;

use std::alloc::{GlobalAlloc, Layout, System};
use std::sync::atomic::{AtomicUsize, Ordering};

struct Counting;

static LIVE: AtomicUsize = AtomicUsize::new(0);

unsafe impl GlobalAlloc for Counting {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        LIVE.fetch_add(layout.size(), Ordering::Relaxed);
        System.alloc(layout)
    }
    unsafe fn dealloc(&self, ptr: *mut u8, layout: Layout) {
        LIVE.fetch_sub(layout.size(), Ordering::Relaxed);
        System.dealloc(ptr, layout)
    }
    unsafe fn realloc(&self, ptr: *mut u8, layout: Layout, new_size: usize) -> *mut u8 {
        LIVE.fetch_add(new_size, Ordering::Relaxed);
        LIVE.fetch_sub(layout.size(), Ordering::Relaxed);
        System.realloc(ptr, layout, new_size)
    }
}

#[global_allocator]
static ALLOCATOR: Counting = Counting;

const ROWS: usize = 5000;

/// The bytes each kept row holds, from the live bytes before and after.
fn per_row(before: usize) -> usize {
    LIVE.load(Ordering::Relaxed).saturating_sub(before) / ROWS
}

/// One small row from each of many queries, all kept (a cache, results gathered in a
/// loop): each holds its row and its share of a receive buffer, far from a read's worth.
/// Both clients in one test, so that nothing else in this binary allocates meanwhile.
#[test]
fn rows_kept_from_many_queries_share_the_receive_buffer() {
    if !common::server() {
        return;
    }
    let mut client = tarvel::Client::connect("").unwrap();
    client.query_one("SELECT 1", &[]).unwrap();
    let mut kept = Vec::with_capacity(ROWS);
    let before = LIVE.load(Ordering::Relaxed);
    for i in 0..ROWS as i32 {
        kept.push(client.query_one("SELECT $1::int4", &[&i]).unwrap());
    }
    let blocking = per_row(before);
    assert_eq!(kept[ROWS - 1].get::<_, i32>(0).unwrap(), ROWS as i32 - 1);
    drop((kept, client));

    let runtime = tokio::runtime::Builder::new_current_thread()
        .enable_all()
        .build()
        .unwrap();
    let tokio = runtime.block_on(async {
        let client = tarvel::tokio::Client::connect("").await.unwrap();
        client.query_one("SELECT 1", &[]).await.unwrap();
        let mut kept = Vec::with_capacity(ROWS);
        let before = LIVE.load(Ordering::Relaxed);
        for i in 0..ROWS as i32 {
            kept.push(client.query_one("SELECT $1::int4", &[&i]).await.unwrap());
        }
        let held = per_row(before);
        assert_eq!(kept[ROWS - 1].get::<_, i32>(0).unwrap(), ROWS as i32 - 1);
        held
    });
    // A row's own part is about a hundred bytes, its message a few dozen.
    for (client, bytes) in [("blocking", blocking), ("tokio", tokio)] {
        assert!(bytes < 1024, "{client}: {bytes} bytes per kept row");
    }
}
