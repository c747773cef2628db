#include "pc/keyboard.h"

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

// activity() as the previous kbhit left it: unchanged means nothing at all
// has happened since, so the poll may sleep.
std::uint64_t seen_activity = ~std::uint64_t{0};

// The safety bound of an idle sleep; anything that happens ends it earlier.
constexpr int idle_sleep_ms = 250;

int wait_ms(int limit) {
    int deadline = display::input_deadline_ms();
    if (deadline < 0) return limit;
    return limit < 0 ? deadline : std::min(limit, deadline);
}

// What the PC does at a keyboard operation before it looks at the buffer.
void service() {
    interrupt_point();
    display::pump_input();
    act_on_signals();
}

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
}

}  // namespace pc::keyboard

int dos::kbhit() {
    using namespace pc;
    display::ensure_started();
    keyboard::service();
    const int answer = keyboard::codes().empty() ? 0 : 1;
    display::publish();
    if (answer == 0 && host::activity() == keyboard::seen_activity) {
        // The answer stays the one of this moment; whatever the sleep brings
        // is seen by the next poll.
        host::run_once(keyboard::wait_ms(keyboard::idle_sleep_ms));
        display::pump_input();
    }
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
        display::publish();
        // Bounded, so a wake-up lost by a host device cannot hang the wait.
        host::run_once(keyboard::wait_ms(1000));
    }
}
