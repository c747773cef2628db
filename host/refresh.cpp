#include "host/refresh.h"

#include <sys/epoll.h>

#include <algorithm>
#include <vector>
#include <utility>

#include "host/loop.h"

namespace host::refresh {
namespace {

using clock = std::chrono::steady_clock;

struct refresh_state {
    bool presented_ever = false;
    clock::time_point last_presented{};
    bool tick_since = false;  // a tick came since the last presentation
    timer_id timer = 0;
    clock::time_point due{};
    std::vector<std::pair<waiter_id, std::function<void()>>> waiters;  // in the order they came
    waiter_id next_waiter = 1;
};

pacing lines_paced = pacing::with_display;

refresh_state& state() {
    static refresh_state s;
    return s;
}

void tick();

void schedule(clock::time_point due) {
    auto& s = state();
    s.due = due;
    s.timer = add_timer(due, tick);
}

void tick() {
    auto& s = state();
    s.timer = 0;
    s.tick_since = true;
    // Kept from tick to tick, so that a steady stream allocates nothing here.
    static std::vector<std::pair<waiter_id, std::function<void()>>> waiting;
    waiting.swap(s.waiters);
    if (!waiting.empty()) {
        // On the grid of the ticks, so that a late wake-up does not push the
        // next one later too; one that is already overdue is a period away.
        const auto now = clock::now();
        auto next = s.due + period;
        if (next <= now) next = now + period;
        schedule(next);
    }
    for (auto& [id, fn] : waiting) fn();
    waiting.clear();
}

}  // namespace

bool may_present() {
    const auto& s = state();
    return s.tick_since || !s.presented_ever || clock::now() >= s.last_presented + period;
}

bool overdue() {
    const auto& s = state();
    return !s.presented_ever || clock::now() >= s.last_presented + 2 * period;
}

void presented() {
    auto& s = state();
    s.presented_ever = true;
    s.last_presented = clock::now();
    s.tick_since = false;
}

void owe() {
    auto& s = state();
    if (s.timer != 0) return;
    schedule(std::max(clock::now(), s.last_presented + period));
}

bool ticking() { return state().timer != 0; }

waiter_id at_next_tick(std::function<void()> fn) {
    if (!fn) return 0;
    auto& s = state();
    const waiter_id id = s.next_waiter++;
    s.waiters.emplace_back(id, std::move(fn));
    if (s.timer == 0) schedule(clock::now() + period);
    return id;
}

void cancel(waiter_id id) {
    auto& w = state().waiters;
    for (auto it = w.begin(); it != w.end(); ++it) {
        if (it->first == id) {
            w.erase(it);
            return;
        }
    }
}

void reset() {
    auto& s = state();
    if (s.timer != 0) cancel_timer(s.timer);
    lines_paced = pacing::with_display;
    const waiter_id next = s.next_waiter;  // a stale id must not cancel a new wait
    s = refresh_state{};
    s.next_waiter = next;
}

bool hold::until_next_tick(bool start_one) {
    if (!ticking() && !start_one) return false;
    held_ = true;
    wait_ = at_next_tick([this] {
        wait_ = 0;
        held_ = false;
    });
    return true;
}

void hold::release() {
    cancel(wait_);
    wait_ = 0;
    held_ = false;
}

void pace_lines(pacing p) { lines_paced = p; }
pacing line_pacing() { return lines_paced; }

void read_pacer::attach(int fd, event_fn on_event) {
    detach();
    fd_ = fd;
    on_event_ = std::move(on_event);
    input_armed_ = true;
    empty_ = full_ = waited_ = false;
    watch_fd(fd_, EPOLLONESHOT | EPOLLIN | (output_ ? EPOLLOUT : 0u), [this](std::uint32_t ev) { on_ready(ev); });
}

void read_pacer::detach() {
    hold_.release();
    stop_watching();
    output_ = false;
}

void read_pacer::stop_watching() {
    if (fd_ >= 0) unwatch_fd(fd_);
    fd_ = -1;
    input_armed_ = false;
    empty_ = false;
}

// Only hang-ups and errors while neither is asked: a one-shot that reports
// one once, then nothing.
void read_pacer::arm(bool input) {
    if (fd_ < 0) return;
    input_armed_ = input_armed_ || input;
    set_events(fd_, EPOLLONESHOT | (input_armed_ ? EPOLLIN : 0u) | (output_ ? EPOLLOUT : 0u));
}

void read_pacer::want_output(bool on) {
    if (on == output_) return;
    output_ = on;
    arm(false);
}

void read_pacer::on_ready(std::uint32_t events) {
    // Disabled by the kernel, input too. Woken for something else, the line
    // is as empty as it was, and armed again as it was; woken for input, it
    // is left for the program's read.
    const bool keep_input = input_armed_ && (events & EPOLLIN) == 0;
    input_armed_ = false;
    if (!keep_input) empty_ = false;
    if (on_event_) on_event_(events);
    if (fd_ >= 0 && (output_ || keep_input)) {
        input_armed_ = keep_input;
        arm(false);
    }
}

bool read_pacer::may_read() const { return !hold_.held() && !(empty_ && input_armed_); }

void read_pacer::after_read(std::size_t got, std::size_t room) {
    const bool waited = waited_;
    waited_ = false;
    full_ = got > 0 && got == room;
    if (got == 0) {
        // Quiet: its next byte ends the wait at once.
        empty_ = true;
        arm(true);
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool busy = lines_paced == pacing::with_display ? ticking() : waited || now - last_bytes_ < busy_within;
    last_bytes_ = now;
    if (full_) return;  // more may wait: read again when asked
    if (busy && hold_.until_next_tick(lines_paced == pacing::always)) {
        waited_ = true;
        return;
    }
    empty_ = true;
    arm(true);
}

void read_pacer::used_up() {
    if (!full_) return;
    full_ = false;
    // The program reads again when it asks; while nothing paces it, what
    // is left must end a wait on its own. A paced program drains its lines.
    if (lines_paced == pacing::with_display && !ticking() && !hold_.held()) arm(true);
}

}  // namespace host::refresh
