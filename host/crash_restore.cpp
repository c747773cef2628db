#include "host/crash_restore.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace host {
namespace {

// A slot is taken (free -> writing), filled, then published (ready); the
// handler reads only ready slots, so a half-written one is never applied.
enum slot_state : int { free_slot, writing, ready };

struct slot {
    std::atomic<int> state{free_slot};
    int fd = -1;
    termios settings{};
};

static_assert(std::atomic<int>::is_always_lock_free);

slot devices[restore_slots];

struct terminal_slot {
    slot s;
    char leave[restore_bytes_max] = {};
    std::size_t leave_len = 0;
    int flags = -1;
};

terminal_slot terminal;

// Takes a slot for fd: its own if it has one, else a free one.
slot* take_slot(int fd) {
    for (auto& d : devices) {
        int expected = ready;
        if (d.fd == fd && d.state.compare_exchange_strong(expected, writing)) return &d;
    }
    for (auto& d : devices) {
        int expected = free_slot;
        if (d.state.compare_exchange_strong(expected, writing)) return &d;
    }
    return nullptr;
}

void apply(const slot& s) {
    if (s.state.load(std::memory_order_acquire) == ready) ::tcsetattr(s.fd, TCSANOW, &s.settings);
}

}  // namespace

bool register_restore(int fd, const termios& settings) {
    slot* s = take_slot(fd);
    if (s == nullptr) return false;
    s->fd = fd;
    s->settings = settings;
    s->state.store(ready, std::memory_order_release);
    return true;
}

void unregister_restore(int fd) {
    for (auto& d : devices) {
        int expected = ready;
        if (d.fd == fd && d.state.compare_exchange_strong(expected, writing)) {
            d.fd = -1;
            d.state.store(free_slot, std::memory_order_release);
        }
    }
}

bool register_terminal_restore(int fd, const termios& settings, std::string_view leave, int flags) {
    int expected = terminal.s.state.load();
    if (expected == writing || !terminal.s.state.compare_exchange_strong(expected, writing)) return false;
    terminal.s.fd = fd;
    terminal.s.settings = settings;
    terminal.flags = flags;
    terminal.leave_len = std::min(leave.size(), sizeof terminal.leave);
    std::memcpy(terminal.leave, leave.data(), terminal.leave_len);
    terminal.s.state.store(ready, std::memory_order_release);
    return true;
}

void unregister_terminal_restore() {
    int expected = ready;
    if (terminal.s.state.compare_exchange_strong(expected, writing)) {
        terminal.s.fd = -1;
        terminal.s.state.store(free_slot, std::memory_order_release);
    }
}

void restore_for_crash() {
    const int saved_errno = errno;
    for (const auto& d : devices) apply(d);
    if (terminal.s.state.load(std::memory_order_acquire) == ready) {
        const int fd = terminal.s.fd;
        ::tcsetattr(fd, TCSANOW, &terminal.s.settings);
        // A terminal that does not read must not keep a dying process alive.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        std::size_t done = 0;
        while (done < terminal.leave_len) {
            const ssize_t n = ::write(fd, terminal.leave + done, terminal.leave_len - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                break;
            }
        }
        if (flags >= 0) ::fcntl(fd, F_SETFL, terminal.flags >= 0 ? terminal.flags : flags);
    }
    errno = saved_errno;
}

}  // namespace host
