#include "host/refresh.h"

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
    const waiter_id next = s.next_waiter;  // a stale id must not cancel a new wait
    s = refresh_state{};
    s.next_waiter = next;
}

bool hold::until_next_tick() {
    if (!ticking()) return false;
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

}  // namespace host::refresh
