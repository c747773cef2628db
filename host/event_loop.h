// The host descriptors the machine waits on, and the count of everything the
// program could observe. Everything here runs on the main flow.
#pragma once

#include <cstdint>
#include <functional>

namespace host {

// Called on the main flow from poll_watched with the poll revents of fd.
using ready_fn = std::function<void(short revents)>;

// Watch fd for events (POLLIN...). A callback that finds its descriptor dead
// must unwatch it, or the poll would spin on POLLHUP.
void watch_fd(int fd, short events, ready_fn on_ready);
void unwatch_fd(int fd);

// Polls the watched descriptors for up to timeout_ms (0: no wait, -1: no
// limit) and runs the callback of each that is ready. Returns how many were.
int poll_watched(int timeout_ms);

// Anything that happened which the program could observe: an interrupt, a key,
// console output, a change of the interrupt flag. The keyboard poll sleeps only
// when this has not moved since its previous call.
void note_activity();
std::uint64_t activity();

}  // namespace host
