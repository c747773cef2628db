/*
 * Event loop that drives mqtt_client objects through poll. Each turn waits for socket events, a
 * client's deadline or a posted task, then runs tasks, socket callbacks and ticks in that order.
 * Only the post hook is made for other threads: tasks_ is guarded by m_, while fds_ and clients_
 * are not.
 */
#include "tests/support/poll_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace mqtt::test {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest wait in one turn, so a test sees the loop keep turning.
constexpr milliseconds max_poll{20};

poll_loop::poll_loop() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wake_ < 0) throw std::runtime_error("eventfd failed");
}

poll_loop::~poll_loop() { ::close(wake_); }

loop_hooks poll_loop::hooks() {
    loop_hooks h;
    // The task is queued before the write, so that the turn it wakes finds it.
    h.post = [this](task t) {
        {
            std::lock_guard lock(m_);
            tasks_.push_back(std::move(t));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_, &one, sizeof one);
    };
    h.watch = [this](int fd, bool want_write) { fds_[fd] = want_write; };
    h.unwatch = [this](int fd) { fds_.erase(fd); };
    return h;
}

// Only the pointer is kept, so the client must outlive the loop's turns.
void poll_loop::serve(mqtt_client& c) { clients_.push_back(&c); }

bool poll_loop::watching_write(int fd) const {
    const auto it = fds_.find(fd);
    return it != fds_.end() && it->second;
}

bool poll_loop::run_until(const std::function<bool()>& done, milliseconds timeout) {
    const auto until = clock::now() + timeout;
    while (!done()) {
        // Rounded down to whole milliseconds; a 50 ms timeout gives waits of at most 20, 20 and
        // 10.
        const auto left = std::chrono::duration_cast<milliseconds>(until - clock::now());
        if (left.count() <= 0) return done();
        turn(std::min(left, max_poll));
    }
    return true;
}

void poll_loop::run_for(milliseconds d) {
    run_until([] { return false; }, d);
}

void poll_loop::turn(milliseconds max_wait) {
    std::vector<pollfd> p{{wake_, POLLIN, 0}};
    for (const auto& [fd, ww] : fds_) p.push_back({fd, static_cast<short>(POLLIN | (ww ? POLLOUT : 0)), 0});
    auto wait = max_wait;
    const auto now = clock::now();
    for (const auto* c : clients_) {
        const auto due = c->next_deadline();
        if (due == clock::time_point::max()) continue;
        // Rounded up so that poll does not wake just before the deadline: 3.2 ms waits 4. An
        // overdue one gives 0, since a negative timeout would make poll wait without end.
        wait = std::min(wait, std::max(milliseconds(0), std::chrono::ceil<milliseconds>(due - now)));
    }
    ::poll(p.data(), p.size(), static_cast<int>(wait.count()));

    const auto start = clock::now();
    if (p[0].revents & POLLIN) {
        std::uint64_t n;
        [[maybe_unused]] const auto r = ::read(wake_, &n, sizeof n);
    }
    std::vector<task> run;
    {
        std::lock_guard lock(m_);
        // Swapped out so that tasks run unlocked and may post others, which wait for the next
        // turn.
        run.swap(tasks_);
    }
    for (auto& t : run) t();
    for (std::size_t i = 1; i < p.size(); ++i) {
        const int fd = p[i].fd;
        if (p[i].revents & POLLNVAL) ++stale_;
        // A task or an earlier callback may have unwatched fd since p was filled.
        if (!fds_.count(fd) || !(p[i].revents & (POLLIN | POLLOUT | POLLERR | POLLHUP))) continue;
        for (auto* c : clients_) {
            if (c->socket() != fd) continue;
            if (p[i].revents & (POLLIN | POLLERR | POLLHUP)) c->on_readable();
            // on_readable may have changed the client's socket, so it is compared again.
            if ((p[i].revents & POLLOUT) && c->socket() == fd) c->on_writable();
        }
    }
    for (auto* c : clients_) {
        if (clock::now() >= c->next_deadline()) c->tick();
    }
    ++turns_;
    // start was taken after poll returned, so this measures work and not waiting.
    longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start));
}

}  // namespace mqtt::test
