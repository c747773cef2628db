// What a bridge component needs from the loop that owns it. The component
// never waits itself: it says which descriptor to wait on and how, and the
// owner calls back into it when that descriptor is ready.
#pragma once

#include <chrono>
#include <functional>

namespace mqtt {

using task = std::function<void()>;

struct loop_hooks {
    // Queues a task to run on the loop's thread soon, never inside the call
    // itself. The only hook that may be called from another thread.
    std::function<void(task)> post;
    // Wait on fd: readable always, writable as well while want_write. Called
    // again for the same fd whenever want_write changes.
    std::function<void(int fd, bool want_write)> watch;
    // Stop waiting on fd. It may already be closed by then (the library closes
    // a failed connection itself), so the owner must not treat an error from
    // its poller here as fatal.
    std::function<void(int fd)> unwatch;
    // The component's next deadline, said after every call that may have
    // moved it (time_point::max(): none): the owner calls its tick() then.
    // Said again unchanged as often as not. Empty: the owner polls instead.
    std::function<void(std::chrono::steady_clock::time_point)> deadline;
};

}  // namespace mqtt
