//! What the Rust contenders of the client benchmark share: the statements and rows every
//! contender uses, the command line, a clock of wall and CPU time, and a counting allocator.

use std::alloc::{GlobalAlloc, Layout, System};
use std::sync::atomic::{AtomicU64, Ordering};
use std::time::Instant;

/// The point select: one row by primary key.
pub const POINT_SQL: &str = "SELECT n, name FROM point WHERE id = $1";
/// The fetch of the five-column rows.
pub const FETCH_SQL: &str = "SELECT id, t, m, c, arr FROM rows5 LIMIT $1";
/// One inserted row.
pub const INSERT_SQL: &str = "INSERT INTO ins (id, t, m, c, arr) VALUES ($1, $2, $3, $4, $5)";
/// The labels of the enum `mood`, in order.
pub const MOODS: [&str; 3] = ["happy", "sad", "ok"];

/// The primary key of the i-th point select (the same sequence in every contender).
pub fn point_id(i: usize) -> i32 {
    (1 + (i * 7919) % 10000) as i32
}

/// Row i of the generated rows: (id, t, mood index, (x, label), arr).
pub fn gen_row(i: usize) -> (i32, String, usize, (i32, String), Vec<i32>) {
    let i32_ = i as i32;
    (
        i32_,
        format!("name-{i}"),
        i % 3,
        (i32_, format!("l{}", i % 100)),
        vec![i32_, i32_ + 1, i32_ + 2],
    )
}

/// The check sum of one fetched row, the same in every contender.
pub fn row_check(id: i32, t: &str, mood: usize, x: i32, label: &str, arr: &[i32]) -> i64 {
    id as i64
        + t.len() as i64
        + mood as i64
        + x as i64
        + label.len() as i64
        + arr.iter().map(|&v| v as i64).sum::<i64>()
}

/// The command line: `WORKLOAD N [REPS]`.
pub struct Args {
    /// The workload's name.
    pub workload: String,
    /// Operations (or rows, or rounds) per repetition.
    pub n: usize,
    /// Repetitions inside the timed section.
    pub reps: usize,
}

/// Reads the command line.
pub fn args() -> Args {
    let a: Vec<String> = std::env::args().collect();
    if a.len() < 3 {
        eprintln!("usage: {} WORKLOAD N [REPS]", a[0]);
        std::process::exit(2);
    }
    Args {
        workload: a[1].clone(),
        n: a[2].parse().expect("N"),
        reps: a.get(3).map_or(1, |r| r.parse().expect("REPS")),
    }
}

fn cpu_now() -> f64 {
    // SAFETY: getrusage writes into the zeroed struct it is given.
    let mut ru: libc::rusage = unsafe { std::mem::zeroed() };
    unsafe { libc::getrusage(libc::RUSAGE_SELF, &mut ru) };
    let tv = |t: libc::timeval| t.tv_sec as f64 + t.tv_usec as f64 * 1e-6;
    tv(ru.ru_utime) + tv(ru.ru_stime)
}

/// Wall time, process CPU time and allocations from `start` to `stop`.
pub struct Timer {
    wall: Instant,
    cpu: f64,
    allocs: u64,
}

/// A stopped [`Timer`].
pub struct Measured {
    wall_s: f64,
    cpu_s: f64,
    allocs: u64,
}

impl Timer {
    /// Starts the clocks.
    pub fn start() -> Timer {
        Timer {
            allocs: allocations(),
            cpu: cpu_now(),
            wall: Instant::now(),
        }
    }

    /// Stops the clocks.
    pub fn stop(self) -> Measured {
        let wall_s = self.wall.elapsed().as_secs_f64();
        let cpu_s = cpu_now() - self.cpu;
        Measured {
            wall_s,
            cpu_s,
            allocs: allocations() - self.allocs,
        }
    }
}

impl Measured {
    /// Prints the JSON line the driver reads.
    pub fn report(&self, contender: &str, workload: &str, ops: usize, check: i64) {
        println!(
            "{{\"contender\":\"{contender}\",\"workload\":\"{workload}\",\"ops\":{ops},\
             \"wall_s\":{:.9},\"cpu_s\":{:.9},\"allocs\":{},\"check\":{check}}}",
            self.wall_s, self.cpu_s, self.allocs
        );
    }
}

static ALLOCATIONS: AtomicU64 = AtomicU64::new(0);

/// Allocations (and reallocations) made so far through [`CountingAlloc`].
pub fn allocations() -> u64 {
    ALLOCATIONS.load(Ordering::Relaxed)
}

/// The system allocator, counting each allocation and reallocation.
pub struct CountingAlloc;

// SAFETY: every call is forwarded to the system allocator unchanged.
unsafe impl GlobalAlloc for CountingAlloc {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        ALLOCATIONS.fetch_add(1, Ordering::Relaxed);
        System.alloc(layout)
    }

    unsafe fn alloc_zeroed(&self, layout: Layout) -> *mut u8 {
        ALLOCATIONS.fetch_add(1, Ordering::Relaxed);
        System.alloc_zeroed(layout)
    }

    unsafe fn dealloc(&self, ptr: *mut u8, layout: Layout) {
        System.dealloc(ptr, layout)
    }

    unsafe fn realloc(&self, ptr: *mut u8, layout: Layout, new_size: usize) -> *mut u8 {
        ALLOCATIONS.fetch_add(1, Ordering::Relaxed);
        System.realloc(ptr, layout, new_size)
    }
}
