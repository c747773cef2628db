// The display's refresh. The PC's VGA text mode shows video memory 70 times a
// second, so a change is presented at the next refresh, or at once when none
// was presented within the last period; and a line that keeps delivering is
// read once per refresh rather than waking the loop at every byte, its bytes
// waiting in the kernel meanwhile. The tick is a host timer that runs only
// while something waits for it: a quiet program has none.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace host::refresh {

inline constexpr std::chrono::nanoseconds period{1'000'000'000 / 70};

// The display's side. Whether a change may be presented now: a tick has come
// since the last presentation, or none was made within the last period.
bool may_present();
// Whether a presentation is overdue however busy the program is: none was
// made within the last two periods.
bool overdue();
// A presentation was made now.
void presented();
// A change waits: a tick comes a period after the last presentation.
void owe();

// The lines' side. Whether a tick is coming.
bool ticking();
using waiter_id = std::uint64_t;  // 0 = none
// fn runs at the next tick (one is made if none is coming), and that tick is
// followed by another: a line that keeps waiting keeps the refresh going.
waiter_id at_next_tick(std::function<void()> fn);
void cancel(waiter_id id);

// A busy line's wait for the next tick: held from until_next_tick() until
// that tick comes or the line lets go (a loss, its end).
class hold {
public:
    hold() = default;
    ~hold() { release(); }
    hold(const hold&) = delete;
    hold& operator=(const hold&) = delete;

    // False, with nothing held, while no tick is coming: the display does
    // not refresh, and the line is watched as any other descriptor.
    bool until_next_tick();
    void release();
    bool held() const { return held_; }

private:
    bool held_ = false;
    waiter_id wait_ = 0;
};

// Tests: nothing presented, nothing waiting (host::reset_loop does it too).
void reset();

}  // namespace host::refresh
