#include "host/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/refresh.h"

namespace host {
namespace {

using clock = std::chrono::steady_clock;

// The kernel hands back the key of each ready descriptor: its number with the
// serial of its registration, so an event that was already fetched for a
// descriptor unwatched (or closed and reused) since is recognised as stale.
// Key 0 is the wake-up of post().
constexpr std::uint64_t wake_key = 0;

std::uint64_t key_of(int fd, std::uint32_t serial) {
    return (std::uint64_t{serial} << 32) | static_cast<std::uint32_t>(fd);
}

struct registration {
    std::uint32_t serial = 0;
    std::uint32_t events = 0;  // 0: disarmed
    bool in_kernel = false;
    // EPOLLONESHOT: the kernel has reported it once and disabled it, until
    // one EPOLL_CTL_MOD arms it again.
    bool fired = false;
    // epoll would not take it: what every wait reports instead while armed.
    bool refused = false;
    std::uint32_t refused_events = 0;
    // Shared so that a callback replacing its own registration does not
    // destroy the function it is running in.
    std::shared_ptr<ready_fn> on_ready;
};

// Few at a time: a vector kept in order of due time (then of adding) costs
// less than a tree, and touches none of the library's tree code.
struct timer_entry {
    clock::time_point due;
    timer_id id;
    std::function<void()> fn;
};

struct loop_state {
    int epfd = -1;
    std::unordered_map<int, registration> fds;
    std::uint32_t next_serial = 1;
    std::vector<timer_entry> timers;
    timer_id next_timer = 1;
};

loop_state& state() {
    static loop_state s;
    return s;
}

// All that other threads touch.
struct mailbox {
    std::mutex m;
    int efd = -1;
    std::vector<std::function<void()>> work;
};

mailbox& posted() {
    static mailbox box;
    return box;
}

std::uint64_t activity_count = 0;

// Caller holds box.m.
int ensure_wake_fd(mailbox& box) {
    if (box.efd < 0) box.efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return box.efd;
}

void poke(int efd) {
    if (efd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(efd, &one, sizeof one);  // fails only when full: awake anyway
}

void drain(int efd) {
    if (efd < 0) return;
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(efd, &count, sizeof count);
}

// Made at the first use, with the wake-up of post() in it from the start: a
// post that came first has left its mark on the eventfd already.
int ensure_epoll(loop_state& s) {
    if (s.epfd >= 0) return s.epfd;
    s.epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (s.epfd < 0) return -1;
    int efd;
    {
        std::lock_guard lock(posted().m);
        efd = ensure_wake_fd(posted());
    }
    if (efd >= 0) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = wake_key;
        ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, efd, &ev);
    }
    return s.epfd;
}

void refuse(registration& r, int error) {
    r.in_kernel = false;
    r.refused = true;
    // poll finds a regular file always ready for reading and writing.
    r.refused_events = error == EPERM ? r.events & (EPOLLIN | EPOLLOUT | EPOLLRDNORM | EPOLLWRNORM) : EPOLLERR;
}

// Brings the kernel's interest set in line with what the owner asked for.
// Disarming takes the descriptor out altogether: epoll reports a hang-up even
// to a descriptor left in with no events.
void sync(loop_state& s, int fd, registration& r) {
    const int epfd = ensure_epoll(s);
    if (r.events == 0) {
        if (r.in_kernel) ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        r.in_kernel = false;
        r.fired = false;
        r.refused = false;
        return;
    }
    if (epfd < 0) {
        refuse(r, errno);
        return;
    }
    epoll_event ev{};
    ev.events = r.events;
    ev.data.u64 = key_of(fd, r.serial);
    if (r.in_kernel) {
        if (::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0) {
            r.fired = false;
            return;
        }
        // Closed behind our back, its number perhaps taken by another file:
        // whatever the old one still has in flight is stale.
        r.in_kernel = false;
        r.serial = s.next_serial++;
        ev.data.u64 = key_of(fd, r.serial);
    }
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0 ||
        (errno == EEXIST && ::epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) == 0)) {
        r.in_kernel = true;
        r.fired = false;
        r.refused = false;
        return;
    }
    refuse(r, errno);
}

// How long the wait may last: -1 for no limit, else nanoseconds, to the
// timer's own moment rather than a whole millisecond past it.
std::int64_t wait_ns(const loop_state& s, int timeout_ms) {
    if (timeout_ms == 0) return 0;
    for (const auto& [fd, r] : s.fds) {
        if (r.refused && r.events != 0) return 0;
    }
    const std::int64_t limit = timeout_ms < 0 ? -1 : std::int64_t{timeout_ms} * 1'000'000;
    if (s.timers.empty()) return limit;
    const auto left = s.timers.front().due - clock::now();
    if (left <= clock::duration::zero()) return 0;
    const std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    return limit < 0 ? ns : std::min(limit, ns);
}

// epoll_pwait2 takes a timespec; a kernel without it (before 5.11) gets the
// wait in whole milliseconds, rounded up so that it never ends early.
bool have_pwait2 = true;

int wait_for_events(int epfd, epoll_event* ready, int max, std::int64_t ns) {
    if (have_pwait2) {
        timespec ts{};
        ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        const int n = ::epoll_pwait2(epfd, ready, max, ns < 0 ? nullptr : &ts, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        have_pwait2 = false;
    }
    const std::int64_t ms = ns < 0 ? -1 : (ns + 999'999) / 1'000'000;
    return ::epoll_wait(epfd, ready, max, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
}

bool deliver(loop_state& s, int fd, std::uint32_t serial, std::uint32_t events) {
    auto it = s.fds.find(fd);
    if (it == s.fds.end() || it->second.serial != serial || it->second.events == 0) return false;
    if ((it->second.events & EPOLLONESHOT) != 0 && it->second.in_kernel) it->second.fired = true;
    // Only what is still asked for: a callback earlier in this dispatch may
    // have changed the events.
    const std::uint32_t bits = events & (it->second.events | EPOLLERR | EPOLLHUP);
    if (bits == 0) return false;
    std::shared_ptr<ready_fn> fn = it->second.on_ready;
    if (!fn || !*fn) return false;
    (*fn)(bits);
    return true;
}

int run_posted() {
    auto& box = posted();
    std::vector<std::function<void()>> work;
    {
        std::lock_guard lock(box.m);
        drain(box.efd);
        work.swap(box.work);
    }
    int ran = 0;
    for (std::size_t i = 0; i < work.size(); ++i) {
        try {
            work[i]();
        } catch (...) {
            // What was posted after the one that threw still runs, at the
            // next wait, and ahead of anything posted since.
            std::lock_guard lock(box.m);
            box.work.insert(box.work.begin(), std::make_move_iterator(work.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                            std::make_move_iterator(work.end()));
            if (!box.work.empty()) poke(box.efd);
            throw;
        }
        ++ran;
    }
    return ran;
}

// Those due at the start of the call, earliest first: a timer added since
// (its id is newer) waits for the next call, even if it is due already.
int run_due_timers(loop_state& s) {
    const auto now = clock::now();
    const timer_id first_new = s.next_timer;
    int ran = 0;
    for (;;) {
        auto it = s.timers.begin();
        while (it != s.timers.end() && it->due <= now && it->id >= first_new) ++it;
        if (it == s.timers.end() || it->due > now) break;
        std::function<void()> fn = std::move(it->fn);
        s.timers.erase(it);
        fn();
        ++ran;
    }
    return ran;
}

}  // namespace

void watch_fd(int fd, std::uint32_t events, ready_fn on_ready) {
    if (fd < 0) return;
    auto& s = state();
    auto [it, added] = s.fds.try_emplace(fd);
    registration& r = it->second;
    if (added) r.serial = s.next_serial++;
    r.events = events;
    r.on_ready = std::make_shared<ready_fn>(std::move(on_ready));
    sync(s, fd, r);
}

void set_events(int fd, std::uint32_t events) {
    auto& s = state();
    auto it = s.fds.find(fd);
    if (it == s.fds.end()) return;
    registration& r = it->second;
    // A one-shot registration armed as asked already costs no system call.
    if ((events & EPOLLONESHOT) != 0 && events == r.events && r.in_kernel && !r.fired) return;
    r.events = events;
    sync(s, fd, r);
}

bool armed(int fd) {
    const auto& s = state();
    auto it = s.fds.find(fd);
    return it != s.fds.end() && it->second.events != 0 && !it->second.fired;
}

void unwatch_fd(int fd) {
    auto& s = state();
    auto it = s.fds.find(fd);
    if (it == s.fds.end()) return;
    if (it->second.in_kernel) ::epoll_ctl(s.epfd, EPOLL_CTL_DEL, fd, nullptr);
    s.fds.erase(it);
}

timer_id add_timer(std::chrono::steady_clock::time_point due, std::function<void()> fn) {
    if (!fn) return 0;
    auto& s = state();
    const timer_id id = s.next_timer++;
    // After those due at the same time: they were added first.
    auto at = std::upper_bound(s.timers.begin(), s.timers.end(), due,
                               [](clock::time_point d, const timer_entry& e) { return d < e.due; });
    s.timers.insert(at, timer_entry{due, id, std::move(fn)});
    return id;
}

void cancel_timer(timer_id id) {
    auto& s = state();
    auto it = std::find_if(s.timers.begin(), s.timers.end(), [id](const timer_entry& e) { return e.id == id; });
    if (it != s.timers.end()) s.timers.erase(it);
}

int run_once(int timeout_ms) {
    auto& s = state();
    const int epfd = ensure_epoll(s);
    epoll_event ready[64];
    int n = epfd >= 0 ? wait_for_events(epfd, ready, 64, wait_ns(s, timeout_ms)) : 0;
    if (n < 0) n = 0;  // EINTR: a signal, which has its own descriptor

    int ran = 0;
    bool woken = false;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t key = ready[i].data.u64;
        if (key == wake_key) {
            woken = true;
            continue;
        }
        if (deliver(s, static_cast<int>(static_cast<std::uint32_t>(key)), static_cast<std::uint32_t>(key >> 32),
                    ready[i].events)) {
            ++ran;
        }
    }
    std::vector<std::pair<int, std::uint32_t>> refused;
    for (const auto& [fd, r] : s.fds) {
        if (r.refused && r.events != 0) refused.emplace_back(fd, r.serial);
    }
    for (const auto& [fd, serial] : refused) {
        auto it = s.fds.find(fd);
        if (it == s.fds.end() || !it->second.refused) continue;
        if (deliver(s, fd, serial, it->second.refused_events)) ++ran;
    }
    if (woken) ran += run_posted();
    ran += run_due_timers(s);
    return ran;
}

void post(std::function<void()> fn) {
    if (!fn) return;
    auto& box = posted();
    std::lock_guard lock(box.m);
    box.work.push_back(std::move(fn));
    poke(ensure_wake_fd(box));
}

void reset_loop() {
    refresh::reset();
    auto& s = state();
    if (s.epfd >= 0) ::close(s.epfd);
    const timer_id next = s.next_timer;  // a stale id must not cancel a new timer
    s = loop_state{};
    s.next_timer = next;
    auto& box = posted();
    std::lock_guard lock(box.m);
    box.work.clear();
    drain(box.efd);
}

void note_activity() { ++activity_count; }
std::uint64_t activity() { return activity_count; }

}  // namespace host
