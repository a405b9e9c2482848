//! The queue of notifications (of `LISTEN`) that have arrived and are not taken yet, the
//! same for both clients: bounded, so that a program that never reads them does not grow
//! without end. When it is full the oldest is dropped, and counted, never silently.

use std::collections::VecDeque;

use crate::proto::Notification;

/// How many notifications wait at most, unless set otherwise.
pub(crate) const DEFAULT_CAPACITY: usize = 10_000;

pub(crate) struct NotificationQueue {
    items: VecDeque<Notification>,
    capacity: usize,
    /// How many were dropped so far, for ever counted up.
    dropped: u64,
    /// Whether dropping was logged since the last one was taken: once for each overflow.
    warned: bool,
}

impl NotificationQueue {
    pub(crate) fn new(capacity: usize) -> NotificationQueue {
        NotificationQueue {
            items: VecDeque::new(),
            capacity: capacity.max(1),
            dropped: 0,
            warned: false,
        }
    }

    /// Adds one, dropping the oldest when the queue is full.
    pub(crate) fn push(&mut self, n: Notification) {
        if self.items.len() >= self.capacity {
            self.drop_oldest(self.items.len() + 1 - self.capacity);
        }
        self.items.push_back(n);
    }

    pub(crate) fn pop(&mut self) -> Option<Notification> {
        self.warned = false;
        self.items.pop_front()
    }

    pub(crate) fn is_empty(&self) -> bool {
        self.items.is_empty()
    }

    pub(crate) fn take_all(&mut self) -> Vec<Notification> {
        self.warned = false;
        self.items.drain(..).collect()
    }

    pub(crate) fn dropped(&self) -> u64 {
        self.dropped
    }

    /// Sets the bound (at least one); the oldest beyond it are dropped at once.
    pub(crate) fn set_capacity(&mut self, capacity: usize) {
        self.capacity = capacity.max(1);
        if self.items.len() > self.capacity {
            self.drop_oldest(self.items.len() - self.capacity);
        }
    }

    fn drop_oldest(&mut self, n: usize) {
        if !self.warned {
            self.warned = true;
            log::warn!(
                "the queue of notifications is full ({} waiting): the oldest are dropped",
                self.capacity
            );
        }
        self.items.drain(..n.min(self.items.len()));
        self.dropped += n as u64;
    }
}

#[cfg(test)]
mod tests {
    use super::*;

    #[test]
    fn a_full_queue_drops_the_oldest_and_counts_them() {
        let n = |i: i32| Notification {
            process_id: i,
            channel: "c".into(),
            payload: String::new(),
        };
        let mut q = NotificationQueue::new(3);
        for i in 0..5 {
            q.push(n(i));
        }
        assert_eq!(q.dropped(), 2);
        q.set_capacity(2);
        assert_eq!(q.dropped(), 3);
        let left: Vec<i32> = q.take_all().iter().map(|n| n.process_id).collect();
        assert_eq!(left, [3, 4]);
    }
}
