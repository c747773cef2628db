// The one place the process waits: descriptors, timers and work handed over
// by other threads, all dispatched on the thread that calls run_once.
// Everything but post() belongs to that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace host {

// The epoll bits that were seen (EPOLLIN, EPOLLOUT, EPOLLERR, EPOLLHUP...,
// numerically the POLL* values).
using ready_fn = std::function<void(std::uint32_t events)>;

// Level-triggered: a descriptor that stays ready is reported at every wait,
// so a callback that finds its descriptor dead must unwatch or disarm it.
// Watching a watched descriptor changes its events and callback in place.
// Unwatch a descriptor before closing it: epoll keeps reporting an open file
// that some other descriptor still refers to.
// A descriptor epoll refuses is reported at every wait as poll would have it:
// a regular file as always ready, anything else as EPOLLERR.
void watch_fd(int fd, std::uint32_t events, ready_fn on_ready);
// 0 disarms without forgetting: nothing at all is reported, not even a
// hang-up, until the events are set again.
void set_events(int fd, std::uint32_t events);
// With EPOLLONESHOT among the events, a report disables the descriptor in the
// kernel (no hang-up is reported either) until set_events arms it again with
// one EPOLL_CTL_MOD; setting the events it is armed with already costs nothing.
// Whether fd would be reported now: watched with events, and not a one-shot
// that has been reported since it was last armed.
bool armed(int fd);
void unwatch_fd(int fd);

using timer_id = std::uint64_t;  // 0 = none
// Due timers run earliest first, those due at the same time in the order
// they were added. An empty fn adds nothing and gives 0.
timer_id add_timer(std::chrono::steady_clock::time_point due, std::function<void()> fn);
void cancel_timer(timer_id id);

// Waits up to timeout_ms (0: no wait, -1: no limit), shortened by the nearest
// timer, which ends it at its own moment rather than at the next whole
// millisecond; runs the callbacks of ready descriptors, then posted work,
// then the timers due by then. Returns how many callbacks ran. A timer added by a
// timer runs at a later call, so one that keeps adding itself cannot hold
// this one. A callback that throws leaves the rest for the next call.
int run_once(int timeout_ms);

// Thread-safe: runs fn on the loop's thread at its next wait, waking a wait in
// progress.
void post(std::function<void()> fn);

// Tests: forget every descriptor, timer and posted work.
void reset_loop();

// Anything that happened which the program could observe: an interrupt, a key,
// console output, a change of the interrupt flag. The keyboard poll sleeps only
// when this has not moved since its previous call.
void note_activity();
std::uint64_t activity();

}  // namespace host
