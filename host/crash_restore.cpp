#include "host/crash_restore.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstring>

namespace host {
namespace {

// A slot is taken (free -> writing), filled, then published (ready); the
// handler reads only ready slots, so a half-written one is never applied.
enum slot_state : int { free_slot, writing, ready };

constexpr std::int64_t terminal_wait_ns = 500'000'000;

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

std::int64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// A terminal that is behind gets until the deadline to take the bytes, and
// no longer: one that never reads must not keep a dying process alive. Poll
// may say writable while the rest still does not fit, so the bound is time,
// never a count of polls. Only async-signal-safe calls.
void write_until(int fd, const char* bytes, std::size_t len, std::int64_t deadline_ns) {
    std::size_t done = 0;
    bool said_ready = false;
    while (done < len) {
        const ssize_t n = ::write(fd, bytes + done, len - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            said_ready = false;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return;
        const std::int64_t left = deadline_ns - monotonic_ns();
        if (left <= 0) return;
        if (said_ready) {
            // Writable by poll's measure, yet not for these bytes: no spin.
            const timespec pause{0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left / 1000000) + 1);
        if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return;
        said_ready = ready > 0;
    }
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
        write_until(fd, terminal.leave, terminal.leave_len, monotonic_ns() + terminal_wait_ns);
        if (flags >= 0) ::fcntl(fd, F_SETFL, terminal.flags >= 0 ? terminal.flags : flags);
    }
    errno = saved_errno;
}

}  // namespace host
