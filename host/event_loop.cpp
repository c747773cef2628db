#include "host/event_loop.h"

#include <poll.h>

#include <cerrno>
#include <vector>

namespace host {
namespace {

struct watch {
    int fd;
    short events;
    ready_fn on_ready;
};

std::vector<watch>& watches() {
    static std::vector<watch> list;
    return list;
}

std::uint64_t activity_count = 0;

}  // namespace

// A device switches between watching for input and for a hang-up alone at
// every burst it reads: that changes the entry in place.
void watch_fd(int fd, short events, ready_fn on_ready) {
    for (auto& w : watches()) {
        if (w.fd == fd) {
            w.events = events;
            w.on_ready = std::move(on_ready);
            return;
        }
    }
    watches().push_back({fd, events, std::move(on_ready)});
}

void unwatch_fd(int fd) {
    auto& list = watches();
    std::erase_if(list, [fd](const watch& w) { return w.fd == fd; });
}

int poll_watched(int timeout_ms) {
    std::vector<pollfd> fds;
    fds.reserve(watches().size());
    for (const auto& w : watches()) fds.push_back({w.fd, w.events, 0});
    int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n <= 0) return 0;  // EINTR: a signal, which has its own descriptor
    int ready = 0;
    for (const auto& p : fds) {
        if (p.revents == 0) continue;
        ++ready;
        // The callback may unwatch itself or others: look the fd up again.
        for (auto& w : watches()) {
            if (w.fd == p.fd) {
                ready_fn fn = w.on_ready;
                fn(p.revents);
                break;
            }
        }
    }
    return ready;
}

void note_activity() { ++activity_count; }
std::uint64_t activity() { return activity_count; }

}  // namespace host
