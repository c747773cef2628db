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

    // False, with nothing held, while no tick is coming (the display does
    // not refresh, and the line is watched as any other descriptor), unless
    // asked to start one.
    bool until_next_tick(bool start_one = false);
    void release();
    bool held() const { return held_; }

private:
    bool held_ = false;
    waiter_id wait_ = 0;
};

// When a busy line waits for a tick. The display's program paces its lines
// only while the display refreshes anyway; a program without a display (the
// site bridge) paces them always, the tick then running only for them.
enum class pacing : std::uint8_t { with_display, always };
void pace_lines(pacing p);
pacing line_pacing();

// How every line reads its descriptor, decided here once. The descriptor is
// registered once, EPOLLONESHOT: a report disables it in the kernel, so bytes
// that come while the line is busy wait there without waking the loop, and
// arming it again is one EPOLL_CTL_MOD, made only when the line is found
// empty (or, not paced, when a full read leaves more waiting). While bytes
// keep coming the line is read once a tick; a read after a quiet spell
// follows the first byte at once.
class read_pacer {
public:
    // Hang-ups, errors and room for output; input itself only ends the wait.
    using event_fn = std::function<void(std::uint32_t events)>;
    // Two reads that bring bytes closer than this: the line is busy.
    static constexpr std::chrono::nanoseconds busy_within = period / 4;

    read_pacer() = default;
    ~read_pacer() { detach(); }
    read_pacer(const read_pacer&) = delete;
    read_pacer& operator=(const read_pacer&) = delete;

    // Registered, armed for input: the line is not known to be empty.
    void attach(int fd, event_fn on_event);
    // Unregistered, nothing held (before the descriptor is closed).
    void detach();
    // Hung up: reported no more, read until the line says it is empty.
    void stop_watching();
    // Room for output asked too, while output waits.
    void want_output(bool on);

    // Not held, and not emptied by the last read with nothing come since.
    bool may_read() const;
    // A read brought got bytes into room (0: there were none).
    void after_read(std::size_t got, std::size_t room);
    // The program has taken every byte of the last read.
    void used_up();
    bool held() const { return hold_.held(); }

private:
    void arm(bool input);
    void on_ready(std::uint32_t events);

    int fd_ = -1;
    event_fn on_event_;
    bool input_armed_ = false;
    bool output_ = false;
    bool empty_ = false;  // the last read emptied it
    bool full_ = false;   // the last read filled its room
    bool waited_ = false; // a tick was waited for since the last read
    std::chrono::steady_clock::time_point last_bytes_{};
    hold hold_;
};

// Tests: nothing presented, nothing waiting (host::reset_loop does it too).
void reset();

}  // namespace host::refresh
