#include "pc/keyboard.h"

#include <chrono>
#include <csignal>
#include <deque>
#include <stdexcept>

#include "pc/cpu.h"
#include "pc/display.h"
#include "pc/dos.h"
#include "host/loop.h"
#include "pc/signals.h"

namespace pc::keyboard {
namespace {

std::deque<std::uint8_t>& codes() {
    static std::deque<std::uint8_t> queue;
    return queue;
}

// activity() as the previous poll left it: unchanged means nothing at all
// has happened since, so the poll may sleep. The sleep has no bound: all
// that can end it is watched by the loop or is one of its timers.
std::uint64_t seen_activity = ~std::uint64_t{0};

// The terminal is read by the loop's callback alone. A keyboard operation
// that has not been through the loop lately takes a pass of it without
// waiting: so a key the terminal already has is seen at the first poll (the
// start-up flush of type-ahead, say), and a key typed while the program never
// catches up (an unpaced flood) within a few milliseconds; a program that
// sleeps at every tick makes no pass of its own.
constexpr auto pass_every = std::chrono::milliseconds(5);
bool passed = false;
std::chrono::steady_clock::time_point last_pass{};

void loop_pass(int timeout_ms) {
    host::run_once(timeout_ms);
    passed = true;
    last_pass = std::chrono::steady_clock::now();
}

void service() {
    interrupt_point();
    if (!passed || std::chrono::steady_clock::now() - last_pass >= pass_every) loop_pass(0);
    act_on_signals();
}

// The answer stays the one of this moment; whatever the sleep brings (keys
// among it) is seen by the next poll.
void idle_wait() { loop_pass(-1); }

}  // namespace

void push(const pc_key& key) {
    codes().push_back(key.ascii);
    if (key.ascii == 0) codes().push_back(key.scan);
    host::note_activity();
}

int codes_waiting() { return static_cast<int>(codes().size()); }

void reset() {
    codes().clear();
    seen_activity = ~std::uint64_t{0};
    passed = false;
}

}  // namespace pc::keyboard

int dos::kbhit() {
    using namespace pc;
    display::ensure_started();
    keyboard::service();
    const int answer = keyboard::codes().empty() ? 0 : 1;
    const bool caught_up = host::activity() == keyboard::seen_activity;
    display::present(caught_up);
    if (answer == 0 && caught_up) keyboard::idle_wait();
    keyboard::seen_activity = host::activity();
    return answer;
}

int dos::getch() {
    using namespace pc;
    display::ensure_started();
    for (;;) {
        keyboard::service();
        auto& queue = keyboard::codes();
        if (!queue.empty()) {
            std::uint8_t code = queue.front();
            queue.pop_front();
            return code;
        }
        if (display::headless()) {
            // A terminal that hung up will never type again: end as its
            // hang-up does, even from an exit function that waits for a key.
            if (display::up()) dos::exit(128 + SIGHUP);
            throw std::logic_error("getch: no key waiting");
        }
        const bool caught_up = host::activity() == keyboard::seen_activity;
        display::present(caught_up);
        // While bytes keep coming the machine keeps taking them, as the PC's
        // interrupts would during the wait.
        if (caught_up) keyboard::idle_wait();
        keyboard::seen_activity = host::activity();
    }
}
